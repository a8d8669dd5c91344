// Package distribution: the P2P server's API, the package manifests, the published package set
// and its registration cycle, the P2P limits and network settings.
//
// Everything runs on the service thread. Every request to the P2P server is synchronous and
// blocks the event loop (5 s to connect, 60 s in total, 300 s for a deletion); the timers bound
// how many requests one run makes.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "upgrade_metrics_types.h"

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
// Rereads the network settings and sends the refused agent addresses to the P2P server.
void send_not_disp_agent(void);
// Refreshes s_p2p_conn (the scheduler's count of P2P client connections) from the P2P server;
// a failed query keeps the previous count.
void get_cur_connections(void);

// ---- the HTTP client ----

// One-time global initialisation of the HTTP library, before any request. 0, or 11 when the
// library failed to initialise. A second call returns 0 at once.
int OstHttpInit(void);

// ---- package records ----

// One distributable package file; a plain value, copied freely between the lists and maps.
typedef struct package_info_t {
    uint32_t type = 0;          // package type: 1 agent program, 2 virus, 4 patch, 8 IOA, 16 IOC
    uint32_t hash_type = 0;     // kind of digest sent to the P2P server (1 for every real record)
    std::string task_id;        // task id the P2P server assigned; empty fresh from a manifest
    std::string version;        // version the package belongs to; registrations are grouped by it
    std::string package_name;   // manifest "name"
    std::string package_path;   // manifest "path": the identity of the package within a version
    std::string package_md5;    // manifest "md5", compared to notice a changed file
    std::string total_version;  // version of the whole package set, sent as "version"
} package_info_t;

// Registered records of one version keyed by package path; and such groups keyed by version.
typedef std::map<std::string, package_info_t> package_path_map_t;
typedef std::map<std::string, package_path_map_t> package_version_map_t;
// Confirmed registrations keyed by task id.
typedef std::map<std::string, package_info_t> package_task_map_t;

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
// registration. g_complete_load is 1 only when every type was processed.
void load_all_packages(void);
// Empties the lists and the map and clears g_complete_load, g_reload_p2p, g_delete_flag and the
// count of pending registrations (not the two list flags).
void reset_p2p_data(void);

// The distribution counters (P2P requests by endpoint and result with their durations, packages
// published and still awaiting confirmation) into *out; null is ignored. From the event loop.
void distribution_metrics(distribution_metrics_t* out);

// ---- the registration cycle (timers) ----

// Registers queued packages while fewer than the server's concurrency await confirmation; stops
// at the first 514. Nothing before a completed reconciliation.
void register_packages(void);
// Polls accepted registrations; a confirmed one is stored in the database and s_all_packages, an
// unknown one (516) goes back to the register list. Writes the completion marker file once
// everything of a completed reconciliation is confirmed.
void query_packages_status(void);
// One deletion request for the whole delete list; each confirmed task leaves the database, the
// list and s_all_packages.
void delete_packages_info(void);
// Compares the confirmed registrations with the server's task list and queues deletions for every
// mismatch; a registration the server lost also asks for a reconciliation (g_reload_p2p).
void check_all_p2p_data(void);
