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

// Distribution keeps one, all zero at start (switch off: the scheduler dispatches in direct
// mode), refreshed by the settings readers below; others read it through p2p_package_limit().
typedef struct p2p_package_t {
    bool p2p_switch;                 // packages are distributed through the P2P server
    uint32_t agent_limit;            // agent program versions kept registered
    uint32_t patch_limit;            // patch database versions kept registered
    uint32_t virus_limit;            // virus database versions kept registered
    uint32_t ioac_limit;             // IOA and IOC versions kept registered
    uint32_t max_concurrency_limit;  // most P2P client connections the dispatcher allows
} p2p_package_t;

// The limits and the switch as the settings readers last left them (g_p2p_package_limit). The
// reference is distribution's, valid for the whole run; its values change only when a reader runs.
[[nodiscard]] const p2p_package_t& p2p_package_limit(void);

// The four version limits from "<manager>/config/upgrade.ini" [p2p_packages] (2 each when the
// file exists without them; kept as they were when it cannot be read).
void get_p2p_package_limit(void);
// The P2P server's registration concurrency and port from its own conf/config.json ("master_server"
// "sever_concurrency" and "inner_port"). A file that cannot be read, or a value missing or below
// 1: logged (levels 1 and 2), that value kept.
void get_p2p_server_concurrency(void);
// p2p_switch and max_concurrency_limit from "<manager>/config/p2p_config.json"; appends the
// refused-address request body to `not_disp_ip` (nothing when there is nothing to send).
// max_concurrency_limit falls back to no limit (all bits set) whenever it cannot be read.
void get_p2p_max_network_concurrency(std::string& not_disp_ip);
// Rereads the network settings (they apply at once) and sends the refused agent addresses to the
// P2P server; `done` (may be empty) once the reply is handled, at once when there is nothing to
// send. A refusal or no reply is logged (level 2) and otherwise ignored.
void send_not_disp_agent(p2p_done_t done);
// Asks the P2P server for its current number of client connections: `done` (not empty) receives it
// on the loop once the count has its turn, or -1 when it could not be had (logged at level 2).
void get_cur_connections(std::function<void(int count)> done);

// ---- the HTTP client ----

// One-time global initialisation of the HTTP library, before any request. 0, or 11 when the
// library failed to initialise. A second call returns 0 at once, even after a failed first one
// (start-up stops on that failure).
[[nodiscard]] int OstHttpInit(void);

// ---- package records ----

// package_info_t and its maps: package_types.h (shared with the store).

// Fills the loader table (type -> manifest loader). Once at start-up, before the first
// reconciliation.
void register_load_func(void);

// ---- the published package set ----

// The work lists (still to be registered, awaiting confirmation, to be deleted), the confirmed
// registrations and the flags below are distribution's own (distribution_internal.h); the rest of
// the service reads them through these functions.

// Where publication stands, and the server's address and concurrency. Every flag is 0 at start.
typedef struct p2p_state_t {
    int complete_load;  // the last reconciliation processed every package type (g_complete_load)
    int reg_list_flag;  // the registration pass found nothing left to register (s_reg_list_flag)
    int qry_list_flag;  // status polling found nothing left to confirm (s_qry_list_flag)
    // The consistency check found a registration the server lost and wants a reconciliation
    // (g_reload_p2p); it is held back while deletions are still pending (g_delete_flag).
    int reload_p2p;
    int delete_flag;
    uint32_t server_port;         // the P2P server on 127.0.0.1 (8090 until its configuration is read)
    int64_t server_concurrency;   // registrations that may await confirmation at once (16 until read)
} p2p_state_t;
// The state now, as a copy: a pass or reset that runs later does not change it. Never fails.
[[nodiscard]] p2p_state_t p2p_state(void);
// Dispatch in P2P mode may release agents: the last reconciliation processed every type, nothing is
// left to register and nothing awaits confirmation.
[[nodiscard]] bool p2p_publication_complete(void);
// The packages still to be registered, in order of appending (s_register_list), for the debug
// dump. The list is distribution's; the reference stays valid, its contents change with the next
// reconciliation or registration step, so read it at once.
[[nodiscard]] const std::list<package_info_t>& p2p_register_list(void);

// Start-up state of the work lists: all three emptied, both list flags 0 (scheduler start-up).
void init_p2p_work_lists(void);
// One reconciliation pass: manifests against registration records per type, old versions beyond
// the limits queued for deletion (and deleted at once), new and changed packages queued for
// registration. complete_load is 1 only when every type was processed: a type whose comparison
// fails is logged (level 1) and ends the pass with it 0 (the hourly reload retries). The state is
// reset at once; the pass runs as soon as the P2P server is free (at once when it is) and goes on
// from its deletion requests when they are answered. A later reset or pass ends it.
void load_all_packages(void);
// Empties the lists and the map and clears complete_load, reload_p2p, delete_flag and the count of
// pending registrations (not the two list flags). Passes with a request in flight leave
// the emptied state alone when their reply comes.
void reset_p2p_data(void);
// Shutdown: work waiting for the P2P server is dropped, requests in flight are abandoned (nothing
// of theirs runs any more) and the HTTP transport leaves no handle on the loop.
void p2p_shutdown(void);

// The distribution counters (P2P requests by endpoint and result with their durations, packages
// published and still awaiting confirmation) into *out; null is ignored. From the event loop.
void distribution_metrics(distribution_metrics_t* out);

// ---- the registration cycle (timers) ----
// Each runs as one piece of P2P work and returns at once; `done` (may be empty) once its last reply
// is handled. A reset of the lists while a request is in flight ends the piece untouched.

// Registers queued packages while fewer than the server's concurrency await confirmation; stops
// at the first 514. A package the server refused or did not answer for stays queued for the next
// pass. Nothing before a completed reconciliation.
void register_packages(p2p_done_t done);
// Polls accepted registrations; a confirmed one is stored in the database and among the confirmed
// registrations, an unknown one (516) goes back to the register list, one whose record cannot be
// stored stays to be polled again. Writes the completion marker file once everything of a
// completed reconciliation is confirmed.
void query_packages_status(p2p_done_t done);
// The registration timer's work: the status poll, then the registrations, as one piece.
void p2p_register_tick(p2p_done_t done);
// One deletion request for the whole delete list; each confirmed task leaves the database, the
// list and the confirmed registrations.
void delete_packages_info(p2p_done_t done);
// Compares the confirmed registrations with the server's task list and queues deletions for every
// mismatch; a registration the server lost also asks for a reconciliation (reload_p2p).
void check_all_p2p_data(p2p_done_t done);
