// Upgrade scheduler: settings and containers, waiting queue, dispatch, reactions to agent events
// and reports, bulk passes, debug dump. Module state is touched only from the event loop.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include "upgrade_metrics_types.h"
#include "upgrade_settings.h"
#include "upgrade_types.h"

typedef struct xmsg_t xmsg_t;

// ---- containers (ascending agent id) ----

// "wating" is kept: the name is part of the interface the rest of the service is written against.
typedef std::list<uint32_t> agent_wating_queue_t;

// A queued agent.
struct agent_status {
    uint32_t states;                           // update flag bits waited for (OR of requests)
    agent_wating_queue_t::iterator queue_pos;  // its node in s_waiting_list
};

// A running upgrade, owned by s_running_map: allocated with new (std::nothrow), released with
// delete by whoever removes the entry.
typedef struct cur_agent_t {
    uint32_t agent;
    time_t uptime;         // when told, or last progress report
    uint32_t update_flag;  // the flag sent
    // `uptime` on the loop clock (ms). The timeout measures from it, so a step of the wall clock
    // neither fails running upgrades nor keeps them; `uptime` stays for people (the dump).
    int64_t uptime_ms = 0;
} cur_agent_t;

// Frequency counters of one agent.
typedef struct update_ctx_t {
    uint32_t count;        // recent upgrades other than brand
    uint32_t brand_count;  // recent brand upgrades
    time_t last_uptime;    // last queued
    // `last_uptime` on the loop clock (ms): the 3630 s frequency window measures from it.
    int64_t last_uptime_ms = 0;
} update_ctx_t;

// The containers themselves are the agent ledger's (scheduler_internal.h): nothing outside the
// ledger changes them. The gray release white list belongs to the settings.
extern std::map<uint32_t, unsigned> s_agent_map;

// ---- settings (the eligibility rules read them through upgrade_settings()) ----

extern int s_auto_update;
extern int s_gray_update;
extern uint32_t s_conn_limits;
extern uint32_t s_conn_limits_for_docker;
extern const uint32_t s_conn_limits_max;  // 35
extern const uint32_t s_update_timeout;   // 3600 s
extern uint32_t s_conf_magic;
extern uint32_t notify_interval;  // ms, dispatch timer period
extern int s_send_times;
extern int s_mgr_updating;
extern uint32_t s_p2p_conn;

// ---- what the scheduler asks of the rest of the service ----

// Handed over by the core before init_col_list and taken back (null) at shutdown, so the scheduler
// reaches neither the core nor the agent protocol directly. Either member may be null.
typedef struct sched_hooks_t {
    // Tells the agent to upgrade the components of `update_flag` (notify_agent_update): 0 sent,
    // negative when it could not be. Missing: every notification counts as not sent.
    int (*notify)(uint32_t agent, uint32_t update_flag);
    // Refreshes the manager addresses the P2P supervision compares with (get_mgr_ips on g_mgr_ips),
    // called by init_col_list. Missing: nothing is read.
    void (*read_mgr_addresses)(void);
} sched_hooks_t;
void sched_set_hooks(const sched_hooks_t* hooks);

// ---- lifecycle and settings ----

// Every setting and scheduler variable above to its initial value (automatic update on, gray
// release off, 5 concurrent upgrades, 999999 in P2P mode, no configuration applied, dispatch every
// 15000 ms, 3 back-off steps, manager not updating, no P2P connections). Called by init_col_list
// at start and by the tests' reset.
void init_scheduler_config(void);
// Empties the containers and sets the initial settings (init_scheduler_config). Always 0.
int init_col_list(void);
void destroy_col_list(void);
void load_agent_upgrade_conf(void);
unsigned read_cfgc_attr(xmsg_t* obj, const char* name, unsigned def);
void insert_agent_gray_list(uint32_t agent);
void clear_agent_gray_list(void);
void clear_waiting_map(void);
void clear_running_map(void);

// ---- the agent ledger ----
// What the scheduler knows about one agent's upgrade: what it waits for and its place in the
// queue, its running upgrade, its frequency counters, and its component states not yet written.
// Component states change only through ledger_set (upgrade_settings.h); the operations below
// (queue, running set, counters) change the record and write the states that go with it.

// Reads the agent's document into `info` (zeroed first) with the states not yet written laid over
// it: what the database will hold once the batch is written. db_get_agent_info's result: negative
// when the read failed (then `info` is not to be judged); 0 also when there is no document (then
// agentid is empty and every other field zero but for states not yet written).
int ledger_read(uint32_t agent, agent_info_t* info);
// The same for a record the caller read itself (the bulk passes' get_all_agent): the agent's
// states not yet written are laid over `record`.
void ledger_view(uint32_t agent, agent_info_t* record);

// ---- localised texts for the console ----

// UTF-8 text of `key` in the service's language, else `def` (else "").
std::string oste_i18n_get_utf8_2(const char* key, const char* def);
void set_upd_err_msg(uint32_t agent, const char* key, const char* msg);

// ---- entry points of agent events and reports ----

// "seesion" is kept: the name is part of the interface the rest of the service is written against.
void agent_seesion_event(const agent_event_t* event);
void agent_update_status(resp_update_t* report);

// ---- waiting queue and frequency control ----
// The queue is the scheduler's interface to everything that wants an agent upgraded (events,
// reports, the bulk passes). Every accepted or removed request is mirrored into the components'
// upgrade states through the batch writer.

// Queues `flag` for the agent (merged with what it already waits for). False when the agent is
// running, or upgrades too often (the console's error text is stored once). A frequent agent may
// still get its brand package. Ordinary requests go to the front, a brand-only request of a new
// agent to the back; WAITING is written for the bits of this request.
bool insert_waiting_map(uint32_t agent, uint32_t flag);
// Takes the agent out of the queue, writing NULL for the bits it waited for. False when not queued.
bool erase_waiting_map(uint32_t agent);
bool is_waiting_map_contain(uint32_t agent);
// More than 10 recent upgrades (brand upgrades for a request that is empty or brand only).
bool is_update_frequent(uint32_t agent, uint32_t flag);
// The request has the brand bit and the brand counter still allows it.
bool is_update_brand(uint32_t agent, uint32_t flag);
// Counts a queueing; ordinary ones count only within 3630 s (loop clock) of the previous one.
void increase_update_count(uint32_t agent, uint32_t flag);
void decrease_update_count(uint32_t agent);
void clear_update_brand_count(uint32_t agent);
// Forgets every counter (every 12 hours).
void clear_update_count(void);
// Stores `msg` as the agent's "error_msg" unless the document already has one.
void set_upd_frequent_err_msg(uint32_t agent, const char* msg);

// ---- dispatch and the running set ----

// One dispatch pass: notifies queued agents from the front while the limits allow (6 at most),
// enters them as running, and sets notify_interval for the next pass.
void transfer_w2r(void);
// The dispatch timer's work: asks the P2P server for its connection count (the loop goes on
// serving meanwhile), keeps it in s_p2p_conn (the previous count stays when none came), then runs
// transfer_w2r; `done` afterwards, on the loop.
void transfer_w2r_after_count(void (*done)(void));
// Enters the agent as running with `flag` and writes ING for its bits. False when it already runs
// or the record cannot be allocated.
bool insert_running_map(uint32_t agent, uint32_t flag);
// A progress report: the running upgrade's clock starts again.
void update_running_time(uint32_t agent);
bool is_running_map_contain(uint32_t agent);
// Ends the agent's running upgrade, settling each component it covered against `info` (the
// versions to judge by, not null): ED when current, else FAILED for a frequent agent and NULL
// otherwise. False when it was not running.
bool erase_running_map(uint32_t agent, agent_info_t* info);
// Settles every upgrade running for more than 3600 s (loop clock): ED or FAILED per component,
// with the localised "UPD_TIMEOUT" text under the component's error key.
void agent_update_timeout(void);

// ---- bulk passes and the manager update cycle ----
// Each walk reads every live agent off the loop (the store's agent reader) and judges the records
// on the loop in slices, with the loop turning between two slices; the stored states are judged as
// the ledger shows them (ledger_view), so a value queued a moment ago counts as stored. The calls
// below return at once: one walk is in flight at a time, a walk asked for meanwhile starts when
// those asked for before it have ended (a request for the walk already last in line joins it),
// and the steps that follow a walk run when it ends. An agent read or changed by a handler while
// the walk is in flight (a hello, a report, an event, dispatch) is skipped by that walk: it was
// judged on its fresh record there. A list that cannot be read: "fail to get all agent." (level
// 2), and the walk judges nothing.

// At start: each component behind gets NULL unless stored so, each current one ED. Components
// the queue or the running set holds are left to them.
void reset_upgrade_state(void);
// An idle agent (neither waiting nor running): a stale ED of a component now behind becomes NULL
// (IOA: also a missing state), a current component ED; FAILED and WAITING of a component still
// behind stay. Synchronous.
void check_upgrade_state(uint32_t agent, agent_info_t* record);
// Queues every agent whose update flag is not empty and repairs the idle ones. Nothing while the
// manager is updating (checked when the walk starts).
void load_agent_waiting_list(void);
// The same, then `then` (null: nothing) once the walk has ended or was skipped.
void load_agent_waiting_list_then(void (*then)(void));
// Queues the brand package for every online agent from 3.2.5 on whose brand differs. Nothing
// while the manager is updating.
void load_agent_update_brand_list(void);
// The manager itself is being updated: a full load or brand walk in flight ends at its next
// slice, the queue is emptied (queued components NULL), the package set dropped, and nothing is
// queued until manager_update_done.
void manager_updating(void);
// The manager update ended (or the service starts): catalogue, P2P settings and package set
// reloaded at once; every agent behind queued by a full load, after which the manager's version
// and the vulnerability marks are stored.
void manager_update_done(void);

// ---- debug dump and the operator's view of one agent ----

// Writes the scheduler's state for people to `dumpfile` (open, writable) and flushes it; the
// stream is neither opened nor closed here.
void dump_debug(FILE* dumpfile);

// ---- counters ----

// The scheduler's counters into *out (owned by the caller; null is ignored): agents queued per
// component and in all, upgrades running, reports by status, settled components by outcome,
// frequency refusals and the rollout brake's state.
void scheduler_metrics(scheduler_metrics_t* out);

// ---- the rollout brake ----
// Off unless configured ("brake_fail_percent" of agent_upgrade.conf). Per component it keeps the
// outcomes of the last `window` settled upgrades (successes, errors and timeouts; a postponed
// upgrade or an undelivered notification does not count); once the window is full and the failed
// share reaches `percent`, the component is held: dispatch releases nobody for it until
// brake_resume or a manager update.

// Sets the limit (percent 0: off, above 100: 100) and the window (0: 50, at most 10000). A change
// starts every window empty; turning the brake off releases every held component.
void brake_configure(uint32_t percent, uint32_t window);
// Where upgrades settle: one outcome for each component bit of `components`. Counts it for the
// metrics and, while the brake is on, judges it; the first trip of a component logs one error line
// with the figures.
void brake_record(uint32_t components, settle_outcome_t outcome);
// Where dispatch picks the next agent: the first queued agent that waits for a component not held,
// its id in *agent and what it now waits for in *states (the caller dequeues it). Its held
// components are dropped from its queue entry and written as not upgrading (NULL). False when
// every queued agent waits only for held components (they stay queued, in order). With nothing
// held: the front of the queue.
bool brake_take_front(uint32_t* agent, uint32_t* states);
// Releases a held component by its name ("agent", "virus", "patch", "ioa", "ioc", "brand", "app")
// and starts its window empty. 0 released, 1 it was not held, -1 no such component.
int brake_resume(const char* component);
// Every component released and every window emptied (a manager update brings new packages).
void brake_release_all(void);
bool brake_is_held(upgrade_component_t component);
// The brake's state for people into `buf` (always terminated): "off", or "on P% of W; held: none"
// or "...; held: virus 16/50, ..." (failures / settled in the window). Returns the length.
size_t brake_describe(char* buf, size_t size);
// Whether a window of `window` outcomes holding `settled` of them, `failures` failed, trips a limit
// of `percent`: only a full window does.
bool brake_trips_at(uint32_t percent, uint32_t settled, uint32_t failures, uint32_t window);

// The scheduler's view of one agent as one JSON object in `json` (NUL-terminated, at most len - 1
// characters; the caller owns the buffer): {"agent":ID} plus, when it waits, "waiting" (the flag
// waited for) and "position" (1 is dispatched next); when it runs, "running" (the flag sent) and
// "since" (seconds since 1970: told, or last progress); when it has frequency counters, "count",
// "brand_count" and "queued" (its last queueing, seconds since 1970). Returns the length, or -1
// when it does not fit (about 100 characters at most for a real agent).
int sched_describe_agent(uint32_t agent, char* json, size_t len);
