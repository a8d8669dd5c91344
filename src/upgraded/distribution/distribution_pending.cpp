// placeholders until the registration cycle lands
//
// The manager update cycle, P2P supervision and the debug dump call into package distribution;
// until the reconciliation and the P2P settings readers exist these keep the service linking.
// reset_p2p_data already empties what is declared here, so the cycle's effect on it shows.
#include "autolog.h"
#include "distribution/distribution.h"

std::list<package_info_t> s_register_list;
int g_reload_p2p = 0;
int g_delete_flag = 0;
int64_t g_p2p_server_concurrency = 16;
uint32_t g_p2p_server_port = 8090;

void load_all_packages(void) {}

void reset_p2p_data(void)
{
    s_register_list.clear();
    g_complete_load = 0;
    g_reload_p2p = 0;
    g_delete_flag = 0;
    LOG_OUT(ET_INFO, "reset all p2p register, wait upgrade done, then reload all packages");
}

void get_p2p_package_limit(void) {}
void get_p2p_server_concurrency(void) {}
void get_p2p_max_network_concurrency(std::string&) {}
void send_not_disp_agent(void) {}
