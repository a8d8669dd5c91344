// Scheduler containers and settings: created empty at start, torn down at exit (running upgrades
// recorded as failed, queued ones as not upgrading), and the gray release white list.
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"

#include "autolog.h"
#include "core/core.h"
#include "distribution/distribution.h"
#include "store/store.h"

std::map<uint32_t, agent_status> s_waiting_map;
agent_wating_queue_t s_waiting_list;
std::map<uint32_t, cur_agent_t*> s_running_map;
std::map<uint32_t, update_ctx_t> s_update_map;
std::map<uint32_t, unsigned> s_agent_map;

// Set by init_scheduler_config, the one place that knows their initial values.
int s_auto_update;
int s_gray_update;
uint32_t s_conn_limits;
uint32_t s_conn_limits_for_docker;
uint32_t s_conf_magic;
uint32_t notify_interval;
int s_send_times;
int s_mgr_updating;
uint32_t s_p2p_conn;
// Constants, named as the settings they bound.
const uint32_t s_conn_limits_max = 35;
const uint32_t s_update_timeout = 3600;

void init_scheduler_config(void)
{
    s_auto_update = 1;
    s_gray_update = 0;
    s_conn_limits = 5;
    s_conn_limits_for_docker = 999999;
    s_conf_magic = 0;
    notify_interval = 15000;
    s_send_times = 3;
    s_mgr_updating = 0;
    s_p2p_conn = 0;
}

void set_flag_upgrade_state(uint32_t agent, uint32_t flag, int state)
{
    for (int c = 0; c < UPGRADE_COMPONENT_COUNT; c++)
        if (flag & UPGRADE_COMPONENTS[c].flag) db_set_upgrade_state(static_cast<upgrade_component_t>(c), agent, state);
}

// Releases every running record without writing states (nothing can be running at start).
static void drop_running(void)
{
    for (auto& entry : s_running_map) delete entry.second;
    s_running_map.clear();
}

int init_col_list(void)
{
    clear_agent_gray_list();
    drop_running();
    s_waiting_map.clear();
    s_waiting_list.clear();
    init_p2p_work_lists();

    // Settings as at start: automatic update on, gray release off, 5 concurrent upgrades, no
    // configuration applied yet.
    init_scheduler_config();

    // The addresses the P2P server listens on now: a later addition restarts it.
    get_mgr_ips(g_mgr_ips);
    return 0;
}

void destroy_col_list(void)
{
    clear_running_map();
    clear_waiting_map();
    clear_agent_gray_list();
}

void insert_agent_gray_list(uint32_t agent)
{
    LOG_OUT(ET_DEBUG, "allow agent %u update.", agent);
    s_agent_map.emplace(agent, 0u);
}

void clear_agent_gray_list(void)
{
    s_agent_map.clear();
}

void clear_waiting_map(void)
{
    for (const auto& entry : s_waiting_map)
        set_flag_upgrade_state(entry.first, entry.second.states, UPGRADE_STATE_NULL);
    s_waiting_map.clear();
    s_waiting_list.clear();
}

void clear_running_map(void)
{
    for (auto& entry : s_running_map) {
        if (entry.second) set_flag_upgrade_state(entry.first, entry.second->update_flag, UPGRADE_STATE_FAILED);
        delete entry.second;
    }
    s_running_map.clear();
}

void scheduler_reset_for_test(void)
{
    drop_running();
    s_waiting_map.clear();
    s_waiting_list.clear();
    s_update_map.clear();
    s_agent_map.clear();
    init_scheduler_config();
    load_conf_set_retry_delay_for_test(-1);
}
