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
#include "store/store.h"

static uint32_t record_agent_id(const agent_info_t* r)
{
    return static_cast<uint32_t>(strtoul(r->agentid, nullptr, 10));
}

// One component of a record as both repairs see it: behind the manager or not, and whether a
// current component may be marked done (the manager offers it, the platform takes it).
struct judged_t {
    bool behind;
    bool may_be_done;
};

// The patch rule may write NULL and change the record's patch state, so the caller reads the
// state only after this.
static judged_t judge_component(upgrade_component_t c, agent_info_t* r)
{
    switch (c) {
    case UPGRADE_COMPONENT_AGENT: return {is_agent_version_diff(r) != 0, true};
    case UPGRADE_COMPONENT_VIRUS: return {is_virus_version_diff(r), true};
    case UPGRADE_COMPONENT_PATCH:
        return {is_patch_version_diff(r, r->patch_upd_state) == 1, g_agent_version.patch[0] != '\0'};
    case UPGRADE_COMPONENT_IOA: return {is_ioa_version_diff(r), mgr_has_ioa()};
    case UPGRADE_COMPONENT_IOC: return {is_ioc_version_diff(r), mgr_has_ioc()};
    case UPGRADE_COMPONENT_BRAND: return {is_brand_version_diff(r), true};
    case UPGRADE_COMPONENT_APP:
        return {is_app_version_diff(r), is_windows_agent(r) && !version_cmp(r->sys_version, "6.1") && mgr_has_app()};
    default: return {false, false};
    }
}

// Components whose state the queue or a running upgrade owns right now.
static uint32_t held_components(uint32_t agent)
{
    uint32_t held = 0;
    auto w = s_waiting_map.find(agent);
    if (w != s_waiting_map.end()) held |= w->second.states;
    auto r = s_running_map.find(agent);
    if (r != s_running_map.end() && r->second) held |= r->second->update_flag;
    return held;
}

// Calls each(agent, record) for every live agent as the database holds it; nothing (logged) when
// the list cannot be read.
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
        each(record_agent_id(r), r);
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
        db_overlay_pending_states(agent, r);
        // The first full load, which runs just before, may have queued the agent: WAITING is
        // then what the database is to show, not a state left over from before the restart.
        const uint32_t held = held_components(agent);
        for (int i_c = 0; i_c < UPGRADE_COMPONENT_COUNT; i_c++) {
            const upgrade_component_t c = static_cast<upgrade_component_t>(i_c);
            const upgrade_component_info_t& info = UPGRADE_COMPONENTS[c];
            if (held & info.flag) continue;
            const judged_t j = judge_component(c, r);
            const int s = r->*info.state;
            if (j.behind) {
                if (s != UPGRADE_STATE_NULL) db_set_upgrade_state(c, agent, UPGRADE_STATE_NULL);
            } else if (s != UPGRADE_STATE_ED && j.may_be_done) {
                db_set_upgrade_state(c, agent, UPGRADE_STATE_ED);
            }
        }
    });
}

void check_upgrade_state(uint32_t agent, agent_info_t* record)
{
    if (!record || is_waiting_map_contain(agent) || is_running_map_contain(agent)) return;
    for (upgrade_component_t c : UPGRADE_SETTLE_ORDER) {
        const upgrade_component_info_t& info = UPGRADE_COMPONENTS[c];
        const judged_t j = judge_component(c, record);
        const int s = record->*info.state;
        if (j.behind) {
            // A missing IOA state of an agent behind is written as NULL; for the other
            // components only a stale ED is withdrawn.
            const bool stale = s == UPGRADE_STATE_ED || (c == UPGRADE_COMPONENT_IOA && s == -1);
            if (stale) db_set_upgrade_state(c, agent, UPGRADE_STATE_NULL);
        } else if (s != UPGRADE_STATE_ED && j.may_be_done) {
            db_set_upgrade_state(c, agent, UPGRADE_STATE_ED);
        }
    }
}

void load_agent_waiting_list(void)
{
    if (manager_busy()) return;
    for_each_agent([](uint32_t agent, agent_info_t* r) {
        db_overlay_pending_states(agent, r);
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
        if (is_brand_version_diff(r)) {
            insert_waiting_map(agent, VERSION_BRAND);
            LOG_OUT(ET_INFO, "agent %u need to update, update_flag: %u", agent, static_cast<uint32_t>(VERSION_BRAND));
        }
        // A brand just queued (or being upgraded) has the state the queue wrote, whatever the
        // record read before says: judging that stale value would withdraw the WAITING.
        if (held_components(agent) & VERSION_BRAND) return;
        db_overlay_pending_states(agent, r);
        const bool behind = is_brand_version_diff(r);
        if (behind && r->brand_upd_state == UPGRADE_STATE_ED)
            db_set_upgrade_state(UPGRADE_COMPONENT_BRAND, agent, UPGRADE_STATE_NULL);
        else if (!behind && r->brand_upd_state != UPGRADE_STATE_ED)
            db_set_upgrade_state(UPGRADE_COMPONENT_BRAND, agent, UPGRADE_STATE_ED);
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
    brake_release_all();  // new packages: every component is released and judged afresh
    load_agent_waiting_list();
    if (db_set_system_version() != 0) LOG_OUT(ET_WARN, "fail to register manager system version");
    update_gch_leak_info_table();
}
