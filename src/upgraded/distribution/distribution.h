// Package distribution: the P2P server's API, the package manifests, the published package set
// and its registration cycle, the P2P limits. What the scheduler reads before releasing agents is
// declared here; the registration cycle and the P2P settings readers give it its values.
#pragma once
#include <cstdint>
#include <list>
#include <string>

// P2P limits and network settings, one process-wide instance, all zero at start (switch off: the
// scheduler dispatches in direct mode).
typedef struct p2p_package_t {
    bool p2p_switch;                 // packages are distributed through the P2P server
    uint32_t agent_limit;            // agent program versions kept registered
    uint32_t patch_limit;            // patch database versions kept registered
    uint32_t virus_limit;            // virus database versions kept registered
    uint32_t ioac_limit;             // IOA and IOC versions kept registered
    uint32_t max_concurrency_limit;  // most P2P client connections the dispatcher allows
} p2p_package_t;

extern p2p_package_t g_p2p_package_limit;

// Completion flags of the published package set (0 at start). Dispatch in P2P mode releases no
// agent until all three are 1.
extern int g_complete_load;   // the last reconciliation processed every package type
extern int s_reg_list_flag;   // the registration pass found nothing left to register
extern int s_qry_list_flag;   // status polling found nothing left to confirm

// Refreshes s_p2p_conn (the scheduler's count of P2P client connections) from the P2P server.
// Until the P2P client exists the count is left as it is.
void get_cur_connections(void);

// ---- the published package set, its reconciliation and the P2P settings ----

// One distributable package file, a plain value copied between the work lists.
typedef struct package_info_t {
    uint32_t type;              // package type: VERSION_AGENT, _VIRUS, _PATCH, _IOA or _IOC
    uint32_t hash_type;         // kind of digest sent to the P2P server (1)
    std::string task_id;        // task the P2P server assigned on registration; empty before
    std::string version;        // version the package belongs to
    std::string package_name;
    std::string package_path;   // path on the manager's file service: the package's identity
    std::string package_md5;
    std::string total_version;  // version of the whole package set of this type
} package_info_t;

// Packages still to be registered with the P2P server, in order of appending.
extern std::list<package_info_t> s_register_list;

extern int g_reload_p2p;    // the server lost a registration: a new reconciliation is wanted
extern int g_delete_flag;   // deletions queued by the consistency check are still pending

extern int64_t g_p2p_server_concurrency;  // most registrations awaiting confirmation at once (16)
extern uint32_t g_p2p_server_port;        // the P2P server's local port (8090)

// One reconciliation pass: manifests against the stored registrations; fills the work lists.
void load_all_packages(void);
// Empties the package set and the work lists; the completion and reload flags go to 0.
void reset_p2p_data(void);
// Refresh the version limits, the P2P server's concurrency and port, and the P2P switch with the
// connection limit; the last one appends the refused-address request body to `not_disp_ip`.
void get_p2p_package_limit(void);
void get_p2p_server_concurrency(void);
void get_p2p_max_network_concurrency(std::string& not_disp_ip);
// Rereads the network settings and sends the refused agent addresses to the P2P server.
void send_not_disp_agent(void);
