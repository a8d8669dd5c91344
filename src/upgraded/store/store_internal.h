// Persistence internals shared by the connection unit, the batch writer and the brand reader.
#pragma once
#include <cstddef>
#include <cstdint>

#include <mongoc/mongoc.h>

// Pause after each failed batch attempt (1000 ms; tests shorten it through db_set_retry_pause_for_test).
extern int s_db_retry_pause_ms;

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

// Batch writer: stop the delay timer and forget pending states (after the flush at shutdown, and
// in tests). Brand reader: drop the cached document and the warning stamps (tests).
void db_state_release(void);
void db_brand_reset_for_test(void);

// Reader steps after the caller has logged its own message. db_read_abort: the filter could not be
// built; destroys `coll`, reconnects, returns -1. db_read_end: destroys the filter, cursor and
// collection, reconnects when `ret` is -1, returns `ret`.
int db_read_abort(mongoc_collection_t* coll);
int db_read_end(bson_t* filter, mongoc_cursor_t* cursor, mongoc_collection_t* coll, int ret);

// Counts every command `client` sends (name, outcome, duration) for store_metrics. Replaces the
// client's command monitoring callbacks. Null is ignored.
void db_metrics_attach(mongoc_client_t* client);
// One batch submit attempt the database did not take.
void db_metrics_count_submit_failure(void);

// ---- test seams: called by tests only, never by production code ----

// Module state back to a fresh start: pending states dropped without writing, the delay timer
// stopped, the brand cache and warning stamps cleared. The driver is left as it is.
void db_reset_for_test(void);
// init_mongodb's pause after its first round trip (production 5000 ms).
void db_set_connect_wait_for_test(int ms);
// The pause after each failed batch attempt (production 1000 ms).
void db_set_retry_pause_for_test(int ms);
// False keeps destroy_mongodb from calling mongoc_cleanup: the driver can be initialised only once
// per process, and a test process opens and closes the store many times. Default true.
void db_set_driver_cleanup_for_test(bool on);
