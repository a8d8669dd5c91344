// Package distribution: the P2P server's API, the package manifests, the published package set
// and its registration cycle, the P2P limits and network settings.
//
// Everything runs on the service thread. Requests to the P2P server run on the event loop without
// holding it (5 s to connect, 60 s in total, 300 s for a deletion): the loop serves agents while
// they are in flight. One piece of P2P work (a pass of the cycle, a reconciliation's deletions, a
// settings request, a count) holds the server at a time, its requests one after another; the
// next piece starts when it ends, in the order they were asked for. Results are applied on the
// loop, and `done` callbacks run there once the piece has ended.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "package_types.h"
#include "upgrade_metrics_types.h"

// Runs on the loop once a piece of P2P work has ended (may be empty).
typedef std::function<void()> p2p_done_t;

// ---- P2P limits and network settings ----

// One process-wide instance, all zero at start (switch off: the scheduler dispatches in direct
// mode). Refreshed by the settings readers below.
typedef struct p2p_package_t {
    bool p2p_switch;                 // packages are distributed through the P2P server
    uint32_t agent_limit;            // agent program versions kept registered
    uint32_t patch_limit;            // patch database versions kept registered
    uint32_t virus_limit;            // virus database versions kept registered
    uint32_t ioac_limit;             // IOA and IOC versions kept registered
    uint32_t max_concurrency_limit;  // most P2P client connections the dispatcher allows
} p2p_package_t;

extern p2p_package_t g_p2p_package_limit;

// The four version limits from "<manager>/config/upgrade.ini" [p2p_packages] (2 each when the
// file exists without them; kept as they were when it cannot be read).
void get_p2p_package_limit(void);
// The P2P server's registration concurrency and port from its own conf/config.json.
void get_p2p_server_concurrency(void);
// p2p_switch and max_concurrency_limit from "<manager>/config/p2p_config.json"; appends the
// refused-address request body to `not_disp_ip` (nothing when there is nothing to send).
// max_concurrency_limit falls back to no limit (all bits set) whenever it cannot be read.
void get_p2p_max_network_concurrency(std::string& not_disp_ip);
// Rereads the network settings (they apply at once) and sends the refused agent addresses to the
// P2P server; `done` once the reply is handled (at once when there is nothing to send).
void send_not_disp_agent(p2p_done_t done);
// Asks the P2P server for its current number of client connections: `done` receives it, or -1
// when it could not be had (logged).
void get_cur_connections(std::function<void(int count)> done);

// ---- the HTTP client ----

// One-time global initialisation of the HTTP library, before any request. 0, or 11 when the
// library failed to initialise. A second call returns 0 at once.
int OstHttpInit(void);

// ---- package records ----

// package_info_t and its maps: package_types.h (shared with the store).

// Fills the loader table (type -> manifest loader). Once at start-up, before the first
// reconciliation.
void register_load_func(void);

// ---- the published package set ----

// Work lists and confirmed registrations; touched only from the event loop.
extern std::list<package_info_t> s_register_list;  // still to be registered, in order of appending
extern std::list<package_info_t> s_query_list;     // accepted by the server, awaiting confirmation
extern std::list<package_info_t> s_delete_list;    // tasks to delete on the server and in the database
extern package_task_map_t s_all_packages;          // confirmed registrations

// Completion flags (0 at start). Dispatch in P2P mode releases no agent until all three are 1.
extern int g_complete_load;  // the last reconciliation processed every package type
extern int s_reg_list_flag;  // the registration pass found nothing left to register
extern int s_qry_list_flag;  // status polling found nothing left to confirm
// Set by the consistency check: the server lost a registration and a reconciliation is wanted,
// held back while g_delete_flag says deletions are still pending.
extern int g_reload_p2p;
extern int g_delete_flag;
// Port of the P2P server on 127.0.0.1 (8090 until its configuration is read).
extern uint32_t g_p2p_server_port;
// Most registrations that may await confirmation at once (16 until the configuration is read).
extern int64_t g_p2p_server_concurrency;

// Start-up state of the work lists: all three emptied, both list flags 0 (scheduler start-up).
void init_p2p_work_lists(void);
// One reconciliation pass: manifests against registration records per type, old versions beyond
// the limits queued for deletion (and deleted at once), new and changed packages queued for
// registration. g_complete_load is 1 only when every type was processed. The state is reset at
// once; the pass runs as soon as the P2P server is free (at once when it is) and goes on from its
// deletion requests when they are answered. A later reset or pass ends it.
void load_all_packages(void);
// Empties the lists and the map and clears g_complete_load, g_reload_p2p, g_delete_flag and the
// count of pending registrations (not the two list flags). Passes with a request in flight leave
// the emptied state alone when their reply comes.
void reset_p2p_data(void);
// Shutdown: work waiting for the P2P server is dropped, requests in flight are abandoned (nothing
// of theirs runs any more) and the HTTP transport leaves no handle on the loop.
void p2p_shutdown(void);

// The distribution counters (P2P requests by endpoint and result with their durations, packages
// published and still awaiting confirmation) into *out; null is ignored. From the event loop.
void distribution_metrics(distribution_metrics_t* out);

// ---- the registration cycle (timers) ----
// Each runs as one piece of P2P work; `done` once its last reply is handled.

// Registers queued packages while fewer than the server's concurrency await confirmation; stops
// at the first 514. Nothing before a completed reconciliation.
void register_packages(p2p_done_t done);
// Polls accepted registrations; a confirmed one is stored in the database and s_all_packages, an
// unknown one (516) goes back to the register list. Writes the completion marker file once
// everything of a completed reconciliation is confirmed.
void query_packages_status(p2p_done_t done);
// The registration timer's work: the status poll, then the registrations, as one piece.
void p2p_register_tick(p2p_done_t done);
// One deletion request for the whole delete list; each confirmed task leaves the database, the
// list and s_all_packages.
void delete_packages_info(p2p_done_t done);
// Compares the confirmed registrations with the server's task list and queues deletions for every
// mismatch; a registration the server lost also asks for a reconciliation (g_reload_p2p).
void check_all_p2p_data(p2p_done_t done);
