// Persistence: the service's MongoDB client, agent documents, the upgrade-state batch writer,
// brand versions by zone, package registration records, the manager's system version and the
// domestic vulnerability marks; and the look-ups in the runtime agent table. All on the service
// thread, no locks (the workers of the batch writer and the off-loop reader have clients of their
// own). Writers never reconnect; the readers that do after a failed read say so. Results are 0 / -1
// unless stated.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "package_types.h"
#include "upgrade_metrics_types.h"
#include "upgrade_types.h"

typedef struct _bson_t bson_t;
typedef struct _mongoc_client_t mongoc_client_t;
typedef struct rdb_t rdb_t;

// ---- connection and agent records ----

// Reads `db_path` (mongodb.ini: [config] url, [db] name, [table] agent, device, peer_upgrade; a
// missing file, logged, or key takes the business store's default URI and the default names),
// connects and makes a first count round trip, then waits 5 s. 0, or -1 when the count failed
// (the configuration is kept: later calls reconnect). The URI is logged with its secrets masked.
[[nodiscard]] int init_mongodb(const char* db_path);
// Replaces the client with a fresh one from the configured URI; while the URI does not parse
// there is no client (logged) and every operation fails at once.
void reconnect_mongodb(void);
// Writes pending upgrade states (db_set_upgrade_state_flush), abandons the off-loop reader's pass,
// releases the client and the configuration, and cleans up the driver. Nothing may use the store
// afterwards but init_mongodb.
void destroy_mongodb(void);

// { "projection": { f1: true, ... } } in the given order. Owner: the caller (bson_destroy). Null on failure.
[[nodiscard]] bson_t* __build_query_opts(const char** fields, int cnt);

// Fills `ainfo` from the agent's document (fields absent from it left as they were, the seven
// states -1 when absent). 0 also when there is no such document: `ainfo` is then untouched, so
// callers start from a known record. -1 without a client, for a null `ainfo` or a failed read
// (logged, reconnects).
[[nodiscard]] int db_get_agent_info(uint32_t agent, agent_info_t* ainfo);
// Writes the version texts of `ainfo` to the agent's document, all but the brand version (the
// brand step writes that one). 0 also when no document matches; -1 without a client, for a null
// `ainfo` or a failed update (logged).
[[nodiscard]] int db_set_agent_info(uint32_t agent, const agent_info_t* ainfo);
// Sets the text field `key` (an error key: "error_msg", "ioa_error_msg", ...) of the agent's
// document to `str`; logs both at level 3 first. 0 also when no document matches; -1 without a
// client, for a null argument or a failed update (logged).
[[nodiscard]] int db_set_upgrade_error_msg(uint32_t agent, const char* key, const char* str);
// The integer field `key` of the agent's document into *state (a non-integer reads as 0). 0 also
// when there is no document or no such field: *state is then untouched. -1 without a client, for a
// null argument or a failed read (logged, reconnects). Reads the database, not the pending states.
[[nodiscard]] int db_get_upgrade_state(uint32_t agent, const char* key, int* state);
// The agent collection's document count from its metadata (deleted documents included), or -1
// without a client or when the count failed (logged).
[[nodiscard]] int get_agent_count(void);
// Every agent document with "deleted" 0 as records into *multi: one malloc'ed block owned by the
// caller (free), with room beyond its count. 0, or -1 with *multi null (a null `multi` is -1 too):
// a failed read hands over nothing (logged, reconnects).
[[nodiscard]] int get_all_agent(multi_agent_t** multi);

// ---- runtime agent table ----

// Attaches the table get_agent_status and is_agent_present read (the lifecycle, at start). 0, or
// the non-zero result of rdb_attach with nothing attached.
[[nodiscard]] int agent_table_attach(void);
// Detaches it (shutdown); nothing when it is not attached.
void agent_table_detach(void);
// Session state of the agent in the table, 0 when it is not there or the table is not attached.
int get_agent_status(uint32_t agentid);
// 1 found; 0 not found for a non-hello message; -2 not found for a hello; -1 table not attached
// ("g_rdb is not init.", level 2). A miss is logged at level 3.
[[nodiscard]] int is_agent_present(uint32_t agentid, UpdFlagMsgType flag_msg_type);

// Read access for the other persistence users (package records, system version, ...): the client
// (null while there is none; owned by the store, valid until the next reconnect) and the
// configured names ("" before init_mongodb; valid until the next init_mongodb or destroy_mongodb).
mongoc_client_t* db_client(void);
const char* db_name(void);
const char* db_tab_agent(void);
const char* db_tab_device(void);
const char* db_tab_peer_upgrade(void);

// ---- upgrade-state batch writer ----
// Changes are collected per agent and component (the latest value wins) and written in unordered
// bulk updates of at most 500 agents, at most every 2 s unless 500 changes piled up. The bulks run
// on a worker with a client of its own; an entry stays pending, and visible through
// db_overlay_pending_states, until the database acknowledged the bulk that wrote it, and a value
// recorded while its agent's bulk is in flight is written by a later bulk. A failed bulk keeps its
// entries and ends that submit; the next one comes from a back-off timer (1 s doubling to 30 s)
// and nothing is dropped. Callers never wait for a write. All functions: loop thread only.

// Records `state` for one component of `agent`; the latest value per component is written in the
// next batch, and UPGRADE_STATE_UNKNOWN (999) cancels a pending value.
void db_set_upgrade_state(upgrade_component_t component, uint32_t agent, int state);
// The same, one recorder per component: db_set_upgrade_state_4_agent_upgrade_state,
// _virus_upgrade_state, _patch_upgrade_state, _ioa_upgrade_state, _ioc_upgrade_state,
// _brand_upgrade_state and _app_upgrade_state.
#define X(ID, BIT, SETTLE, STATE, VER, SKEY, ...) void db_set_upgrade_state_4_##SKEY(uint32_t agent, int state);
UPGRADE_COMPONENT_MAP(X)
#undef X
// Blocks until everything pending is written: the bulk in flight is waited for, then every batch
// is tried once more (back-off or not), stopping at the first failure. What a failure leaves is
// logged at level 1 and stays pending (lost if the process ends). Shutdown (destroy_mongodb), tests.
void db_set_upgrade_state_flush(void);
// The service is stopping: from here the batch writer starts no bulk and arms no timer (a bulk in
// flight still lands); what is recorded waits for db_set_upgrade_state_flush, which writes it all
// side by side and ends this state. Shutdown calls it before recording the final states, so that
// they do not start a bulk of 500 on one client that the flush would then have to wait for.
void db_set_upgrade_state_stopping(void);
// Number of agents with states waiting for a bulk: pending, and not part of the bulk in flight
// unchanged (tests, benchmarks; the metrics take db_set_upgrade_state_stats).
size_t db_set_upgrade_state_pending(void);
// The persistence counters (database commands by name and outcome with their durations, the batch
// writer's backlog and refused submits) into *out; null is ignored.
void store_metrics(store_metrics_t* out);
// Puts the agent's pending (not yet acknowledged) states over the state fields of `info`, a record
// just read from the database, so it shows what the database will hold after the next batch.
void db_overlay_pending_states(uint32_t agent, agent_info_t* info);

// The writer's figures (metrics), a copy taken now.
typedef struct db_state_stats_t {
    size_t pending;           // agents with states not yet acknowledged by the database
    size_t in_flight;         // of those, agents in the bulk in flight with nothing newer
    uint64_t failed_submits;  // bulks that failed since start (every retry of an outage counts)
    uint64_t written;         // bulks the database acknowledged since start
    bool outage;              // the last bulk failed: writes wait for the back-off timer
} db_state_stats_t;
db_state_stats_t db_set_upgrade_state_stats(void);

// ---- off-loop agent reader (bulk passes) ----
// Reads the live agents as get_all_agent does (the collection's count first, then the documents
// with "deleted" 0, the same projection and record filling, the same log texts) on a worker with a
// client of its own, and hands the records to the loop in slices, so a pass over a large fleet never
// holds the loop for longer than one slice takes to judge.
//
// Contract:
// - `on_slice(recs, n, data)` runs on the loop once per slice of at most `slice` records, in the
//   order the cursor returned them; fewer (at least 32, or `slice` when smaller) while the
//   records of the slice before took the callback more than about 10 ms, so a slice keeps to its
//   share of a loop turn; `recs` is valid during the call only. Between two slices the
//   loop turns once (a zero-delay timer), so bus requests, timers and signals are handled between
//   slices. The records are as read: put db_overlay_pending_states over them (or read the agent
//   again) before judging stored states, and expect an agent's record to have changed since it was
//   read (a hello or report handled meanwhile).
// - `on_end(result, total, data)` runs on the loop exactly once, after the last slice: result 0
//   when every record was handed over, -1 when the read failed (no slice is handed over then: a
//   failed read is all or nothing, as for get_all_agent), 1 when cancelled; `total` counts the
//   records handed over. The pass is released after on_end returns.
// - db_agent_pass_cancel: no slice is handed over after it returns; on_end(1, ...) follows on a
//   later loop turn (a read still in flight is abandoned at its next document). Null is ignored;
//   not to be called after on_end ran.
// - Passes are independent (each has its own worker); destroy_mongodb abandons those still in
//   flight without their callbacks, so their owners cancel them first.
// Null when the store has no client or the worker could not start (nothing is called then).
// The pass is owned by the store: the caller holds the handle only to cancel, until on_end ran.
typedef struct db_agent_pass db_agent_pass;
// The two callbacks, as described above.
typedef void (*db_agent_slice_cb)(const agent_info_t* recs, size_t n, void* data);
typedef void (*db_agent_end_cb)(int result, size_t total, void* data);
[[nodiscard]] db_agent_pass* db_agent_pass_start(size_t slice, db_agent_slice_cb on_slice, db_agent_end_cb on_end,
                                                 void* data);
void db_agent_pass_cancel(db_agent_pass* pass);

// ---- brand versions by zone ----

// The brand entry found for a zone; the caller's record, filled by the look-ups below.
typedef struct brand_info_t {
    char zone_id[64];        // zone whose brand entry applies
    char brand_version[64];  // version of that entry
} brand_info_t;

// In all three `type` 1 asks for the brand version, 0 for the zone whose entry applies. Warnings
// are rate-limited per call site: the look-up runs for every agent whose brand is compared.

// The zone's own entry (do_get_brand_tgz_version, then binfo->zone_id is `zone_id`), else the
// ancestor walk (db_get_brand_version), whose 0 may mean nothing was found (`binfo` untouched:
// start from a zeroed one). -1 for a null argument or when both failed (logged).
[[nodiscard]] int do_get_zone_id_or_version(int type, const char* zone_id, brand_info_t* binfo);
// The zone's entry "<zone, lower case>_res" in the brand file "/data/download/product/edr/
// brand_res.json" (cached while its size and time stay the same; read under a non-blocking lock
// and created empty when missing). 0 with the version in binfo->brand_version for type 1 (binfo
// untouched for type 0); 1, not -1, when the file, the entry or its version is unusable.
[[nodiscard]] int do_get_brand_tgz_version(int type, const char* zone_id, brand_info_t* binfo);
// The zone's ancestors ("path" of its "server_zone" document, nearest first, "default" last) tried
// in the brand file; the first with an entry fills `binfo` (type 0: its zone id). 0 also when the
// zone has no document or no ancestor has an entry: `binfo` is then untouched. -1 without a
// client, for a null argument or a failed read (logged, reconnects).
[[nodiscard]] int db_get_brand_version(int type, const char* zone_id, brand_info_t* binfo);

// ---- package registration records ----
// One document per P2P server task in the registration collection ("peer_upgrade"): "task_id",
// "type" (int64), "version", "package_name", "md5", "path". Every operation returns -1 at once
// when the store has no client or no collection name. Only the readers reconnect after a failure.

// Stores the confirmed registration `pack_info` as a new document. 0, or -1 when not stored.
[[nodiscard]] int db_insert_p2p_register_info(const package_info_t& pack_info);
// Removes every document of the task (none is a success). 0 or -1.
[[nodiscard]] int db_delete_p2p_register_info(const std::string& task_id);
// Removes every document of the type and version. 0 or -1.
[[nodiscard]] int db_delete_p2p_register_info(uint32_t type, const std::string& version);
// Reads every document of `type`: its version is appended to version_set when new; a record
// (type 0, hash_type 1, task_id, package_path, package_md5; the version is the key of its group)
// goes into the group of its version in multi_packages_with_version under its path and into
// all_packages under its task id, the earlier record staying where a key repeats. A field a
// document lacks reads as empty. 0, or -1 after a failed read (the outputs keep what was added).
[[nodiscard]] int db_get_p2p_register_info(std::vector<std::string>& version_set,
                                           package_version_map_t& multi_packages_with_version,
                                           package_task_map_t& all_packages, uint32_t type);
// Appends the distinct versions registered for `type` to version_set. 0 or -1.
[[nodiscard]] int db_get_p2p_package_version(uint32_t type, std::vector<std::string>& version_set);

// ---- the manager's system version ----

// The machine id printed by "<g_mgr_dir>/bin/cascade/mgr_ctrl.sh --get_machineID", exactly as
// printed: at most `len` bytes into `device_id`, which holds len + 1. The installation directory
// is quoted for the shell, so any directory name runs that script and nothing else. 0, or -1
// when `device_id` is null or the command failed.
[[nodiscard]] int get_device_id(char* device_id, size_t len);
// Sets "system_version" of this manager's device document (the one whose "device_id" is the
// machine id) to the "manager" version of plat_version.conf. No such document: 0, nothing written.
// -1 (logged) when the id, the version or the update cannot be had. Never reconnects.
[[nodiscard]] int db_set_system_version(void);

// ---- domestic vulnerability marks ----

// For every fix of "patch_info_gch", the vulnerability records in state 64 of the agents whose
// host inventory matches one of the fix's operating-system variants move to state 1, supported,
// with the fix's restart requirement. No client: nothing. Never reconnects; outcomes are logged.
void update_gch_leak_info_table(void);
