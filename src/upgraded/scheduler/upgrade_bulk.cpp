// Walks over every agent: the repair of stored states at start, the re-evaluation after the
// manager's versions or settings changed, the brand list on request; and the two halves of the
// manager's own update, which hold every agent back and then reload everything.
//
// A walk reads the agent collection off the loop (the store's agent reader) and judges the
// records on the loop slice by slice, so bus requests, timers and signals are handled between
// two slices. One walk is in flight at a time; a request made meanwhile waits for it (FIFO), and
// the steps that followed a walk run when it ends. An agent a handler read or changed while the
// walk was in flight (a hello, a report, an event, dispatch) was judged there on its fresh
// record: the walk's own copy is stale, and the walk skips it.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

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

// True (logged) while the manager itself is being upgraded: the full loads then queue nothing.
static bool manager_busy(void)
{
    if (!s_mgr_updating) return false;
    LOG_OUT(ET_WARN, "s_mgr_updating = %d, return", s_mgr_updating);
    return true;
}

// The repair at start of one record.
static void judge_reset(uint32_t agent, agent_info_t* r)
{
    // The first full load, which runs just before, may have queued the agent: WAITING is then
    // what the database is to show, not a state left over from before the restart.
    const uint32_t held = ledger_held(agent);
    for (int i = 0; i < UPGRADE_COMPONENT_COUNT; i++) {
        const upgrade_component_t c = static_cast<upgrade_component_t>(i);
        const upgrade_component_info_t& info = UPGRADE_COMPONENTS[c];
        if (held & info.flag) continue;
        int& s = r->*info.state;
        const bool behind = component_behind(c, r, s) == 1;
        if (behind) {
            if (s != UPGRADE_STATE_NULL) ledger_set(agent, info.flag, UPGRADE_STATE_NULL, LEDGER_REPAIRED);
        } else if (s != UPGRADE_STATE_ED && component_gate_open(COMPONENT_JUDGE[c].bulk, r) && component_offered(c)) {
            ledger_set(agent, info.flag, UPGRADE_STATE_ED, LEDGER_REPAIRED);
        }
    }
}

void check_upgrade_state(uint32_t agent, agent_info_t* record)
{
    if (!record || is_waiting_map_contain(agent) || is_running_map_contain(agent)) return;
    for (upgrade_component_t c : UPGRADE_SETTLE_ORDER) check_component(agent, record, c);
}

// The full load of one record: queued when its update flag is not empty, repaired when idle.
static void judge_waiting(uint32_t agent, agent_info_t* r)
{
    const uint32_t flag = get_update_flag(agent, r, UPD_FLAG_MSG_TYPE_OTHER);
    if (flag != VERSION_NONE) {
        insert_waiting_map(agent, flag);
        LOG_OUT(ET_INFO, "agent %u need to update, update_flag: %u", agent, flag);
    }
    check_upgrade_state(agent, r);
}

// The brand list of one record.
static void judge_brand(uint32_t agent, agent_info_t* r)
{
    if (get_agent_status(agent) == 0 || is_agent_version_old(r)) return;
    int unused = -1;
    if (component_behind(UPGRADE_COMPONENT_BRAND, r, unused) == 1) {
        insert_waiting_map(agent, VERSION_BRAND);
        LOG_OUT(ET_INFO, "agent %u need to update, update_flag: %u", agent, static_cast<uint32_t>(VERSION_BRAND));
    }
    // A brand just queued (or being upgraded) has the state the queue wrote, whatever the record
    // read before says: judging that stale value would withdraw the WAITING.
    if (ledger_held(agent) & VERSION_BRAND) return;
    check_component(agent, r, UPGRADE_COMPONENT_BRAND);
}

// ---- the walks: one in flight, the others waiting in order ----

typedef void (*bulk_step_t)(void);

enum bulk_kind_t { BULK_RESET, BULK_WAITING, BULK_BRAND };

struct bulk_request {
    bulk_kind_t kind;
    std::vector<bulk_step_t> then;  // run in order once the walk ended (or was skipped)
};

// About 256 records take a few milliseconds to judge (a brand look-up per Windows agent is the
// dearest part), well inside the loop's budget, and a 100,000-agent walk needs 400 loop turns.
static const size_t BULK_SLICE_RECORDS = 256;

static std::deque<bulk_request> s_bulk_queue;  // waiting to start
static bulk_request s_bulk_current;            // in flight when s_bulk_pass is set
static db_agent_pass* s_bulk_pass = nullptr;
static bool s_bulk_running = false;  // a walk is in flight or its follow-up steps run
static size_t s_bulk_slice = 0;      // test seam: 0 is BULK_SLICE_RECORDS
static void (*s_bulk_slice_hook)(void) = nullptr;

static void bulk_start_next(void);

static void bulk_slice(const agent_info_t* recs, size_t n, void*)
{
    void (*judge)(uint32_t, agent_info_t*) = s_bulk_current.kind == BULK_RESET     ? judge_reset
                                             : s_bulk_current.kind == BULK_WAITING ? judge_waiting
                                                                                   : judge_brand;
    // The slice's own reads and writes are the walk's, not news about the agents.
    ledger_track_pause(true);
    for (size_t i = 0; i < n; i++) {
        agent_info_t r = recs[i];
        const uint32_t agent = record_agent_id(&r);
        if (ledger_track_touched(agent)) continue;
        ledger_view(agent, &r);
        judge(agent, &r);
    }
    ledger_track_pause(false);
    if (s_bulk_slice_hook) s_bulk_slice_hook();
}

static void bulk_run_steps(const std::vector<bulk_step_t>& steps)
{
    for (bulk_step_t step : steps) step();
}

static void bulk_end(int result, size_t total, void*)
{
    (void)total;
    s_bulk_pass = nullptr;
    ledger_track_stop();
    if (result < 0) LOG_OUT(ET_WARN, "fail to get all agent.");
    // The follow-up steps run before the next walk starts; a walk they ask for waits behind the
    // ones already waiting.
    std::vector<bulk_step_t> then = std::move(s_bulk_current.then);
    bulk_run_steps(then);
    s_bulk_running = false;
    bulk_start_next();
}

static void bulk_start_next(void)
{
    while (!s_bulk_running && !s_bulk_queue.empty()) {
        bulk_request req = std::move(s_bulk_queue.front());
        s_bulk_queue.pop_front();
        s_bulk_running = true;
        if (req.kind != BULK_RESET && manager_busy()) {
            bulk_run_steps(req.then);
            s_bulk_running = false;
            continue;
        }
        s_bulk_current = std::move(req);
        ledger_track_start();
        s_bulk_pass = db_agent_pass_start(s_bulk_slice ? s_bulk_slice : BULK_SLICE_RECORDS, bulk_slice, bulk_end,
                                          nullptr);
        if (!s_bulk_pass) {
            ledger_track_stop();
            LOG_OUT(ET_WARN, "fail to get all agent.");
            std::vector<bulk_step_t> then = std::move(s_bulk_current.then);
            bulk_run_steps(then);
            s_bulk_running = false;
        }
    }
}

// Queues a walk. A request for the walk at the tail of the queue joins it: the two would run back
// to back, reading the same collection, and the second would only repeat the first.
static void bulk_request_walk(bulk_kind_t kind, bulk_step_t then)
{
    if (!s_bulk_queue.empty() && s_bulk_queue.back().kind == kind) {
        if (then) s_bulk_queue.back().then.push_back(then);
    } else {
        bulk_request req{kind, {}};
        if (then) req.then.push_back(then);
        s_bulk_queue.push_back(std::move(req));
    }
    bulk_start_next();
}

void reset_upgrade_state(void)
{
    bulk_request_walk(BULK_RESET, nullptr);
}

void load_agent_waiting_list(void)
{
    load_agent_waiting_list_then(nullptr);
}

void load_agent_waiting_list_then(void (*then)(void))
{
    bulk_request_walk(BULK_WAITING, then);
}

void load_agent_update_brand_list(void)
{
    bulk_request_walk(BULK_BRAND, nullptr);
}

bool bulk_pass_busy(void)
{
    return s_bulk_running || !s_bulk_queue.empty();
}

void bulk_passes_stop(void)
{
    s_bulk_queue.clear();
    if (s_bulk_pass) {
        // Its end comes on a later loop turn, if any; the store abandons it at shutdown.
        db_agent_pass_cancel(s_bulk_pass);
        s_bulk_current.then.clear();
    }
    ledger_track_stop();
}

void bulk_reset_for_test(void)
{
    bulk_passes_stop();
    s_bulk_pass = nullptr;
    s_bulk_running = false;
    s_bulk_current.then.clear();
    s_bulk_slice = 0;
    s_bulk_slice_hook = nullptr;
}

void bulk_set_slice_for_test(size_t records)
{
    s_bulk_slice = records;
}

void bulk_on_slice_for_test(void (*hook)(void))
{
    s_bulk_slice_hook = hook;
}

void manager_updating(void)
{
    LOG_OUT(ET_INFO, "now manager updating, clear all agent update wait...");
    s_mgr_updating = 1;
    // A full load or brand walk in flight would queue nothing from now on: it ends at once (its
    // follow-up steps still run), and those waiting to start are skipped when their turn comes.
    if (s_bulk_pass && s_bulk_current.kind != BULK_RESET) db_agent_pass_cancel(s_bulk_pass);
    // Running upgrades are left to finish or time out.
    clear_waiting_map();
    reset_p2p_data();
}

// The last steps of the manager update's end, once every agent behind is queued.
static void manager_update_tail(void)
{
    if (db_set_system_version() != 0) LOG_OUT(ET_WARN, "fail to register manager system version");
    update_gch_leak_info_table();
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
    load_agent_waiting_list_then(manager_update_tail);
}
