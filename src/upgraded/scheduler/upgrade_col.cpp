// Scheduler settings and lifecycle: the ledger created empty at start and torn down at exit
// (running upgrades recorded as failed, queued ones as not upgrading), the gray release white list,
// and the settings as the eligibility rules read them.
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"

#include "autolog.h"
#include "distribution/distribution.h"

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

upgrade_settings_t upgrade_settings(void)
{
    return upgrade_settings_t{s_auto_update, s_gray_update, s_mgr_updating};
}

uint32_t sched_notify_interval(void)
{
    return notify_interval;
}

bool upgrade_gray_listed(uint32_t agent)
{
    return s_agent_map.count(agent) != 0;
}

static sched_hooks_t s_hooks = {nullptr, nullptr};

void sched_set_hooks(const sched_hooks_t* hooks)
{
    s_hooks = hooks ? *hooks : sched_hooks_t{nullptr, nullptr};
}

int sched_notify(uint32_t agent, uint32_t update_flag)
{
    return s_hooks.notify ? s_hooks.notify(agent, update_flag) : -1;
}

int init_col_list(void)
{
    clear_agent_gray_list();
    ledger_drop_all();
    init_p2p_work_lists();

    // Settings as at start: automatic update on, gray release off, 5 concurrent upgrades, no
    // configuration applied yet.
    init_scheduler_config();

    // The addresses the P2P server listens on now: a later addition restarts it.
    if (s_hooks.read_mgr_addresses) s_hooks.read_mgr_addresses();
    return 0;
}

void destroy_col_list(void)
{
    // A walk in flight judges no further slice: the states below are the last word.
    bulk_passes_stop();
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

void scheduler_reset_for_test(void)
{
    bulk_reset_for_test();
    ledger_reset_for_test();
    s_agent_map.clear();
    init_scheduler_config();
    load_conf_set_retry_delay_for_test(-1);
}
