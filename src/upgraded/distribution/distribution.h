// Package distribution: the P2P server's API, the package manifests, the published package set
// and its registration cycle, the P2P limits. What the scheduler reads before releasing agents is
// declared here; the registration cycle and the P2P settings readers give it its values.
#pragma once
#include <cstdint>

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
