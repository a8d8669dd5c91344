// Upgrade-state batch writer: the latest state per agent and component is collected in memory
// and written in unordered bulk updates of at most 500 agents, at most once every 2 s unless
// 500 changes piled up.
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <map>
#include <set>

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
};
typedef std::map<uint32_t, __agent_upgrade_status> __agent_upgrade_status_map_t;

static const int DB_BATCH_LIMIT = 500;
static const size_t DB_CHANGE_THRESHOLD = 499;  // more than this many changes submit at once
static const int64_t DB_SUBMIT_SPACING_MS = 2000;
static const uint64_t DB_DELAY_TIMER_MS = 2000;
static const int DB_SUBMIT_ATTEMPTS = 3;
static const uint64_t DB_EXEC_DROP_DATA_ON_FAIL = 1;

// The pending field of each component (main order).
static int32_t __agent_upgrade_status::*const PENDING_FIELDS[UPGRADE_COMPONENT_COUNT] = {
#define X(ID, BIT, SETTLE, STATE, VER, SKEY, ...) &__agent_upgrade_status::SKEY,
    UPGRADE_COMPONENT_MAP(X)
#undef X
};

static __agent_upgrade_status_map_t s_agent_upgrade_status_map;
static size_t s_agent_upgrade_status_times = 0;
static int64_t s_agent_upgrade_status_last_submit_time_ms = 0;
static cl_timer* s_agent_upgrade_status_delay_submitter = nullptr;
static uint32_t s_bulk_warn_stamp = 0;

static void db_set_upgrade_state_try_submit(size_t inc);

// ---- recorders ----

static __agent_upgrade_status& pending_entry(uint32_t agent)
{
    auto it = s_agent_upgrade_status_map.find(agent);
    if (it == s_agent_upgrade_status_map.end()) {
        __agent_upgrade_status st;
        for (auto field : PENDING_FIELDS) st.*field = UPGRADE_STATE_UNKNOWN;
        it = s_agent_upgrade_status_map.emplace(agent, st).first;
    }
    return it->second;
}

void db_set_upgrade_state(upgrade_component_t component, uint32_t agent, int state)
{
    if (component < 0 || component >= UPGRADE_COMPONENT_COUNT) return;
    pending_entry(agent).*PENDING_FIELDS[component] = state;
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
    return s_agent_upgrade_status_map.size();
}

// ---- submit ----

// One bulk operation of at most `limit` agents, in ascending agent id. True on success.
static bool db_set_upgrade_state_exec_submit(uint64_t opts, int limit)
{
    std::set<uint32_t> submitted;
    std::set<uint32_t> empty;  // entries whose every component was cancelled: nothing to write
    bool result = false;
    bool walk_failed = false;
    mongoc_client_t* client = db_client();
    mongoc_bulk_operation_t* bulk = client ? mongoc_bulk_operation_new(false) : nullptr;
    if (!bulk) {
        if (db_rate_limit_pass(&s_bulk_warn_stamp))
            LOG_OUT(ET_WARN, "fail to get db %s collection %s for set agent.", db_name(), db_tab_agent());
    } else {
        mongoc_bulk_operation_set_client(bulk, client);
        mongoc_bulk_operation_set_database(bulk, db_name());
        mongoc_bulk_operation_set_collection(bulk, db_tab_agent());

        for (auto& [agent, st] : s_agent_upgrade_status_map) {
            char id[16];
            str_snprintf(id, sizeof(id), "%u", agent);
            bson_t* selector = BCON_NEW("agent_id", BCON_UTF8(id));
            bson_t* update = bson_new();
            if (!selector || !update) {
                LOG_OUT(ET_WARN, "fail to new agent %s bson", id);
                if (selector) bson_destroy(selector);
                if (update) bson_destroy(update);
                walk_failed = true;
                break;
            }
            bson_t set;
            int added = 0;
            bson_append_document_begin(update, "$set", -1, &set);
            for (int c = 0; c < UPGRADE_COMPONENT_COUNT; c++) {
                int32_t value = st.*PENDING_FIELDS[c];
                if (value == UPGRADE_STATE_UNKNOWN) continue;
                bson_append_int32(&set, UPGRADE_COMPONENTS[c].state_key, -1, value);
                added++;
            }
            bson_append_document_end(update, &set);
            if (added > 0) {
                bson_error_t err;
                if (!mongoc_bulk_operation_update_many_with_opts(bulk, selector, update, nullptr, &err)) {
                    LOG_OUT(ET_WARN, "add bulk update operation failed|agent_id=%s|err=%s", id, err.message);
                    walk_failed = true;
                } else {
                    submitted.insert(agent);
                }
            } else {
                empty.insert(agent);
            }
            bson_destroy(selector);
            bson_destroy(update);
            if (walk_failed || submitted.size() >= static_cast<size_t>(limit)) break;
        }

        // An entry with nothing left to write is never submitted, so it would stay forever and make
        // every later submit that reaches it fail three times (3 s of pauses, a false warning).
        for (uint32_t agent : empty) s_agent_upgrade_status_map.erase(agent);

        if (s_agent_upgrade_status_map.empty()) {
            result = true;
        } else if (!submitted.empty()) {
            bson_t reply;
            bson_error_t err;
            if (mongoc_bulk_operation_execute(bulk, &reply, &err)) {
                result = true;
            } else {
                LOG_OUT(ET_WARN, "exec bulk operation failed|err=%s", err.message);
            }
            bson_destroy(&reply);
        }
    }

    s_agent_upgrade_status_last_submit_time_ms = cl_event_loop_now();
    s_agent_upgrade_status_times = 0;

    if (!s_agent_upgrade_status_map.empty() && (result || (opts & DB_EXEC_DROP_DATA_ON_FAIL))) {
        if (submitted.size() == s_agent_upgrade_status_map.size()) {
            s_agent_upgrade_status_map.clear();
        } else {
            for (uint32_t agent : submitted) s_agent_upgrade_status_map.erase(agent);
        }
    }
    if (bulk) mongoc_bulk_operation_destroy(bulk);
    return result;
}

static void db_set_upgrade_state_exec_submit_with_retry(int limit)
{
    for (int attempt = 1; attempt <= DB_SUBMIT_ATTEMPTS; attempt++) {
        uint64_t opts = (attempt == DB_SUBMIT_ATTEMPTS) ? DB_EXEC_DROP_DATA_ON_FAIL : 0;
        if (db_set_upgrade_state_exec_submit(opts, limit)) return;
        db_metrics_count_submit_failure();
        if (s_db_retry_pause_ms > 0) usleep(static_cast<useconds_t>(s_db_retry_pause_ms) * 1000);
    }
    LOG_OUT(ET_WARN, "db_set_upgrade_state_exec_submit last error after retry|limit=%d", limit);
}

static void db_set_upgrade_state_do_submit(void)
{
    size_t n = s_agent_upgrade_status_map.size();
    if (n == 0) return;
    size_t batches = (n + DB_BATCH_LIMIT - 1) / DB_BATCH_LIMIT;
    for (size_t i = 0; i < batches; i++) db_set_upgrade_state_exec_submit_with_retry(DB_BATCH_LIMIT);
}

static void db_set_upgrade_state_delay_submit(cl_timer* timer)
{
    (void)timer;
    // The runtime releases the one-shot timer after this callback.
    s_agent_upgrade_status_delay_submitter = nullptr;
    db_set_upgrade_state_try_submit(0);
}

static void db_set_upgrade_state_try_submit(size_t inc)
{
    int64_t now = cl_event_loop_now();
    s_agent_upgrade_status_times += inc;
    if (s_agent_upgrade_status_times == 0) return;

    if (s_agent_upgrade_status_times > DB_CHANGE_THRESHOLD) {
        db_set_upgrade_state_do_submit();
    } else if (now < s_agent_upgrade_status_last_submit_time_ms) {
        // The loop clock went backwards: start the spacing again from now.
        s_agent_upgrade_status_last_submit_time_ms = now;
    } else if (now - s_agent_upgrade_status_last_submit_time_ms >= DB_SUBMIT_SPACING_MS) {
        db_set_upgrade_state_do_submit();
    }

    if (s_agent_upgrade_status_map.empty()) {
        if (s_agent_upgrade_status_delay_submitter) {
            cl_timer_stop(s_agent_upgrade_status_delay_submitter);
            s_agent_upgrade_status_delay_submitter = nullptr;
        }
    } else if (!s_agent_upgrade_status_delay_submitter) {
        s_agent_upgrade_status_delay_submitter =
            cl_timer_start(DB_DELAY_TIMER_MS, db_set_upgrade_state_delay_submit, nullptr);
    }
}

void db_set_upgrade_state_flush(void)
{
    db_set_upgrade_state_do_submit();
    if (s_agent_upgrade_status_map.empty() && s_agent_upgrade_status_delay_submitter) {
        cl_timer_stop(s_agent_upgrade_status_delay_submitter);
        s_agent_upgrade_status_delay_submitter = nullptr;
    }
}

void db_state_release(void)
{
    if (s_agent_upgrade_status_delay_submitter) {
        cl_timer_stop(s_agent_upgrade_status_delay_submitter);
        s_agent_upgrade_status_delay_submitter = nullptr;
    }
    s_agent_upgrade_status_map.clear();
    s_agent_upgrade_status_times = 0;
    s_agent_upgrade_status_last_submit_time_ms = 0;
    s_bulk_warn_stamp = 0;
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
