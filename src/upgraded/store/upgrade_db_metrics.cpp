// Counters of the persistence layer: every database command the client sends, by name and
// outcome, with its duration (the driver's command monitoring reports each one), and the batch
// writer's backlog and refused submits.
#include <mongoc/mongoc.h>

#include <cstring>

#include "store/store.h"
#include "store/store_internal.h"

namespace {

// Tallies finished database commands in counters shared by the whole process. The driver's
// callbacks, installed on each client by db_metrics_attach, sort a command by name and outcome and
// time both outcomes into one histogram. store_metrics copies these figures out and adds the batch
// writer's own.
struct db_counters {
    std::atomic<uint64_t> ok[METRICS_DB_COMMAND_COUNT] = {};
    std::atomic<uint64_t> failed[METRICS_DB_COMMAND_COUNT] = {};
    metrics_histogram_live_t seconds;
};

db_counters s_db_counters;

// Exact name match; a null or unlisted name falls through to METRICS_DB_other.
int command_index(const char* name)
{
    for (int i = 0; i < METRICS_DB_other; i++)
        if (name && strcmp(name, METRICS_DB_COMMAND_NAMES[i]) == 0) return i;
    return METRICS_DB_other;
}

void count_command(const char* name, int64_t usec, bool ok)
{
    const int i = command_index(name);
    (ok ? s_db_counters.ok : s_db_counters.failed)[i].fetch_add(1, std::memory_order_relaxed);
    // The driver reports microseconds and the histogram is fed nanoseconds: 2500 becomes 2500000.
    metrics_observe(s_db_counters.seconds, usec * 1000);
}

void on_succeeded(const mongoc_apm_command_succeeded_t* ev)
{
    count_command(mongoc_apm_command_succeeded_get_command_name(ev), mongoc_apm_command_succeeded_get_duration(ev),
                  true);
}

void on_failed(const mongoc_apm_command_failed_t* ev)
{
    count_command(mongoc_apm_command_failed_get_command_name(ev), mongoc_apm_command_failed_get_duration(ev), false);
}

}  // namespace

void db_metrics_attach(mongoc_client_t* client)
{
    if (!client) return;
    mongoc_apm_callbacks_t* cbs = mongoc_apm_callbacks_new();
    if (!cbs) return;
    mongoc_apm_set_command_succeeded_cb(cbs, on_succeeded);
    mongoc_apm_set_command_failed_cb(cbs, on_failed);
    // The driver copies the callback set, so it can be destroyed right after.
    mongoc_client_set_apm_callbacks(client, cbs, nullptr);
    mongoc_apm_callbacks_destroy(cbs);
}

void store_metrics(store_metrics_t* out)
{
    if (!out) return;
    for (int i = 0; i < METRICS_DB_COMMAND_COUNT; i++) {
        out->ops_ok[i] = s_db_counters.ok[i].load(std::memory_order_relaxed);
        out->ops_failed[i] = s_db_counters.failed[i].load(std::memory_order_relaxed);
    }
    metrics_read(s_db_counters.seconds, &out->op_seconds);
    // The writer's state is plain data without a lock, so call this on the loop's thread.
    db_state_stats_t writer = db_set_upgrade_state_stats();
    // Includes agents in the unacknowledged bulk: 500 in flight and 20 waiting give 520.
    out->state_pending = writer.pending;
    out->state_submit_failures = writer.failed_submits;
    // Counts bulks, not agents.
    out->state_writes = writer.written;
}
