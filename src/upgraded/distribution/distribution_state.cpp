// The state of package distribution with its start values: settings, work lists, confirmed
// registrations and the completion flags the scheduler and the supervision read.
#include "distribution/distribution.h"
#include "distribution/distribution_internal.h"

p2p_package_t g_p2p_package_limit = {false, 0, 0, 0, 0, 0};
int64_t g_p2p_server_concurrency = 16;

std::list<package_info_t> s_register_list;
std::list<package_info_t> s_query_list;
std::list<package_info_t> s_delete_list;
package_task_map_t s_all_packages;
uint32_t s_pack_concur = 0;

int g_complete_load = 0;
int s_reg_list_flag = 0;
int s_qry_list_flag = 0;
int g_reload_p2p = 0;
int g_delete_flag = 0;

const p2p_package_t& p2p_package_limit(void)
{
    return g_p2p_package_limit;
}

p2p_state_t p2p_state(void)
{
    // Initialised by position, so the order must follow the members of p2p_state_t; the five flags
    // are all int, and two swapped ones would still compile.
    return p2p_state_t{g_complete_load, s_reg_list_flag, s_qry_list_flag, g_reload_p2p,
                       g_delete_flag,   g_p2p_server_port, g_p2p_server_concurrency};
}

bool p2p_publication_complete(void)
{
    // reset_p2p_data leaves both list flags as they were, so after it g_complete_load being 0 is
    // what makes this false.
    return g_complete_load && s_reg_list_flag && s_qry_list_flag;
}

const std::list<package_info_t>& p2p_register_list(void)
{
    return s_register_list;
}

// Confirmed registrations, s_pack_concur and g_complete_load are not touched here.
void init_p2p_work_lists(void)
{
    s_register_list.clear();
    s_query_list.clear();
    s_delete_list.clear();
    s_reg_list_flag = 0;
    s_qry_list_flag = 0;
    // A pass still waiting for a reply sees the changed number and leaves the emptied lists alone.
    s_p2p_generation++;
}

void distribution_reset_for_test(void)
{
    // Goes first, so that no reply in flight can alter the state cleared below.
    p2p_shutdown();
    init_p2p_work_lists();
    s_all_packages.clear();
    s_pack_concur = 0;
    g_complete_load = 0;
    g_reload_p2p = 0;
    g_delete_flag = 0;
    g_p2p_package_limit = p2p_package_t{false, 0, 0, 0, 0, 0};
    g_p2p_server_concurrency = 16;
    g_p2p_server_port = 8090;
    // register_load_func has to run again before the next reconciliation.
    load_func_map.clear();
    osthttp_set_ms_per_second_for_test(0);
}
