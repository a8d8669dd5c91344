// Dispatch and the running set: queued agents are told to upgrade in bounded batches, running
// upgrades end with a final report or after an hour, and each component they covered is settled.
#include <algorithm>
#include <string>
#include <vector>

#include "autolog.h"
#include "cl_event.h"
#include "distribution/distribution.h"
#include "rules/rules.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "shell.h"
#include "store/store.h"

static const uint32_t DISPATCH_PERIOD_MS = 15000;
static const int SENT_PER_PASS = 6;

// Whether a component a running upgrade covered is still behind the manager: 1 behind, 0 current,
// -1 nothing to judge (the patch database when the manager has none: its rule has already written
// NULL). The rule runs with a local patch state, so the record's own is not touched.
static int settle_judge(upgrade_component_t c, agent_info_t* info)
{
    int patch_state = -1;
    if (component_behind(c, info, patch_state) == 1) return 1;
    return patch_state == -1 ? 0 : -1;
}

// Seconds a running entry has been running, on the loop clock.
static int64_t running_seconds(const cur_agent_t* rec, int64_t now_ms)
{
    return (now_ms - rec->uptime_ms) / 1000;
}

// ---- settling running upgrades ----

bool erase_running_map(uint32_t agent, agent_info_t* info)
{
    uint32_t flag = 0;
    if (!ledger_running_flag(agent, &flag)) return false;
    LOG_OUT(ET_DEBUG, "delete agent %u from running list", agent);
    for (upgrade_component_t c : UPGRADE_SETTLE_ORDER) {
        const uint32_t bit = UPGRADE_COMPONENTS[c].flag;
        if (!(flag & bit) || !info) continue;
        int behind = settle_judge(c, info);
        if (behind == 1) {
            // Not taken effect: FAILED only once the agent upgrades too often, otherwise back to
            // NULL so the caller's re-evaluation queues it again.
            bool frequent = is_update_frequent(agent, COMPONENT_JUDGE[c].freq);
            ledger_set(agent, bit, frequent ? UPGRADE_STATE_FAILED : UPGRADE_STATE_NULL, LEDGER_SETTLED);
            brake_record(bit, frequent ? SETTLE_FAILED : SETTLE_NULL);
        } else if (behind == 0) {
            ledger_set(agent, bit, UPGRADE_STATE_ED, LEDGER_SETTLED);
            brake_record(bit, SETTLE_ED);
        }
    }
    ledger_leave_running(agent);
    return true;
}

void settle_queued_current(uint32_t agent, agent_info_t* info)
{
    auto it = s_waiting_map.find(agent);
    if (it == s_waiting_map.end() || !info) return;
    uint32_t current = 0;
    for (upgrade_component_t c : UPGRADE_SETTLE_ORDER) {
        const uint32_t bit = UPGRADE_COMPONENTS[c].flag;
        if (bit == VERSION_BRAND || !(it->second.states & bit)) continue;
        if (settle_judge(c, info) == 0) current |= bit;
    }
    if (!current) return;
    ledger_unqueue(agent, current);
    ledger_set(agent, current, UPGRADE_STATE_ED, LEDGER_SETTLED);
}

// One upgrade running for more than the hour: each component it covered is settled against the
// versions the database holds now, FAILED with `text` under its error key or ED.
static void settle_timed_out(uint32_t agent, uint32_t flag, const std::string& text)
{
    LOG_OUT(ET_INFO, "agent %u upgrading time out", agent);
    agent_info_t info;
    if (ledger_read(agent, &info) != 0) {
        ledger_set(agent, flag, UPGRADE_STATE_FAILED, LEDGER_TIMED_OUT);
        brake_record(flag, SETTLE_TIMEOUT_FAILED);
        return;
    }
    for (int i = 0; i < UPGRADE_COMPONENT_COUNT; i++) {
        const upgrade_component_t c = static_cast<upgrade_component_t>(i);
        const upgrade_component_info_t& ci = UPGRADE_COMPONENTS[c];
        if (!(flag & ci.flag)) continue;
        int behind = settle_judge(c, &info);
        if (behind == 1) {
            ledger_set(agent, ci.flag, UPGRADE_STATE_FAILED, LEDGER_TIMED_OUT);
            set_upd_err_msg(agent, ci.error_key, text.c_str());
            brake_record(ci.flag, SETTLE_TIMEOUT_FAILED);
        } else if (behind == 0) {
            ledger_set(agent, ci.flag, UPGRADE_STATE_ED, LEDGER_TIMED_OUT);
            brake_record(ci.flag, SETTLE_TIMEOUT_ED);
        }
    }
}

void agent_update_timeout(void)
{
    if (s_running_map.empty()) return;
    LOG_OUT(ET_DEBUG, "current has %ld agent upgrading now", static_cast<long>(s_running_map.size()));
    const int64_t now_ms = cl_event_loop_now();
    const std::string text = oste_i18n_get_utf8_2("UPD_TIMEOUT", "");

    // Settling one upgrade changes the running set: the expired ones are taken first, in
    // ascending agent order, all against the same clock.
    std::vector<uint32_t> expired;
    for (const auto& [agent, rec] : s_running_map)
        if (!rec || running_seconds(rec, now_ms) > static_cast<int64_t>(s_update_timeout)) expired.push_back(agent);

    for (uint32_t agent : expired) {
        uint32_t flag = 0;
        if (!ledger_running_flag(agent, &flag)) continue;
        settle_timed_out(agent, flag, text);
        ledger_leave_running(agent);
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
    if (ledger_queue_empty()) {
        notify_interval = DISPATCH_PERIOD_MS;
        return;
    }
    const p2p_package_t& p2p_limits = p2p_package_limit();
    const bool p2p = p2p_limits.p2p_switch;
    int sent = 0;
    for (;;) {
        const size_t running = s_running_map.size();
        if (p2p) {
            // Agents are released only once every package is published and confirmed.
            if (!p2p_publication_complete()) break;
            if (sent == SENT_PER_PASS) break;
            const uint32_t limit = p2p_running_limit();
            if (running >= limit || p2p_limits.max_concurrency_limit < s_p2p_conn ||
                running >= s_conn_limits_for_docker) {
                LOG_OUT(ET_DEBUG, "agent %zu reach limit %u, p2p max limit %u , p2p max limit for docker %u", running,
                        limit, p2p_limits.max_concurrency_limit, s_conn_limits_for_docker);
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

        uint32_t agent = 0, flag = 0;
        if (!brake_take_front(&agent, &flag)) break;  // every queued agent waits only for held components
        if (sched_notify(agent, flag) < 0) {
            LOG_OUT(ET_INFO, "notify agent %u to update failed", agent);
            // Not re-queued: a later event or re-evaluation queues it again.
            ledger_set(agent, flag, UPGRADE_STATE_NULL, LEDGER_NOT_NOTIFIED);
        } else {
            LOG_OUT(ET_INFO, "notify agent %u to update OK", agent);
            // False only when its record cannot be allocated (a queued agent is never running): the
            // notification is out and its WAITING states stay, so its report or the next bulk
            // pass judges it again. Nothing better can be done without memory.
            (void)insert_running_map(agent, flag);
        }
        sent++;
        ledger_dequeue(agent);
        if (ledger_queue_empty()) break;
    }

    if (p2p && sent > 0 && s_send_times >= 0) {
        notify_interval = static_cast<uint32_t>(s_send_times + 1) * DISPATCH_PERIOD_MS;
        s_send_times--;
    } else {
        notify_interval = DISPATCH_PERIOD_MS;
    }
}

void transfer_w2r_after_count(void (*done)(void))
{
    get_cur_connections([done](int count) {
        if (count >= 0) s_p2p_conn = static_cast<uint32_t>(count);
        transfer_w2r();
        if (done) done();
    });
}
