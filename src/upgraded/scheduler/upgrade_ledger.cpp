// The agent ledger: one record per agent of what the scheduler knows about its upgrade (what it
// waits for and its place in the queue, its running upgrade, its frequency counters) and the only
// writer of its component states. The record is kept in the four containers the dump prints; they
// are changed here and nowhere else, so the queue's list and map cannot disagree and no state is
// written behind the ledger's back. Its read of an agent lays the states not yet written (the
// batch writer's pending ones) over the document, so it shows what the database will hold.
#include <cstring>
#include <new>
#include <unordered_set>

#include "autolog.h"
#include "cl_event.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "store/store.h"

static const uint32_t FREQUENT_LIMIT = 10;      // more recent upgrades than this are too many
static const int64_t FREQUENT_WINDOW_S = 3630;  // a queueing counts when this close to the last

static std::map<uint32_t, agent_status> s_waiting;
static agent_wating_queue_t s_queue;
static std::map<uint32_t, cur_agent_t*> s_running;
static std::map<uint32_t, update_ctx_t> s_counters;
static ledger_observer_t s_observer = nullptr;

// The agents read or changed while a bulk pass is in flight, outside the pass's own slices.
static bool s_tracking = false;
static bool s_track_paused = false;
static std::unordered_set<uint32_t> s_touched;

static void track(uint32_t agent)
{
    if (s_tracking && !s_track_paused) s_touched.insert(agent);
}

// Read-only views under the names the dump, the bulk passes and the tests know.
const std::map<uint32_t, agent_status>& s_waiting_map = s_waiting;
const agent_wating_queue_t& s_waiting_list = s_queue;
const std::map<uint32_t, cur_agent_t*>& s_running_map = s_running;
const std::map<uint32_t, update_ctx_t>& s_update_map = s_counters;

// ---- component states ----

void ledger_set(uint32_t agent, uint32_t mask, int state, ledger_cause_t why)
{
    track(agent);
    for (int c = 0; c < UPGRADE_COMPONENT_COUNT; c++)
        if (mask & UPGRADE_COMPONENTS[c].flag) db_set_upgrade_state(static_cast<upgrade_component_t>(c), agent, state);
    if (s_observer) s_observer(agent, mask, state, why);
}

int ledger_read(uint32_t agent, agent_info_t* info)
{
    // A handler reading the record is judging the agent now and may store new versions (a
    // report): a pass in flight no longer trusts the copy it read earlier.
    track(agent);
    memset(info, 0, sizeof(*info));
    int ret = db_get_agent_info(agent, info);
    if (ret >= 0) ledger_view(agent, info);
    return ret;
}

void ledger_view(uint32_t agent, agent_info_t* record)
{
    db_overlay_pending_states(agent, record);
}

uint32_t ledger_held(uint32_t agent)
{
    uint32_t held = 0;
    auto w = s_waiting.find(agent);
    if (w != s_waiting.end()) held |= w->second.states;
    auto r = s_running.find(agent);
    if (r != s_running.end() && r->second) held |= r->second->update_flag;
    return held;
}

void ledger_track_start(void)
{
    s_touched.clear();
    s_tracking = true;
    s_track_paused = false;
}

void ledger_track_stop(void)
{
    s_tracking = false;
    s_track_paused = false;
    s_touched.clear();
}

void ledger_track_pause(bool paused)
{
    s_track_paused = paused;
}

bool ledger_track_touched(uint32_t agent)
{
    return s_tracking && s_touched.count(agent) != 0;
}

// ---- frequency counters ----

bool is_update_frequent(uint32_t agent, uint32_t flag)
{
    auto it = s_counters.find(agent);
    if (it == s_counters.end()) return false;
    if (flag == VERSION_NONE || flag == VERSION_BRAND) return it->second.brand_count > FREQUENT_LIMIT;
    return it->second.count > FREQUENT_LIMIT;
}

bool is_update_brand(uint32_t agent, uint32_t flag)
{
    auto it = s_counters.find(agent);
    if (it == s_counters.end() || !(flag & VERSION_BRAND)) return false;
    return it->second.brand_count <= FREQUENT_LIMIT;
}

void increase_update_count(uint32_t agent, uint32_t flag)
{
    const time_t now = cl_time_now();
    const int64_t now_ms = cl_event_loop_now();
    auto it = s_counters.find(agent);
    if (it == s_counters.end()) {
        s_counters.emplace(agent, update_ctx_t{1, 1, now, now_ms});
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
    auto it = s_counters.find(agent);
    if (it != s_counters.end() && it->second.count > 0) it->second.count--;
}

void clear_update_brand_count(uint32_t agent)
{
    auto it = s_counters.find(agent);
    if (it == s_counters.end()) return;
    it->second.brand_count = 0;
    LOG_OUT(ET_INFO, "agent:%u update brand success", agent);
}

void clear_update_count(void)
{
    s_counters.clear();
}

void set_upd_frequent_err_msg(uint32_t agent, const char* msg)
{
    agent_info_t info;
    if (ledger_read(agent, &info) < 0) {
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

// ---- the waiting queue ----

bool is_waiting_map_contain(uint32_t agent)
{
    return s_waiting.count(agent) != 0;
}

bool insert_waiting_map(uint32_t agent, uint32_t flag)
{
    if (s_running.count(agent)) {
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

    auto [it, created] = s_waiting.try_emplace(agent, agent_status{0, s_queue.end()});
    agent_status& entry = it->second;
    entry.states |= flag;
    if (created) {
        increase_update_count(agent, flag);
        LOG_OUT(ET_INFO, "agent %u, upgrade_flag %u is not exists, need insert", agent, flag);
        // Newest first for ordinary requests; brand-only requests wait behind everything queued.
        if (flag == VERSION_BRAND) {
            entry.queue_pos = s_queue.insert(s_queue.end(), agent);
        } else {
            entry.queue_pos = s_queue.insert(s_queue.begin(), agent);
        }
    } else {
        if (flag != VERSION_BRAND) {
            s_queue.erase(entry.queue_pos);
            entry.queue_pos = s_queue.insert(s_queue.begin(), agent);
        }
        LOG_OUT(ET_INFO, "agent %u, update_flag %u, insert s_waiting_map fail", agent, flag);
    }
    ledger_set(agent, flag, UPGRADE_STATE_WAITING, LEDGER_QUEUED);
    return true;
}

bool erase_waiting_map(uint32_t agent)
{
    auto it = s_waiting.find(agent);
    if (it == s_waiting.end()) return false;
    ledger_set(agent, it->second.states, UPGRADE_STATE_NULL, LEDGER_UNQUEUED);
    s_queue.erase(it->second.queue_pos);
    s_waiting.erase(it);
    return true;
}

bool ledger_queue_front(uint32_t* agent, uint32_t* states)
{
    if (s_queue.empty()) return false;
    *agent = s_queue.front();
    // The list holds exactly the agents of the map: every change of one changes the other here.
    *states = s_waiting.at(*agent).states;
    return true;
}

bool ledger_queue_first_unheld(uint32_t held, uint32_t* agent, uint32_t* states, uint32_t* dropped)
{
    *dropped = 0;
    if (!held) return ledger_queue_front(agent, states);
    for (uint32_t id : s_queue) {
        agent_status& entry = s_waiting.at(id);
        if (!(entry.states & ~held)) continue;
        *dropped = entry.states & held;
        if (*dropped) {
            entry.states &= ~held;
            ledger_set(id, *dropped, UPGRADE_STATE_NULL, LEDGER_HELD);
        }
        *agent = id;
        *states = entry.states;
        return true;
    }
    return false;
}

bool ledger_queue_empty(void)
{
    return s_queue.empty();
}

void ledger_dequeue(uint32_t agent)
{
    auto it = s_waiting.find(agent);
    if (it == s_waiting.end()) return;
    s_queue.erase(it->second.queue_pos);
    s_waiting.erase(it);
}

void ledger_unqueue(uint32_t agent, uint32_t bits)
{
    auto it = s_waiting.find(agent);
    if (it == s_waiting.end()) return;
    track(agent);
    it->second.states &= ~bits;
    if (it->second.states != 0) return;
    s_queue.erase(it->second.queue_pos);
    s_waiting.erase(it);
}

void clear_waiting_map(void)
{
    for (const auto& entry : s_waiting) ledger_set(entry.first, entry.second.states, UPGRADE_STATE_NULL, LEDGER_UNQUEUED);
    s_waiting.clear();
    s_queue.clear();
}

// ---- the running set ----

bool is_running_map_contain(uint32_t agent)
{
    return s_running.count(agent) != 0;
}

bool insert_running_map(uint32_t agent, uint32_t flag)
{
    cur_agent_t* rec = new (std::nothrow) cur_agent_t{agent, cl_time_now(), flag, cl_event_loop_now()};
    if (!rec) return false;
    auto inserted = s_running.emplace(agent, rec);
    LOG_OUT(ET_INFO, "insert agent[%u] into s_running_map", agent);
    if (!inserted.second) {
        delete rec;
        return false;
    }
    ledger_set(agent, flag, UPGRADE_STATE_ING, LEDGER_NOTIFIED);
    return true;
}

void update_running_time(uint32_t agent)
{
    auto it = s_running.find(agent);
    if (it == s_running.end() || !it->second) return;
    LOG_OUT(ET_DEBUG, "update agent %u updating time", agent);
    it->second->uptime = cl_time_now();
    it->second->uptime_ms = cl_event_loop_now();
}

bool ledger_running_flag(uint32_t agent, uint32_t* flag)
{
    auto it = s_running.find(agent);
    if (it == s_running.end()) return false;
    *flag = it->second ? it->second->update_flag : 0;
    return true;
}

void ledger_leave_running(uint32_t agent)
{
    auto it = s_running.find(agent);
    if (it == s_running.end()) return;
    delete it->second;
    s_running.erase(it);
}

void clear_running_map(void)
{
    for (auto& entry : s_running) {
        if (entry.second) ledger_set(entry.first, entry.second->update_flag, UPGRADE_STATE_FAILED, LEDGER_STOPPED);
        delete entry.second;
    }
    s_running.clear();
}

// ---- lifecycle and test seams ----

void ledger_drop_all(void)
{
    for (auto& entry : s_running) delete entry.second;
    s_running.clear();
    s_waiting.clear();
    s_queue.clear();
}

void ledger_reset_for_test(void)
{
    ledger_drop_all();
    s_counters.clear();
    s_observer = nullptr;
    ledger_track_stop();
}

void ledger_queue_for_test(uint32_t agent, uint32_t states)
{
    ledger_dequeue(agent);
    s_queue.push_back(agent);
    s_waiting[agent] = agent_status{states, std::prev(s_queue.end())};
}

void ledger_run_for_test(uint32_t agent, uint32_t flag, time_t uptime)
{
    ledger_leave_running(agent);
    s_running[agent] = new cur_agent_t{agent, uptime, flag};
}

void ledger_counters_for_test(uint32_t agent, const update_ctx_t& ctx)
{
    s_counters[agent] = ctx;
}

void ledger_observe_for_test(ledger_observer_t observer)
{
    s_observer = observer;
}
