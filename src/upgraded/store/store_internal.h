// Persistence internals shared by the connection unit, the batch writer and the brand reader.
#pragma once
#include <cstddef>
#include <cstdint>

#include <mongoc/mongoc.h>

#include "upgrade_types.h"

typedef struct rdb_t rdb_t;

// The runtime agent table as agent_table_attach left it (null: not attached). Read by tests.
extern rdb_t* g_rdb;

// The configured connection URI ("" before init_mongodb), for clients of the store's workers.
const char* db_url(void);

// ---- store workers ----
// One thread with a client of its own (made from db_url(), re-made when it changes) that runs one
// job at a time off the loop. A job's `work` runs on the worker with that client (null when the
// URI does not parse) and must neither log nor touch loop state; its `done` runs on the loop
// thread afterwards: from the loop (the worker wakes it) or from db_worker_wait.
struct db_worker;
typedef void (*db_worker_fn)(void* arg);
typedef void (*db_worker_work_fn)(mongoc_client_t* client, void* arg);
// Owner: the caller (db_worker_free). The thread starts with the first job.
db_worker* db_worker_new(void);
// Queues a job; -1 when one is still running or its `done` has not run yet, or on failure.
int db_worker_start(db_worker* w, db_worker_work_fn work, db_worker_fn done, void* arg);
// True from db_worker_start until the job's `done` has run.
bool db_worker_busy(db_worker* w);
// Blocks until the running job (if any) finished and runs its `done` here (shutdown, tests).
void db_worker_wait(db_worker* w);
// Waits for a running job, ends the thread and destroys the client. A finished job's `done` is not
// run: call db_worker_wait first when it must.
void db_worker_free(db_worker* w);
// As db_worker_wait for at most `ms`: true when the job had finished (its `done` then run here).
bool db_worker_wait_for(db_worker* w, int ms);
// Leaves a running job to end on its own, for a read nobody waits for any more at a stop: its
// `done` never runs; once `work` returns, the thread calls `release(arg)` (no logging, no loop
// state), destroys its client and frees the worker. The caller must not touch `w` again. A job
// already finished is released and freed at once.
void db_worker_abandon(db_worker* w, db_worker_fn release);
// Abandoned jobs still running (the driver must not be cleaned up under them).
int db_workers_abandoned(void);
// Test seam: command monitoring (started events, on the worker thread) on the worker's client.
void db_worker_watch_for_test(db_worker* w, mongoc_apm_command_started_cb_t cb, void* ctx);

// True (and the stamp moved to now) when more than 5000 ms passed since *stamp: the rule for
// warnings that would otherwise repeat on every call.
bool db_rate_limit_pass(uint32_t* stamp);

// Copies `uri` into `out` with the password of its user information and the value of every
// option holding a secret (passwords, tokens, keys; the secret properties of
// authMechanismProperties) replaced by "****", so a URI can be logged. Always terminated.
void db_mask_uri(const char* uri, char* out, size_t size);

// Fields the agent readers fetch: what fill_agent_info reads, "error_msg" only for the single-agent
// reader. Copies at most `cap` names (static texts) into `out`; the count, 0 when `cap` is short.
enum { DB_AGENT_FIELDS_MAX = 32 };
size_t db_agent_fields(bool with_error_msg, const char** out, size_t cap);

// Fills `a` from an agent document as both agent readers do: absent fields leave the record as it
// was, except the seven states, which read as -1 when absent. Any thread.
void db_fill_agent_info(const bson_t* doc, agent_info_t* a, bool with_error_msg);
// Find options (projection) of the agent readers. Owner: the caller (bson_destroy). Any thread.
bson_t* db_agent_query_opts(bool with_error_msg);
// Off-loop reader: the pass in flight is abandoned without its callbacks (shutdown, tests).
void db_reader_release(void);

// Batch writer: stop the delay timer and forget pending states (after the flush at shutdown, and
// in tests). Brand reader: drop the cached document and the warning stamps (tests).
void db_state_release(void);
void db_brand_reset_for_test(void);

// Reader steps after the caller has logged its own message. db_read_abort: the filter could not be
// built; destroys `coll`, reconnects, returns -1. db_read_end: destroys the filter, cursor and
// collection, reconnects when `ret` is -1, returns `ret`.
int db_read_abort(mongoc_collection_t* coll);
int db_read_end(bson_t* filter, mongoc_cursor_t* cursor, mongoc_collection_t* coll, int ret);

// Batch writer: returns once no bulk holding `agent` is out on the writer's client, waiting for
// (and applying) the bulk in flight when it holds the agent. The loop calls it before each write of
// its own to an agent's document: FerretDB applies an update by reading the document and writing
// it back whole, so two connections writing one document at once can undo each other's fields.
void db_state_wait_for_agent(uint32_t agent);

// Counts every command `client` sends (name, outcome, duration) for store_metrics. Replaces the
// client's command monitoring callbacks. Null is ignored.
void db_metrics_attach(mongoc_client_t* client);

// ---- test seams: called by tests only, never by production code ----

// Module state back to a fresh start: pending states dropped without writing, the delay timer
// stopped, the brand cache and warning stamps cleared. The driver is left as it is.
void db_reset_for_test(void);
// init_mongodb's pause after its first round trip (production 5000 ms).
void db_set_connect_wait_for_test(int ms);
// Batch writer: blocks until no bulk is in flight, its acknowledgement (or failure) applied as the
// loop would apply it; a bulk that chains the next batch of the same submit is waited for too.
void db_state_wait_for_test(void);
// Batch writer: command monitoring (started events, on the worker thread) on the writer's client.
void db_state_watch_for_test(mongoc_apm_command_started_cb_t cb, void* ctx);
// False keeps destroy_mongodb from calling mongoc_cleanup: the driver can be initialised only once
// per process, and a test process opens and closes the store many times. Default true.
void db_set_driver_cleanup_for_test(bool on);
