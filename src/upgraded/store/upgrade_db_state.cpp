// Upgrade-state batch writer: the latest state per agent and component is collected in memory
// and written in unordered bulk updates of at most 500 agents, at most once every 2 s unless
// 500 changes piled up. Each bulk is built and executed by the store worker on its own client;
// its entries stay pending (and visible to readers through the overlay) until the database has
// acknowledged it. A failed bulk keeps its entries and is retried from a back-off timer, so an
// outage loses nothing and never holds the loop.
#include <mongoc/mongoc.h>
#include <uv.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "autolog.h"
#include "cl_event.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "str_util.h"

// Pending states of one agent; 999 (UPGRADE_STATE_UNKNOWN) means nothing pending for that component.
// Fields agent_upgrade_state ... app_upgrade_state, named like the document keys.
struct __agent_upgrade_status {
#define X(ID, BIT, SETTLE, STATE, VER, SKEY, ...) int32_t SKEY;
    UPGRADE_COMPONENT_MAP(X)
#undef X
    // Part of the bulk in flight and unchanged since it was built (not counted as waiting).
    bool in_flight;
};
typedef std::map<uint32_t, __agent_upgrade_status> __agent_upgrade_status_map_t;

static const int DB_BATCH_LIMIT = 500;
static const size_t DB_CHANGE_THRESHOLD = 499;  // more than this many changes submit at once
static const int64_t DB_SUBMIT_SPACING_MS = 2000;
static const uint64_t DB_DELAY_TIMER_MS = 2000;
static const uint64_t DB_RETRY_FIRST_MS = 1000;  // back-off after a failed submit, doubling
static const uint64_t DB_RETRY_MAX_MS = 30000;
// The flush at a stop writes a backlog of more than 32 in shares side by side: up to 16, of at
// least 32. On FerretDB over PostgreSQL each updated document costs a few ms, most of it the
// commit of its own transaction, and the commits of several clients share their disk flushes:
// eight clients wrote 2,000 updates six to seven times as fast as one, sixteen eight to ten times.
static const size_t DB_FLUSH_WORKERS = 16;
static const size_t DB_FLUSH_SHARE_MIN = 32;

// The pending field of each component (main order).
static int32_t __agent_upgrade_status::*const PENDING_FIELDS[UPGRADE_COMPONENT_COUNT] = {
#define X(ID, BIT, SETTLE, STATE, VER, SKEY, ...) &__agent_upgrade_status::SKEY,
    UPGRADE_COMPONENT_MAP(X)
#undef X
};

// One bulk operation handed to the worker: the entries as they were when it was built (ascending
// agent id, each with at least one value), and what the worker found.
struct state_bulk {
    std::vector<std::pair<uint32_t, __agent_upgrade_status>> entries;
    std::string db;
    std::string coll;
    bool no_bulk = false;        // no client, or the bulk operation could not be created
    std::string walk_error;      // a document that could not be built or appended: its log line
    size_t appended = 0;         // entries in the bulk operation
    bool ok = false;             // executed and acknowledged
    std::string exec_error;      // the driver's message of a failed execution
};

static __agent_upgrade_status_map_t s_agent_upgrade_status_map;
static size_t s_agent_upgrade_status_times = 0;
static int64_t s_agent_upgrade_status_last_submit_time_ms = 0;
static cl_timer* s_agent_upgrade_status_delay_submitter = nullptr;
static uint32_t s_bulk_warn_stamp = 0;

static db_worker* s_state_worker = nullptr;
static const state_bulk* s_bulk_in_flight = nullptr;  // handed to s_state_worker, not settled yet
static size_t s_in_flight_unchanged = 0;  // entries with in_flight set
static size_t s_batches_left = 0;         // of the submit in progress (fixed when it started)
static bool s_submitting = false;         // a submit is in progress (a bulk in flight or next)
static bool s_stopping = false;           // flush or release: bulks are waited for, not chained
static bool s_outage = false;             // the last submit failed; only the retry timer submits
static uint64_t s_retry_ms = DB_RETRY_FIRST_MS;
static cl_timer* s_retry_timer = nullptr;
static uint64_t s_failed_submits = 0;
static uint64_t s_written_bulks = 0;
static uint64_t s_outage_failed_submits = 0;
static uint64_t s_next_batch_agent = 0;  // the next bulk begins at the first pending agent from here

static void db_set_upgrade_state_try_submit(size_t inc);
static void db_set_upgrade_state_do_submit(void);

// ---- recorders ----

static __agent_upgrade_status& pending_entry(uint32_t agent)
{
    auto it = s_agent_upgrade_status_map.find(agent);
    if (it == s_agent_upgrade_status_map.end()) {
        __agent_upgrade_status st;
        for (auto field : PENDING_FIELDS) st.*field = UPGRADE_STATE_UNKNOWN;
        st.in_flight = false;
        it = s_agent_upgrade_status_map.emplace(agent, st).first;
    }
    return it->second;
}

void db_set_upgrade_state(upgrade_component_t component, uint32_t agent, int state)
{
    if (component < 0 || component >= UPGRADE_COMPONENT_COUNT) return;
    __agent_upgrade_status& st = pending_entry(agent);
    st.*PENDING_FIELDS[component] = state;
    if (st.in_flight) {
        // A newer value: the entry waits for a bulk of its own again.
        st.in_flight = false;
        s_in_flight_unchanged--;
    }
    db_set_upgrade_state_try_submit(1);
}

#define X(ID, BIT, SETTLE, STATE, VER, SKEY, ...)                   \
    void db_set_upgrade_state_4_##SKEY(uint32_t agent, int state)   \
    {                                                               \
        db_set_upgrade_state(UPGRADE_COMPONENT_##ID, agent, state); \
    }
UPGRADE_COMPONENT_MAP(X)
#undef X

size_t db_set_upgrade_state_pending(void)
{
    return s_agent_upgrade_status_map.size() - s_in_flight_unchanged;
}

db_state_stats_t db_set_upgrade_state_stats(void)
{
    db_state_stats_t st;
    st.pending = s_agent_upgrade_status_map.size();
    st.in_flight = s_in_flight_unchanged;
    st.failed_submits = s_failed_submits;
    st.written = s_written_bulks;
    st.outage = s_outage;
    return st;
}

// ---- submit ----

static bool entry_has_value(const __agent_upgrade_status& st)
{
    for (auto field : PENDING_FIELDS)
        if (st.*field != UPGRADE_STATE_UNKNOWN) return true;
    return false;
}

// Worker side: the bulk operation of `b` on the worker's own client. No logging here: what went
// wrong is kept in `b` and logged on the loop.
static void state_bulk_work(mongoc_client_t* client, void* arg)
{
    state_bulk* b = static_cast<state_bulk*>(arg);
    mongoc_bulk_operation_t* bulk = client ? mongoc_bulk_operation_new(false) : nullptr;
    if (!bulk) {
        b->no_bulk = true;
        return;
    }
    mongoc_bulk_operation_set_client(bulk, client);
    mongoc_bulk_operation_set_database(bulk, b->db.c_str());
    mongoc_bulk_operation_set_collection(bulk, b->coll.c_str());
    for (const auto& [agent, st] : b->entries) {
        char id[16];
        str_snprintf(id, sizeof(id), "%u", agent);
        bson_t* selector = BCON_NEW("agent_id", BCON_UTF8(id));
        bson_t* update = bson_new();
        if (!selector || !update) {
            b->walk_error = std::string("fail to new agent ") + id + " bson";
            if (selector) bson_destroy(selector);
            if (update) bson_destroy(update);
            break;
        }
        bson_t set;
        bson_append_document_begin(update, "$set", -1, &set);
        for (int c = 0; c < UPGRADE_COMPONENT_COUNT; c++) {
            int32_t value = st.*PENDING_FIELDS[c];
            if (value != UPGRADE_STATE_UNKNOWN) bson_append_int32(&set, UPGRADE_COMPONENTS[c].state_key, -1, value);
        }
        bson_append_document_end(update, &set);
        bson_error_t err;
        bool added = mongoc_bulk_operation_update_many_with_opts(bulk, selector, update, nullptr, &err);
        bson_destroy(selector);
        bson_destroy(update);
        if (!added) {
            b->walk_error = std::string("add bulk update operation failed|agent_id=") + id + "|err=" + err.message;
            break;
        }
        b->appended++;
    }
    if (b->appended > 0) {
        bson_t reply;
        bson_error_t err;
        b->ok = mongoc_bulk_operation_execute(bulk, &reply, &err);
        if (!b->ok) b->exec_error = err.message;
        bson_destroy(&reply);
    }
    mongoc_bulk_operation_destroy(bulk);
}

// Loop side: an acknowledged bulk clears each value it wrote, unless a newer value for the same
// agent and component was recorded meanwhile (that one still has to be written).
static void state_bulk_acknowledged(const state_bulk* b, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const auto& [agent, sent] = b->entries[i];
        auto it = s_agent_upgrade_status_map.find(agent);
        if (it == s_agent_upgrade_status_map.end()) continue;
        __agent_upgrade_status& cur = it->second;
        for (auto field : PENDING_FIELDS)
            if (sent.*field != UPGRADE_STATE_UNKNOWN && cur.*field == sent.*field) cur.*field = UPGRADE_STATE_UNKNOWN;
        if (!entry_has_value(cur)) s_agent_upgrade_status_map.erase(it);
    }
}

static void state_bulk_release_in_flight(const state_bulk* b)
{
    for (const auto& [agent, sent] : b->entries) {
        auto it = s_agent_upgrade_status_map.find(agent);
        if (it != s_agent_upgrade_status_map.end()) it->second.in_flight = false;
    }
    s_in_flight_unchanged = 0;
}

static void arm_delay_timer(void);

static void retry_timer_cb(cl_timer* timer)
{
    (void)timer;
    s_retry_timer = nullptr;  // released by the runtime after this callback
    if (s_submitting) return;
    db_set_upgrade_state_do_submit();
    if (!s_submitting && !s_retry_timer) {
        // Every pending value was cancelled meanwhile: nothing is left to retry.
        s_outage = false;
        s_outage_failed_submits = 0;
        s_retry_ms = DB_RETRY_FIRST_MS;
        arm_delay_timer();
    }
}

// A submit failed: everything stays pending, the remaining batches wait, and only the back-off
// timer submits until a bulk goes through again.
static void submit_failed(void)
{
    s_failed_submits++;
    s_outage_failed_submits++;
    if (!s_outage) {
        s_outage = true;
        s_retry_ms = DB_RETRY_FIRST_MS;
        LOG_OUT(ET_WARN, "db_set_upgrade_state_exec_submit failed, states kept|pending=%zu|retry_ms=%llu",
                s_agent_upgrade_status_map.size(), static_cast<unsigned long long>(s_retry_ms));
    }
    if (s_stopping) return;
    if (s_agent_upgrade_status_delay_submitter) {
        cl_timer_stop(s_agent_upgrade_status_delay_submitter);
        s_agent_upgrade_status_delay_submitter = nullptr;
    }
    if (!s_retry_timer) s_retry_timer = cl_timer_start(s_retry_ms, retry_timer_cb, nullptr);
    s_retry_ms = std::min(s_retry_ms * 2, DB_RETRY_MAX_MS);
}

static void submit_succeeded(void)
{
    if (!s_outage) return;
    LOG_OUT(ET_INFO, "db_set_upgrade_state_exec_submit ok again|failed_submits=%llu|pending=%zu",
            static_cast<unsigned long long>(s_outage_failed_submits), s_agent_upgrade_status_map.size());
    s_outage = false;
    s_outage_failed_submits = 0;
    s_retry_ms = DB_RETRY_FIRST_MS;
    if (s_retry_timer) {
        cl_timer_stop(s_retry_timer);
        s_retry_timer = nullptr;
    }
}

// What submit_next_batch did.
enum batch_start_t { BATCH_NOTHING, BATCH_STARTED, BATCH_FAILED };
static batch_start_t submit_next_batch(void);

static void submit_finished(void)
{
    s_submitting = false;
    s_batches_left = 0;
    if (s_stopping) return;
    // Changes recorded while the bulk was out: the usual rules decide when they go.
    db_set_upgrade_state_try_submit(0);
    arm_delay_timer();
}

// Loop side: what the worker found, in the log.
static void state_bulk_log(const state_bulk* b)
{
    if (b->no_bulk && db_rate_limit_pass(&s_bulk_warn_stamp))
        LOG_OUT(ET_WARN, "fail to get db %s collection %s for set agent.", b->db.c_str(), b->coll.c_str());
    if (!b->walk_error.empty()) LOG_OUT(ET_WARN, "%s", b->walk_error.c_str());
    if (!b->ok && !b->exec_error.empty()) {
        // Once per outage at level 2; the retries of the same outage only in the debug log.
        LOG_OUT(s_outage ? ET_DEBUG : ET_WARN, "exec bulk operation failed|err=%s", b->exec_error.c_str());
    }
}

// Loop side, after the worker: log what the worker found, settle the entries, go on.
static void state_bulk_done(void* arg)
{
    state_bulk* b = static_cast<state_bulk*>(arg);
    if (s_bulk_in_flight == b) s_bulk_in_flight = nullptr;
    state_bulk_log(b);
    state_bulk_release_in_flight(b);
    s_agent_upgrade_status_last_submit_time_ms = cl_event_loop_now();
    bool ok = b->ok;
    if (ok) {
        state_bulk_acknowledged(b, b->appended);
        s_written_bulks++;
    }
    delete b;

    if (!ok) {
        submit_failed();
        submit_finished();
        return;
    }
    submit_succeeded();
    if (s_batches_left > 0) s_batches_left--;
    if (s_stopping || s_batches_left == 0 || submit_next_batch() == BATCH_NOTHING) submit_finished();
}

// Builds the next bulk from (at most 500) entries that have something to write, in ascending agent
// id from where the last bulk ended, on from the lowest id once the highest is passed, and hands it
// to the worker. A bulk that always began at the lowest id would, while agents there keep
// changing, leave the highest ids waiting for as long as that lasts; this way every entry goes
// within one round of the pending map. Without a client (the URI did not parse) the bulk fails
// here at once.
static batch_start_t submit_next_batch(void)
{
    state_bulk* b = new state_bulk();
    b->db = db_name();
    b->coll = db_tab_agent();
    const uint32_t from = static_cast<uint32_t>(s_next_batch_agent);
    auto it = s_agent_upgrade_status_map.lower_bound(from);
    bool wrapped = false;
    while (b->entries.size() < static_cast<size_t>(DB_BATCH_LIMIT)) {
        if (it == s_agent_upgrade_status_map.end()) {
            if (wrapped) break;
            wrapped = true;
            it = s_agent_upgrade_status_map.begin();
            continue;
        }
        if (wrapped && it->first >= from) break;  // the round is done
        if (!entry_has_value(it->second)) {
            // An entry with nothing left to write is never submitted, so it would stay forever.
            it = s_agent_upgrade_status_map.erase(it);
            continue;
        }
        b->entries.emplace_back(it->first, it->second);
        ++it;
    }
    if (b->entries.empty()) {
        delete b;
        return BATCH_NOTHING;
    }
    const uint64_t next = static_cast<uint64_t>(b->entries.back().first) + 1;
    s_next_batch_agent = next > UINT32_MAX ? 0 : next;
    // The bulk's statements in ascending agent id, as its look-ups expect.
    if (wrapped) {
        std::sort(b->entries.begin(), b->entries.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
    }
    s_agent_upgrade_status_times = 0;
    if (!s_state_worker) s_state_worker = db_worker_new();
    if (!db_client() || db_worker_start(s_state_worker, state_bulk_work, state_bulk_done, b) != 0) {
        b->no_bulk = true;
        state_bulk_done(b);
        return BATCH_FAILED;
    }
    for (const auto& [agent, sent] : b->entries) s_agent_upgrade_status_map[agent].in_flight = true;
    s_in_flight_unchanged = b->entries.size();
    s_bulk_in_flight = b;
    return BATCH_STARTED;
}

// Starts a submit of everything pending: n / 500 batches (rounded up, fixed now), one bulk at a
// time; a failed bulk ends the submit.
static void db_set_upgrade_state_do_submit(void)
{
    if (s_submitting) return;
    size_t n = s_agent_upgrade_status_map.size();
    if (n == 0) return;
    s_batches_left = (n + DB_BATCH_LIMIT - 1) / DB_BATCH_LIMIT;
    s_submitting = true;
    s_agent_upgrade_status_times = 0;
    batch_start_t started = submit_next_batch();
    if (started == BATCH_NOTHING) {
        s_submitting = false;
        s_batches_left = 0;
        s_agent_upgrade_status_last_submit_time_ms = cl_event_loop_now();
    }
}

static void db_set_upgrade_state_delay_submit(cl_timer* timer)
{
    (void)timer;
    // The runtime releases the one-shot timer after this callback.
    s_agent_upgrade_status_delay_submitter = nullptr;
    db_set_upgrade_state_try_submit(0);
}

// The delay timer runs while something waits for a submit and neither a submit nor the back-off
// timer will take care of it.
static void arm_delay_timer(void)
{
    bool wanted = !s_agent_upgrade_status_map.empty() && !s_outage && !s_stopping;
    if (!wanted) {
        if (s_agent_upgrade_status_delay_submitter) {
            cl_timer_stop(s_agent_upgrade_status_delay_submitter);
            s_agent_upgrade_status_delay_submitter = nullptr;
        }
    } else if (!s_agent_upgrade_status_delay_submitter) {
        s_agent_upgrade_status_delay_submitter =
            cl_timer_start(DB_DELAY_TIMER_MS, db_set_upgrade_state_delay_submit, nullptr);
    }
}

static void db_set_upgrade_state_try_submit(size_t inc)
{
    int64_t now = cl_event_loop_now();
    s_agent_upgrade_status_times += inc;
    if (s_agent_upgrade_status_times == 0) return;

    if (s_outage || s_submitting || s_stopping) {
        // The back-off timer or the end of the submit in flight takes it from here.
    } else if (s_agent_upgrade_status_times > DB_CHANGE_THRESHOLD) {
        db_set_upgrade_state_do_submit();
    } else if (now < s_agent_upgrade_status_last_submit_time_ms) {
        // The loop clock went backwards: start the spacing again from now.
        s_agent_upgrade_status_last_submit_time_ms = now;
    } else if (now - s_agent_upgrade_status_last_submit_time_ms >= DB_SUBMIT_SPACING_MS) {
        db_set_upgrade_state_do_submit();
    }
    arm_delay_timer();
}

static bool bulk_in_flight_holds(uint32_t agent)
{
    if (!s_bulk_in_flight) return false;
    const auto& e = s_bulk_in_flight->entries;  // ascending agent id
    auto it = std::lower_bound(e.begin(), e.end(), agent,
                               [](const std::pair<uint32_t, __agent_upgrade_status>& p, uint32_t a) { return p.first < a; });
    return it != e.end() && it->first == agent;
}

void db_state_wait_for_agent(uint32_t agent)
{
    // Each wait applies one bulk; the next one may hold the agent again (its newer values).
    while (s_state_worker && bulk_in_flight_holds(agent)) db_worker_wait(s_state_worker);
}

void db_state_wait_for_test(void)
{
    while (s_state_worker && db_worker_busy(s_state_worker)) db_worker_wait(s_state_worker);
}

// ---- the flush at a stop ----

// One share of a flush: bulks of at most 500 written one after another on a worker of its own,
// up to the first that fails.
struct flush_share {
    db_worker* worker = nullptr;
    std::vector<state_bulk*> bulks;
};

static void flush_share_work(mongoc_client_t* client, void* arg)
{
    flush_share* sh = static_cast<flush_share*>(arg);
    for (state_bulk* b : sh->bulks) {
        state_bulk_work(client, b);
        if (!b->ok) break;
    }
}

// Everything pending except the agents of the bulk in flight, in shares written side by side, each
// on a worker of `pool` (made here when missing, kept for the caller's next call): thousands of
// statements one after another (a few ms each on FerretDB) would hold a stop for seconds. No agent
// is in two shares, and none of the bulk in flight is in any, so no document gets two writes at
// once and none can be overtaken by an older value.
static void flush_side_by_side(std::vector<db_worker*>& pool)
{
    std::vector<uint32_t> busy;  // agents of the bulk in flight, ascending
    if (s_bulk_in_flight)
        for (const auto& e : s_bulk_in_flight->entries) busy.push_back(e.first);
    std::vector<std::pair<uint32_t, __agent_upgrade_status>> todo;
    for (auto it = s_agent_upgrade_status_map.begin(); it != s_agent_upgrade_status_map.end();) {
        if (!entry_has_value(it->second)) {
            it = s_agent_upgrade_status_map.erase(it);
            continue;
        }
        if (!std::binary_search(busy.begin(), busy.end(), it->first)) todo.emplace_back(it->first, it->second);
        ++it;
    }
    if (todo.empty()) return;
    size_t k = std::clamp<size_t>((todo.size() + DB_FLUSH_SHARE_MIN - 1) / DB_FLUSH_SHARE_MIN, 1, DB_FLUSH_WORKERS);
    size_t per = (todo.size() + k - 1) / k;
    std::vector<flush_share> shares(k);
    for (size_t i = 0; i < todo.size(); i++) {
        flush_share& sh = shares[i / per];
        if (sh.bulks.empty() || sh.bulks.back()->entries.size() >= static_cast<size_t>(DB_BATCH_LIMIT)) {
            state_bulk* b = new state_bulk();
            b->db = db_name();
            b->coll = db_tab_agent();
            sh.bulks.push_back(b);
        }
        sh.bulks.back()->entries.push_back(todo[i]);
    }
    while (pool.size() < shares.size()) pool.push_back(db_worker_new());
    for (size_t i = 0; i < shares.size(); i++) {
        flush_share& sh = shares[i];
        sh.worker = pool[i];
        if (!db_client() || db_worker_start(sh.worker, flush_share_work, nullptr, &sh) != 0)
            for (state_bulk* b : sh.bulks) b->no_bulk = true;
    }
    bool failed = false;
    for (flush_share& sh : shares) {
        db_worker_wait(sh.worker);  // once its share is done
        for (state_bulk* b : sh.bulks) {
            state_bulk_log(b);
            if (b->ok) state_bulk_acknowledged(b, b->appended);
            else failed = true;
            delete b;
        }
    }
    if (failed) submit_failed();
}

void db_set_upgrade_state_stopping(void)
{
    s_stopping = true;
    if (s_retry_timer) {
        cl_timer_stop(s_retry_timer);
        s_retry_timer = nullptr;
    }
    if (s_agent_upgrade_status_delay_submitter) {
        cl_timer_stop(s_agent_upgrade_status_delay_submitter);
        s_agent_upgrade_status_delay_submitter = nullptr;
    }
}

void db_set_upgrade_state_flush(void)
{
    db_set_upgrade_state_stopping();
    const uint64_t started = uv_hrtime();
    const size_t held = s_agent_upgrade_status_map.size();
    // A backlog of more than one share is written side by side beside the bulk in flight; the
    // agents of that bulk wait for it (a newer value must not be written before an older one
    // lands), and are written side by side in turn when they are many.
    uint64_t failed_before = s_failed_submits;
    std::vector<db_worker*> pool;  // the shares' workers, their clients connected by the first round
    if (db_set_upgrade_state_pending() > DB_FLUSH_SHARE_MIN) flush_side_by_side(pool);
    if (s_state_worker) db_worker_wait(s_state_worker);
    if (s_failed_submits == failed_before && db_set_upgrade_state_pending() > DB_FLUSH_SHARE_MIN)
        flush_side_by_side(pool);
    for (db_worker* w : pool) db_worker_free(w);
    // Then one more try of what is left, back-off or not, stopping at the first failed bulk.
    s_submitting = false;
    bool failed = s_failed_submits != failed_before;
    while (!failed && !s_agent_upgrade_status_map.empty()) {
        uint64_t before = s_failed_submits;
        s_submitting = true;
        s_batches_left = 1;
        batch_start_t started = submit_next_batch();
        if (started == BATCH_NOTHING) break;
        if (started == BATCH_STARTED) db_worker_wait(s_state_worker);
        failed = s_failed_submits != before;
    }
    s_submitting = false;
    s_batches_left = 0;
    s_stopping = false;
    const size_t left = s_agent_upgrade_status_map.size();
    if (held > left)
        LOG_OUT(ET_INFO, "upgrade states of %zu agents written at stop in %llu ms", held - left,
                static_cast<unsigned long long>((uv_hrtime() - started) / 1000000));
    if (failed) {
        // Nothing retries after this: these states are lost with the process.
        LOG_OUT(ET_ERROR, "upgrade states of %zu agents not written at stop", s_agent_upgrade_status_map.size());
    } else {
        arm_delay_timer();
    }
}

void db_state_release(void)
{
    s_stopping = true;
    if (s_state_worker) {
        db_worker_wait(s_state_worker);
        db_worker_free(s_state_worker);
        s_state_worker = nullptr;
    }
    s_bulk_in_flight = nullptr;
    s_stopping = false;
    if (s_agent_upgrade_status_delay_submitter) {
        cl_timer_stop(s_agent_upgrade_status_delay_submitter);
        s_agent_upgrade_status_delay_submitter = nullptr;
    }
    if (s_retry_timer) {
        cl_timer_stop(s_retry_timer);
        s_retry_timer = nullptr;
    }
    s_agent_upgrade_status_map.clear();
    s_next_batch_agent = 0;
    s_agent_upgrade_status_times = 0;
    s_agent_upgrade_status_last_submit_time_ms = 0;
    s_bulk_warn_stamp = 0;
    s_in_flight_unchanged = 0;
    s_batches_left = 0;
    s_submitting = false;
    s_outage = false;
    s_retry_ms = DB_RETRY_FIRST_MS;
    s_failed_submits = 0;
    s_written_bulks = 0;
    s_outage_failed_submits = 0;
}

void db_state_watch_for_test(mongoc_apm_command_started_cb_t cb, void* ctx)
{
    if (!s_state_worker) s_state_worker = db_worker_new();
    db_worker_watch_for_test(s_state_worker, cb, ctx);
}

// ---- pending states seen by readers ----

// A record read from the database shows the states stored before the pending batch; code that
// judges stored states must see what the database will hold once the batch is written.
void db_overlay_pending_states(uint32_t agent, agent_info_t* info)
{
    if (!info) return;
    auto it = s_agent_upgrade_status_map.find(agent);
    if (it == s_agent_upgrade_status_map.end()) return;
    const __agent_upgrade_status& st = it->second;
    for (int c = 0; c < UPGRADE_COMPONENT_COUNT; c++) {
        const int32_t pending = st.*PENDING_FIELDS[c];
        if (pending != UPGRADE_STATE_UNKNOWN) info->*UPGRADE_COMPONENTS[c].state = pending;
    }
}
