// The waiting queue and its frequency control: who waits for which components, in which order
// they are released, and which agents upgrade too often to be queued again.
#include "autolog.h"
#include "cl_event.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "store/store.h"

static const uint32_t FREQUENT_LIMIT = 10;      // more recent upgrades than this are too many
static const int64_t FREQUENT_WINDOW_S = 3630;  // a queueing counts when this close to the last

bool is_waiting_map_contain(uint32_t agent)
{
    return s_waiting_map.count(agent) != 0;
}

bool is_update_frequent(uint32_t agent, uint32_t flag)
{
    auto it = s_update_map.find(agent);
    if (it == s_update_map.end()) return false;
    if (flag == VERSION_NONE || flag == VERSION_BRAND) return it->second.brand_count > FREQUENT_LIMIT;
    return it->second.count > FREQUENT_LIMIT;
}

bool is_update_brand(uint32_t agent, uint32_t flag)
{
    auto it = s_update_map.find(agent);
    if (it == s_update_map.end() || !(flag & VERSION_BRAND)) return false;
    return it->second.brand_count <= FREQUENT_LIMIT;
}

void increase_update_count(uint32_t agent, uint32_t flag)
{
    const time_t now = cl_time_now();
    const int64_t now_ms = cl_event_loop_now();
    auto it = s_update_map.find(agent);
    if (it == s_update_map.end()) {
        s_update_map.emplace(agent, update_ctx_t{1, 1, now, now_ms});
        return;
    }
    update_ctx_t& ctx = it->second;
    if (flag & VERSION_BRAND) ctx.brand_count++;
    // Elapsed time on the loop clock: setting the wall clock must not make an agent frequent
    // (or never frequent).
    const int64_t elapsed_s = (now_ms - ctx.last_uptime_ms) / 1000;
    ctx.last_uptime = now;
    ctx.last_uptime_ms = now_ms;
    if (elapsed_s < FREQUENT_WINDOW_S && flag != VERSION_NONE && flag != VERSION_BRAND) ctx.count++;
}

void decrease_update_count(uint32_t agent)
{
    auto it = s_update_map.find(agent);
    if (it != s_update_map.end() && it->second.count > 0) it->second.count--;
}

void clear_update_brand_count(uint32_t agent)
{
    auto it = s_update_map.find(agent);
    if (it == s_update_map.end()) return;
    it->second.brand_count = 0;
    LOG_OUT(ET_INFO, "agent:%u update brand success", agent);
}

void clear_update_count(void)
{
    s_update_map.clear();
}

void set_upd_frequent_err_msg(uint32_t agent, const char* msg)
{
    agent_info_t info = {};
    if (db_get_agent_info(agent, &info) < 0) {
        LOG_OUT(ET_WARN, "db_get_agent_info failed: %u", agent);
        return;
    }
    // The console keeps the first explanation; a later refusal does not overwrite it.
    if (info.error_msg[0] != '\0') {
        LOG_OUT(ET_DEBUG, "update frequent and error_msg is exists");
        return;
    }
    set_upd_err_msg(agent, "error_msg", msg ? msg : "");
}

bool insert_waiting_map(uint32_t agent, uint32_t flag)
{
    if (s_running_map.count(agent)) {
        LOG_OUT(ET_INFO, "agent %u, update_flag:%u is upgrade running", agent, flag);
        return false;
    }
    if (is_update_frequent(agent, flag)) {
        if (!is_update_brand(agent, flag)) {
            LOG_OUT(ET_INFO, "agent %u update too frequent, disabled", agent);
            sched_count_frequency_refusal();
            std::string msg = oste_i18n_get_utf8_2("UPD_UNKNOW_ERR_MSG", "");
            set_upd_frequent_err_msg(agent, msg.c_str());
            return false;
        }
        // A frequent agent may still receive its brand package.
        flag = VERSION_BRAND;
    }

    auto [it, created] = s_waiting_map.try_emplace(agent, agent_status{0, s_waiting_list.end()});
    agent_status& entry = it->second;
    entry.states |= flag;
    if (created) {
        increase_update_count(agent, flag);
        LOG_OUT(ET_INFO, "agent %u, upgrade_flag %u is not exists, need insert", agent, flag);
        // Newest first for ordinary requests; brand-only requests wait behind everything queued.
        if (flag == VERSION_BRAND) {
            entry.queue_pos = s_waiting_list.insert(s_waiting_list.end(), agent);
        } else {
            entry.queue_pos = s_waiting_list.insert(s_waiting_list.begin(), agent);
        }
    } else {
        if (flag != VERSION_BRAND) {
            s_waiting_list.erase(entry.queue_pos);
            entry.queue_pos = s_waiting_list.insert(s_waiting_list.begin(), agent);
        }
        LOG_OUT(ET_INFO, "agent %u, update_flag %u, insert s_waiting_map fail", agent, flag);
    }
    set_flag_upgrade_state(agent, flag, UPGRADE_STATE_WAITING);
    return true;
}

bool erase_waiting_map(uint32_t agent)
{
    auto it = s_waiting_map.find(agent);
    if (it == s_waiting_map.end()) return false;
    set_flag_upgrade_state(agent, it->second.states, UPGRADE_STATE_NULL);
    s_waiting_list.erase(it->second.queue_pos);
    s_waiting_map.erase(it);
    return true;
}
