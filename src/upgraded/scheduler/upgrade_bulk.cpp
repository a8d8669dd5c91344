// Walks over every agent: the repair of stored states at start, the re-evaluation after the
// manager's versions or settings changed, the brand list on request; and the two halves of the
// manager's own update, which hold every agent back and then reload everything.
#include <cstdlib>
#include <cstring>
#include <string>

#include "autolog.h"
#include "distribution/distribution.h"
#include "rules/rules.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "store/store.h"

static uint32_t record_agent_id(const agent_info_t* r)
{
    return static_cast<uint32_t>(strtoul(r->agentid, nullptr, 10));
}

// A stored state of a component behind that the idle repair withdraws (the table's stale cell).
static bool stale_state(component_stale_t stale, int s)
{
    return s == UPGRADE_STATE_ED || (stale == STALE_DONE_OR_UNSET && s == -1);
}

// The idle repair of one component: a stale state of a component behind becomes NULL, a current
// one ED where the platform takes it and the manager offers it.
static void check_component(uint32_t agent, agent_info_t* r, upgrade_component_t c)
{
    const component_judge_t& j = COMPONENT_JUDGE[c];
    int& s = r->*UPGRADE_COMPONENTS[c].state;
    // The state is taken after the rule: the patch rule may change it.
    const bool behind = component_behind(c, r, s) == 1;
    const uint32_t bit = UPGRADE_COMPONENTS[c].flag;
    if (behind) {
        if (stale_state(j.stale, s)) ledger_set(agent, bit, UPGRADE_STATE_NULL, LEDGER_REPAIRED);
    } else if (s != UPGRADE_STATE_ED && component_gate_open(j.bulk, r) && component_offered(c)) {
        ledger_set(agent, bit, UPGRADE_STATE_ED, LEDGER_REPAIRED);
    }
}

// Calls each(agent, record) for every live agent as the ledger shows it (the document with the
// states not yet written on top); nothing (logged) when the list cannot be read.
template <typename Each>
static void for_each_agent(Each each)
{
    multi_agent_t* all = nullptr;
    if (get_all_agent(&all) != 0 || !all) {
        LOG_OUT(ET_WARN, "fail to get all agent.");
        free(all);
        return;
    }
    for (int32_t i = 0; i < all->count; i++) {
        agent_info_t* r = &all->info[i];
        const uint32_t agent = record_agent_id(r);
        ledger_view(agent, r);
        each(agent, r);
    }
    free(all);
}

// True (logged) while the manager itself is being upgraded: the full loads then queue nothing.
static bool manager_busy(void)
{
    if (!s_mgr_updating) return false;
    LOG_OUT(ET_WARN, "s_mgr_updating = %d, return", s_mgr_updating);
    return true;
}

void reset_upgrade_state(void)
{
    for_each_agent([](uint32_t agent, agent_info_t* r) {
        // The first full load, which runs just before, may have queued the agent: WAITING is
        // then what the database is to show, not a state left over from before the restart.
        const uint32_t held = ledger_held(agent);
        for (int i = 0; i < UPGRADE_COMPONENT_COUNT; i++) {
            const upgrade_component_t c = static_cast<upgrade_component_t>(i);
            const upgrade_component_info_t& info = UPGRADE_COMPONENTS[c];
            if (held & info.flag) continue;
            int& s = r->*info.state;
            const bool behind = component_behind(c, r, s) == 1;
            if (behind) {
                if (s != UPGRADE_STATE_NULL) ledger_set(agent, info.flag, UPGRADE_STATE_NULL, LEDGER_REPAIRED);
            } else if (s != UPGRADE_STATE_ED && component_gate_open(COMPONENT_JUDGE[c].bulk, r) &&
                       component_offered(c)) {
                ledger_set(agent, info.flag, UPGRADE_STATE_ED, LEDGER_REPAIRED);
            }
        }
    });
}

void check_upgrade_state(uint32_t agent, agent_info_t* record)
{
    if (!record || is_waiting_map_contain(agent) || is_running_map_contain(agent)) return;
    for (upgrade_component_t c : UPGRADE_SETTLE_ORDER) check_component(agent, record, c);
}

void load_agent_waiting_list(void)
{
    if (manager_busy()) return;
    for_each_agent([](uint32_t agent, agent_info_t* r) {
        const uint32_t flag = get_update_flag(agent, r, UPD_FLAG_MSG_TYPE_OTHER);
        if (flag != VERSION_NONE) {
            insert_waiting_map(agent, flag);
            LOG_OUT(ET_INFO, "agent %u need to update, update_flag: %u", agent, flag);
        }
        check_upgrade_state(agent, r);
    });
}

void load_agent_update_brand_list(void)
{
    if (manager_busy()) return;
    for_each_agent([](uint32_t agent, agent_info_t* r) {
        if (get_agent_status(agent) == 0 || is_agent_version_old(r)) return;
        int unused = -1;
        if (component_behind(UPGRADE_COMPONENT_BRAND, r, unused) == 1) {
            insert_waiting_map(agent, VERSION_BRAND);
            LOG_OUT(ET_INFO, "agent %u need to update, update_flag: %u", agent, static_cast<uint32_t>(VERSION_BRAND));
        }
        // A brand just queued (or being upgraded) has the state the queue wrote, whatever the
        // record read before says: judging that stale value would withdraw the WAITING.
        if (ledger_held(agent) & VERSION_BRAND) return;
        check_component(agent, r, UPGRADE_COMPONENT_BRAND);
    });
}

void manager_updating(void)
{
    LOG_OUT(ET_INFO, "now manager updating, clear all agent update wait...");
    s_mgr_updating = 1;
    // Running upgrades are left to finish or time out.
    clear_waiting_map();
    reset_p2p_data();
}

void manager_update_done(void)
{
    LOG_OUT(ET_INFO, "now manager update done, begin load all online agent.");
    get_mgr_path();
    get_p2p_package_limit();
    get_p2p_server_concurrency();
    std::string not_disp_ip;  // the refused addresses go to the P2P server with the next reload
    get_p2p_max_network_concurrency(not_disp_ip);
    load_all_packages();
    s_mgr_updating = 0;
    s_send_times = 3;
    load_agent_waiting_list();
    if (db_set_system_version() != 0) LOG_OUT(ET_WARN, "fail to register manager system version");
    update_gch_leak_info_table();
}
