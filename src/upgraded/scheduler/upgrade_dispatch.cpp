// Dispatch and the running set: queued agents are told to upgrade in bounded batches, running
// upgrades end with a final report or after an hour, and each component they covered is settled.
#include <algorithm>
#include <new>

#include "autolog.h"
#include "cl_event.h"
#include "distribution/distribution.h"
#include "protocol/protocol.h"
#include "rules/rules.h"
#include "scheduler/scheduler.h"
#include "shell.h"
#include "store/store.h"

static const uint32_t DISPATCH_PERIOD_MS = 15000;
static const int SENT_PER_PASS = 6;

// Whether the component is still behind the manager: 1 behind, 0 current, -1 nothing to judge
// (the patch database when the manager has none; its rule has already written NULL).
static int component_behind(uint32_t bit, agent_info_t* info)
{
    switch (bit) {
    case VERSION_AGENT: return is_agent_version_diff(info) != 0 ? 1 : 0;
    case VERSION_VIRUS: return is_virus_version_diff(info) ? 1 : 0;
    case VERSION_PATCH: {
        int state = -1;
        if (is_patch_version_diff(info, state) == 1) return 1;
        return state == -1 ? 0 : -1;
    }
    case VERSION_IOA: return is_ioa_version_diff(info) ? 1 : 0;
    case VERSION_IOC: return is_ioc_version_diff(info) ? 1 : 0;
    case VERSION_BRAND: return is_brand_version_diff(info) ? 1 : 0;
    case VERSION_APP: return is_app_version_diff(info) ? 1 : 0;
    default: return -1;
    }
}

// Seconds a running entry has been running, on the loop clock.
static int64_t running_seconds(const cur_agent_t* rec, int64_t now_ms)
{
    return (now_ms - rec->uptime_ms) / 1000;
}

// ---- the running set ----

bool is_running_map_contain(uint32_t agent)
{
    return s_running_map.count(agent) != 0;
}

bool insert_running_map(uint32_t agent, uint32_t flag)
{
    cur_agent_t* rec = new (std::nothrow) cur_agent_t{agent, cl_time_now(), flag, cl_event_loop_now()};
    if (!rec) return false;
    auto inserted = s_running_map.emplace(agent, rec);
    LOG_OUT(ET_INFO, "insert agent[%u] into s_running_map", agent);
    if (!inserted.second) {
        delete rec;
        return false;
    }
    set_flag_upgrade_state(agent, flag, UPGRADE_STATE_ING);
    return true;
}

void update_running_time(uint32_t agent)
{
    auto it = s_running_map.find(agent);
    if (it == s_running_map.end() || !it->second) return;
    LOG_OUT(ET_DEBUG, "update agent %u updating time", agent);
    it->second->uptime = cl_time_now();
    it->second->uptime_ms = cl_event_loop_now();
}

bool erase_running_map(uint32_t agent, agent_info_t* info)
{
    auto it = s_running_map.find(agent);
    if (it == s_running_map.end()) return false;
    LOG_OUT(ET_DEBUG, "delete agent %u from running list", agent);
    cur_agent_t* rec = it->second;
    const uint32_t flag = rec ? rec->update_flag : 0;
    for (upgrade_component_t c : UPGRADE_SETTLE_ORDER) {
        const uint32_t bit = UPGRADE_COMPONENTS[c].flag;
        if (!(flag & bit) || !info) continue;
        int behind = component_behind(bit, info);
        if (behind == 1) {
            // Not taken effect: FAILED only once the agent upgrades too often, otherwise back to
            // NULL so the caller's re-evaluation queues it again.
            bool frequent = is_update_frequent(agent, bit == VERSION_BRAND ? VERSION_BRAND : VERSION_AGENT);
            set_flag_upgrade_state(agent, bit, frequent ? UPGRADE_STATE_FAILED : UPGRADE_STATE_NULL);
            brake_record(bit, frequent ? SETTLE_FAILED : SETTLE_NULL);
        } else if (behind == 0) {
            set_flag_upgrade_state(agent, bit, UPGRADE_STATE_ED);
            brake_record(bit, SETTLE_ED);
        }
    }
    delete rec;
    s_running_map.erase(it);
    return true;
}

void agent_update_timeout(void)
{
    if (s_running_map.empty()) return;
    LOG_OUT(ET_DEBUG, "current has %ld agent upgrading now", static_cast<long>(s_running_map.size()));
    const int64_t now_ms = cl_event_loop_now();
    const std::string text = oste_i18n_get_utf8_2("UPD_TIMEOUT", "");

    for (auto it = s_running_map.begin(); it != s_running_map.end();) {
        const uint32_t agent = it->first;
        cur_agent_t* rec = it->second;
        if (rec && running_seconds(rec, now_ms) <= static_cast<int64_t>(s_update_timeout)) {
            ++it;
            continue;
        }
        const uint32_t flag = rec ? rec->update_flag : 0;
        LOG_OUT(ET_INFO, "agent %u upgrading time out", agent);
        agent_info_t info = {};
        if (db_get_agent_info(agent, &info) != 0) {
            set_flag_upgrade_state(agent, flag, UPGRADE_STATE_FAILED);
            brake_record(flag, SETTLE_TIMEOUT_FAILED);
        } else {
            for (const upgrade_component_info_t& c : UPGRADE_COMPONENTS) {
                if (!(flag & c.flag)) continue;
                int behind = component_behind(c.flag, &info);
                if (behind == 1) {
                    set_flag_upgrade_state(agent, c.flag, UPGRADE_STATE_FAILED);
                    set_upd_err_msg(agent, c.error_key, text.c_str());
                    brake_record(c.flag, SETTLE_TIMEOUT_FAILED);
                } else if (behind == 0) {
                    set_flag_upgrade_state(agent, c.flag, UPGRADE_STATE_ED);
                    brake_record(c.flag, SETTLE_TIMEOUT_ED);
                }
            }
        }
        delete rec;
        it = s_running_map.erase(it);
    }
}

// ---- dispatch ----

// P2P mode: the most agents that may run at once (1 in a container, else 50, raised by the
// administrator's limit up to 200).
static uint32_t p2p_running_limit(void)
{
    uint32_t limit = is_docker_env() ? 1 : 50;
    if (s_conn_limits > limit) limit = std::min<uint32_t>(s_conn_limits, 200);
    return limit;
}

void transfer_w2r(void)
{
    if (s_waiting_list.empty()) {
        notify_interval = DISPATCH_PERIOD_MS;
        return;
    }
    const bool p2p = g_p2p_package_limit.p2p_switch;
    int sent = 0;
    for (;;) {
        const size_t running = s_running_map.size();
        if (p2p) {
            // Agents are released only once every package is published and confirmed.
            if (!s_reg_list_flag || !s_qry_list_flag || !g_complete_load) break;
            if (sent == SENT_PER_PASS) break;
            const uint32_t limit = p2p_running_limit();
            if (running >= limit || g_p2p_package_limit.max_concurrency_limit < s_p2p_conn ||
                running >= s_conn_limits_for_docker) {
                LOG_OUT(ET_DEBUG, "agent %zu reach limit %u, p2p max limit %u , p2p max limit for docker %u", running,
                        limit, g_p2p_package_limit.max_concurrency_limit, s_conn_limits_for_docker);
                return;
            }
        } else {
            if (sent == SENT_PER_PASS) break;
            if (s_conn_limits != 0 && running >= s_conn_limits) {
                LOG_OUT(ET_DEBUG, "agent %zu reach limit %u", running, s_conn_limits);
                return;
            }
            if (running > s_conn_limits_max - 1) {
                LOG_OUT(ET_DEBUG, "agent reach limit max %u", s_conn_limits_max);
                return;
            }
        }

        uint32_t agent;
        if (!brake_take_front(&agent)) break;  // every queued agent waits only for held components
        auto entry = s_waiting_map.find(agent);
        if (entry == s_waiting_map.end()) {
            // The list and the map disagree: the node is dropped and the pass goes on with the
            // agents that are really queued.
            LOG_OUT(ET_ERROR, "waiting list != waiting map");
            if (s_waiting_list.empty()) break;
            continue;
        }
        const uint32_t flag = entry->second.states;
        if (notify_agent_update(agent, flag) < 0) {
            LOG_OUT(ET_INFO, "notify agent %u to update failed", agent);
            // Not re-queued: a later event or re-evaluation queues it again.
            set_flag_upgrade_state(agent, flag, UPGRADE_STATE_NULL);
        } else {
            LOG_OUT(ET_INFO, "notify agent %u to update OK", agent);
            insert_running_map(agent, flag);
        }
        sent++;
        s_waiting_map.erase(entry);
        if (s_waiting_list.empty()) break;
    }

    if (p2p && sent > 0 && s_send_times >= 0) {
        notify_interval = static_cast<uint32_t>(s_send_times + 1) * DISPATCH_PERIOD_MS;
        s_send_times--;
    } else {
        notify_interval = DISPATCH_PERIOD_MS;
    }
}
