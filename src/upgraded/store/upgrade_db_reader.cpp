// Off-loop agent reader for the bulk passes: the read of get_all_agent on a store worker, its
// records handed to the loop in slices with a turn of the loop between two slices.
#include <mongoc/mongoc.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "autolog.h"
#include "cl_event.h"
#include "store/store.h"
#include "store/store_internal.h"

// Between two slices. libuv runs a zero-delay timer started from a timer callback within the same
// turn, before it polls for I/O; one millisecond makes the loop poll the bus in between.
static const uint64_t SLICE_GAP_MS = 1;
// A slice's share of a loop turn. A slice hands over at most the pass's count of records, and
// fewer while the records take longer than this to judge (at the rate of the slice before), so
// agents' frames keep their turns beside a walk whatever a record costs: the intake's slices are
// bounded by time too. Never fewer than SLICE_MIN_RECORDS: the intake handles at least one frame
// a turn (a hello costs about 5 ms), and a walk handing over one record a turn would take a turn
// per agent to end.
static const uint64_t SLICE_BUDGET_NS = 10 * 1000 * 1000;
static const size_t SLICE_MIN_RECORDS = 32;
// How long a release waits for a read in flight before leaving it to end on its own.
static const int READ_GRACE_MS = 50;

struct db_agent_pass {
    size_t slice = 0;
    size_t take = 0;  // records the next slice hands over: `slice`, or fewer after a slow slice
    db_agent_slice_cb on_slice = nullptr;
    db_agent_end_cb on_end = nullptr;
    void* data = nullptr;
    db_worker* worker = nullptr;
    std::atomic<bool> cancel{false};  // read by the worker between documents

    // Inputs of the read (copied on the loop) and what the worker found.
    std::string db;
    std::string coll;
    bson_t* opts = nullptr;
    bool no_client = false;
    bool no_coll = false;
    int count = -1;
    std::string count_error;
    std::string find_error;    // the cursor failed at once
    std::string cursor_error;  // the cursor failed on the way
    std::vector<agent_info_t> recs;

    // Delivery on the loop.
    bool read_done = false;
    size_t next = 0;
    cl_timer* timer = nullptr;
    int end_result = 0;
    bool ending = false;
};

static std::set<db_agent_pass*> s_passes;

// Worker side: count, then the cursor, as get_all_agent does. No logging here.
static void reader_work(mongoc_client_t* client, void* arg)
{
    db_agent_pass* p = static_cast<db_agent_pass*>(arg);
    if (!client) {
        p->no_client = true;
        return;
    }
    mongoc_collection_t* coll = mongoc_client_get_collection(client, p->db.c_str(), p->coll.c_str());
    if (!coll) {
        p->no_coll = true;
        return;
    }
    bson_error_t err;
    int64_t count = mongoc_collection_estimated_document_count(coll, nullptr, nullptr, nullptr, &err);
    if (count < 0) {
        p->count_error = err.message;
        mongoc_collection_destroy(coll);
        return;
    }
    p->count = static_cast<int>(count);
    bson_t* filter = BCON_NEW("deleted", "{", "$eq", BCON_INT32(0), "}");
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, p->opts, nullptr);
    if (mongoc_cursor_error(cursor, &err)) {
        p->find_error = err.message;
    } else {
        p->recs.reserve(static_cast<size_t>(count) + 50);
        const bson_t* doc = nullptr;
        while (!p->cancel.load(std::memory_order_relaxed) && mongoc_cursor_next(cursor, &doc)) {
            agent_info_t rec;
            memset(&rec, 0, sizeof(rec));
            db_fill_agent_info(doc, &rec, false);
            p->recs.push_back(rec);
        }
        if (mongoc_cursor_error(cursor, &err)) p->cursor_error = err.message;
    }
    mongoc_cursor_destroy(cursor);
    bson_destroy(filter);
    mongoc_collection_destroy(coll);
}

static void pass_free(db_agent_pass* p)
{
    if (p->timer) cl_timer_stop(p->timer);
    if (p->worker) {
        db_worker_free(p->worker);
    }
    if (p->opts) bson_destroy(p->opts);
    s_passes.erase(p);
    delete p;
}

static void pass_end_cb(cl_timer* timer)
{
    db_agent_pass* p = static_cast<db_agent_pass*>(cl_timer_data(timer));
    p->timer = nullptr;  // released by the runtime after this callback
    if (p->on_end) p->on_end(p->end_result, p->next, p->data);
    pass_free(p);
}

// on_end on a later loop turn, nothing more handed over before it.
static void pass_schedule_end(db_agent_pass* p, int result)
{
    if (p->ending) return;
    p->ending = true;
    p->end_result = result;
    if (p->timer) cl_timer_stop(p->timer);
    p->timer = cl_timer_start(0, pass_end_cb, p);
}

static void pass_slice_cb(cl_timer* timer)
{
    db_agent_pass* p = static_cast<db_agent_pass*>(cl_timer_data(timer));
    p->timer = nullptr;
    size_t n = std::min(p->take, p->recs.size() - p->next);
    const agent_info_t* recs = p->recs.data() + p->next;
    const uint64_t started = uv_hrtime();
    for (size_t i = 0; i < n; i++) LOG_OUT(ET_DEBUG, "agent_id:%s", recs[i].agentid);
    p->next += n;
    if (p->on_slice && n > 0) p->on_slice(recs, n, p->data);
    if (p->ending) return;  // cancelled from on_slice
    if (n > 0) {
        const uint64_t per_record = std::max<uint64_t>((uv_hrtime() - started) / n, 1);
        p->take = static_cast<size_t>(
            std::clamp<uint64_t>(SLICE_BUDGET_NS / per_record, std::min(SLICE_MIN_RECORDS, p->slice), p->slice));
    }
    if (p->next < p->recs.size()) {
        p->timer = cl_timer_start(SLICE_GAP_MS, pass_slice_cb, p);
    } else {
        pass_schedule_end(p, 0);
    }
}

// Loop side, once the worker is done: the log lines of get_all_agent, then the slices.
static void reader_done(void* arg)
{
    db_agent_pass* p = static_cast<db_agent_pass*>(arg);
    p->read_done = true;
    if (p->cancel.load()) {
        pass_schedule_end(p, 1);
        return;
    }
    bool ok = false;
    if (p->no_client) {
        // get_all_agent returns -1 without a word when there is no client.
    } else if (p->no_coll) {
        LOG_OUT(ET_WARN, "fail to get db %s collection %s for get all agent.", p->db.c_str(), p->coll.c_str());
    } else if (p->count < 0) {
        LOG_OUT(ET_WARN, "fail to query agent count: %s", p->count_error.c_str());
    } else if (!p->find_error.empty()) {
        LOG_OUT(ET_DEBUG, "get agent count: %d", p->count);
        LOG_OUT(ET_WARN, "query all agent fail:%s", p->find_error.c_str());
    } else if (!p->cursor_error.empty()) {
        LOG_OUT(ET_DEBUG, "get agent count: %d", p->count);
        LOG_OUT(ET_WARN, "query online agent fail:%s", p->cursor_error.c_str());
    } else {
        LOG_OUT(ET_DEBUG, "get agent count: %d", p->count);
        LOG_OUT(ET_INFO, "get agent_info collection agent count:%d", static_cast<int>(p->recs.size()));
        ok = true;
    }
    if (!ok) {
        p->recs.clear();
        pass_schedule_end(p, -1);
        return;
    }
    p->timer = cl_timer_start(0, pass_slice_cb, p);
}

db_agent_pass* db_agent_pass_start(size_t slice, db_agent_slice_cb on_slice, db_agent_end_cb on_end, void* data)
{
    if (!db_client() || slice == 0) return nullptr;
    db_agent_pass* p = new db_agent_pass();
    p->slice = slice;
    p->take = slice;
    p->on_slice = on_slice;
    p->on_end = on_end;
    p->data = data;
    p->db = db_name();
    p->coll = db_tab_agent();
    p->opts = db_agent_query_opts(false);
    p->worker = db_worker_new();
    if (!p->opts || db_worker_start(p->worker, reader_work, reader_done, p) != 0) {
        if (p->opts) bson_destroy(p->opts);
        db_worker_free(p->worker);
        delete p;
        return nullptr;
    }
    s_passes.insert(p);
    return p;
}

void db_agent_pass_cancel(db_agent_pass* pass)
{
    if (!pass || !s_passes.count(pass) || pass->ending) return;
    pass->cancel.store(true);
    // While the worker reads, its return ends the pass; afterwards, the end comes next.
    if (pass->read_done) pass_schedule_end(pass, 1);
}

// A pass abandoned while its worker still reads: freed by the worker's thread once the read ends.
static void pass_release_abandoned(void* arg)
{
    db_agent_pass* p = static_cast<db_agent_pass*>(arg);
    if (p->opts) bson_destroy(p->opts);
    delete p;
}

void db_reader_release(void)
{
    while (!s_passes.empty()) {
        db_agent_pass* p = *s_passes.begin();
        s_passes.erase(p);
        p->cancel.store(true);
        // The cancel is seen between documents; a count or one batch of a large collection can
        // take the database many seconds, which a stop does not wait for.
        if (p->worker && !db_worker_wait_for(p->worker, READ_GRACE_MS)) {
            db_worker_abandon(p->worker, pass_release_abandoned);
            continue;
        }
        pass_free(p);  // reader_done has run, and may have armed a timer
    }
}
