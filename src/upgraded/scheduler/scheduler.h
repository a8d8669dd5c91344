// Upgrade scheduler: settings and containers, waiting queue, dispatch, reactions to agent events
// and reports, bulk passes, debug dump. Everything here is called from the event loop only: its
// state is not locked.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include "upgrade_metrics_types.h"
#include "upgrade_settings.h"
#include "upgrade_types.h"

// The configuration client's object (cfgc.h); only read_cfgc_attr takes one.
typedef struct xmsg_t xmsg_t;

// The queue, the running set, the frequency counters, the gray release white list and the settings
// are the scheduler's own (scheduler_internal.h). Other subsystems read what they need through the
// functions below and upgrade_settings() (upgrade_settings.h: automatic update, gray release,
// whether the manager is being updated).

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
// Copies `*hooks` (the caller's struct need not outlive the call; the functions must stay valid
// until the next call). Null: no hooks, so notifications count as not sent.
void sched_set_hooks(const sched_hooks_t* hooks);

// ---- lifecycle and settings ----

// Start-up, after the database and before the bus: the gray list, the queue and the running set
// emptied without writing states (nothing can be running yet), the P2P work lists emptied with
// both list flags 0 (init_p2p_work_lists), every setting at its initial value (automatic update
// on, gray release off, 5 concurrent upgrades, no configuration applied, dispatch every 15000 ms),
// then the manager's addresses read through the hook. The frequency counters are kept. Always 0.
int init_col_list(void);
// Shutdown: the walk in flight and those waiting are dropped, every running upgrade is written
// FAILED for the components it covered and every queued one NULL, the gray list emptied.
void destroy_col_list(void);
// Reads agent_upgrade.conf through the configuration client (three attempts one second apart,
// blocking the loop meanwhile) and applies it only when its "magic" differs from the last applied:
// the five settings, the rollout brake, the gray list (reloaded when gray release is on with
// setting bit 2); the queue is emptied (NULL written) when automatic update goes off or gray
// release is read. A file that cannot be opened or lacks "/common": logged (level 2), every
// setting as it was.
void load_agent_upgrade_conf(void);
// Attribute `name` of `obj` as a base-10 number (strtol, so "-5" wraps and text reads as 0);
// `def` when `obj` or `name` is null or the attribute is absent.
[[nodiscard]] unsigned read_cfgc_attr(xmsg_t* obj, const char* name, unsigned def);
// Allows the agent while gray release is on (logged at level 4); once only.
void insert_agent_gray_list(uint32_t agent);
// Nobody allowed while gray release is on.
void clear_agent_gray_list(void);
// Empties the queue, writing NULL for every component each agent waited for (ascending agent id).
void clear_waiting_map(void);
// Ends every running upgrade, writing FAILED for every component of its flag (ascending agent id)
// and releasing its record.
void clear_running_map(void);

// Period of the dispatch timer in ms as the last dispatch pass set it (notify_interval): 15000,
// or a multiple while P2P dispatch backs off. The core reads it when it arms the timer again.
[[nodiscard]] uint32_t sched_notify_interval(void);

// ---- the agent ledger ----
// What the scheduler knows about one agent's upgrade: what it waits for and its place in the
// queue, its running upgrade, its frequency counters, and its component states not yet written.
// Component states change only through ledger_set (upgrade_settings.h); the operations below
// (queue, running set, counters) change the record and write the states that go with it.

// Reads the agent's document into `info` (zeroed first) with the states not yet written laid over
// it: what the database will hold once the batch is written. db_get_agent_info's result: negative
// when the read failed (then `info` is not to be judged); 0 also when there is no document (then
// agentid is empty and every other field zero but for states not yet written).
[[nodiscard]] int ledger_read(uint32_t agent, agent_info_t* info);
// The same for a record the caller read itself (the bulk passes' get_all_agent): the agent's
// states not yet written are laid over `record` (the caller's, not null). Never fails.
void ledger_view(uint32_t agent, agent_info_t* record);

// ---- localised texts for the console ----

// UTF-8 text of `key` in the service's language, else `def` (else ""): a copy, the caller's.
[[nodiscard]] std::string oste_i18n_get_utf8_2(const char* key, const char* def);
// Stores `msg` under `key` ("error_msg", "ioa_error_msg", ...) of the agent's document at once (not
// through the batch); an empty text clears the console's error. A null argument or a failed write
// is logged (levels 1 and 2) and nothing else happens.
void set_upd_err_msg(uint32_t agent, const char* key, const char* msg);

// ---- entry points of agent events and reports ----

// "seesion" is kept: the name is part of the interface the rest of the service is written against.
// An agent's session event, from the core's bus callback (`event` is the caller's, read during the
// call; null or another type is ignored). Offline: its queue entry goes (NULL written for what it
// waited for); a running upgrade is left to its report or the timeout. Online: its record is read
// through the ledger, what is behind is queued (insert_waiting_map), a component queued earlier
// and current now leaves the queue (ED), and the stored states are brought in line with the
// versions it runs (behind and stored done or never stored: NULL; current where the manager
// offers the component: ED). A record that cannot be read: logged (level 2) and nothing more
// (read again after queueing: the states are left as queued).
void agent_seesion_event(const agent_event_t* event);
// One report of an agent, from the agent protocol (`report` is the caller's and is not changed;
// null is ignored). Counted by status, then: UPD restarts the running upgrade's clock. DELAY and
// FAIL end the running upgrade against the stored versions (DELAY does not count towards frequency
// control and stops there; FAIL queues what is behind and stores the "SEND_UPGRADE_TIMEOUT" text).
// ERROR, SUCCESS and HELLO store the reported versions, end the running upgrade against them and
// queue what is still behind; ERROR then stores its error text, SUCCESS resets the brand counter
// unless the brand is still behind, HELLO brings the stored states in line as an online event does
// (done only where the platform takes the component). A report without agent or virus version, a
// record that cannot be read, or a hello of an agent without a document: logged (level 2), and
// nothing after that point happens (a running upgrade stays for the timeout).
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
// The agent is queued.
[[nodiscard]] bool is_waiting_map_contain(uint32_t agent);
// More than 10 recent upgrades (brand upgrades for a request that is empty or brand only).
[[nodiscard]] bool is_update_frequent(uint32_t agent, uint32_t flag);
// The request has the brand bit and the brand counter still allows it.
[[nodiscard]] bool is_update_brand(uint32_t agent, uint32_t flag);
// Counts a queueing; ordinary ones count only within 3630 s (loop clock) of the previous one.
void increase_update_count(uint32_t agent, uint32_t flag);
// A postponed upgrade does not count: one ordinary upgrade less (never below 0; no counters: nothing).
void decrease_update_count(uint32_t agent);
// The brand package arrived: its counter back to 0 (logged at level 3; no counters: nothing).
void clear_update_brand_count(uint32_t agent);
// Forgets every counter (every 12 hours).
void clear_update_count(void);
// Stores `msg` (null: "") as the agent's "error_msg" unless the document already has one. A
// document that cannot be read: logged (level 2), nothing stored.
void set_upd_frequent_err_msg(uint32_t agent, const char* msg);

// ---- dispatch and the running set ----

// One dispatch pass: notifies queued agents from the front (past those waiting only for components
// the rollout brake holds) while the limits allow (6 at most; in P2P mode none before publication
// is complete), enters them as running, and sets the period of the next pass
// (sched_notify_interval). An agent whose notification could not be sent leaves the queue with
// NULL written for what it waited for; it is not queued again here.
void transfer_w2r(void);
// The dispatch timer's work: asks the P2P server for its connection count (the loop goes on
// serving meanwhile), keeps it for the P2P limit (the previous count stays when none came), then
// runs transfer_w2r; `done` (null: nothing) afterwards, on the loop. Returns at once.
void transfer_w2r_after_count(void (*done)(void));
// Enters the agent as running with `flag` and writes ING for its bits. The record is the ledger's.
// False, with nothing written, when it already runs or the record cannot be allocated.
[[nodiscard]] bool insert_running_map(uint32_t agent, uint32_t flag);
// A progress report: the running upgrade's clock starts again (not running: nothing).
void update_running_time(uint32_t agent);
// The agent has a running upgrade.
[[nodiscard]] bool is_running_map_contain(uint32_t agent);
// Ends the agent's running upgrade, settling each component it covered against `info` (the
// versions to judge by, not null): ED when current, else FAILED for a frequent agent and NULL
// otherwise. False when it was not running.
bool erase_running_map(uint32_t agent, agent_info_t* info);
// Settles every upgrade running for more than 3600 s (loop clock) against the stored versions: ED or
// FAILED per component, with the localised "UPD_TIMEOUT" text under the component's error key; an
// agent whose record cannot be read gets FAILED for every component it covered, without text.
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
// behind stay. Synchronous. `record` is the caller's (null: nothing); the patch rule may set its
// patch state.
void check_upgrade_state(uint32_t agent, agent_info_t* record);
// Queues every agent whose update flag is not empty and repairs the idle ones. Nothing while the
// manager is updating (checked when the walk starts).
void load_agent_waiting_list(void);
// The same, then `then` (null: nothing) once the walk has ended or was skipped.
void load_agent_waiting_list_then(void (*then)(void));
// Queues the brand package for every online agent from 3.2.5 on whose brand differs. Nothing
// while the manager is updating.
void load_agent_update_brand_list(void);
// The manager itself is being updated: a full load or brand walk in flight is cancelled (its
// follow-up steps still run), the queue is emptied (queued components NULL), the package set
// dropped, and nothing is queued until manager_update_done. Running upgrades are left to finish or
// time out.
void manager_updating(void);
// The manager update ended (or the service starts): catalogue, P2P settings and package set
// reloaded at once, the dispatch back-off and the rollout brake start afresh; every agent behind is
// queued by a full load, after which the manager's version (a failure is logged at level 2) and the
// vulnerability marks are stored.
void manager_update_done(void);

// ---- debug dump and the operator's view of one agent ----

// Writes the scheduler's state for people to `dumpfile` (open, writable; null: nothing) and
// flushes it; the stream is neither opened nor closed here. Write errors are not reported.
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
[[nodiscard]] bool brake_take_front(uint32_t* agent, uint32_t* states);
// Releases a held component by its name ("agent", "virus", "patch", "ioa", "ioc", "brand", "app")
// and starts its window empty. 0 released, 1 it was not held, -1 no such component.
[[nodiscard]] int brake_resume(const char* component);
// Every component released and every window emptied (a manager update brings new packages).
void brake_release_all(void);
// Dispatch releases nobody for this component now.
[[nodiscard]] bool brake_is_held(upgrade_component_t component);
// The brake's state for people into `buf` (always terminated): "off", or "on P% of W; held: none"
// or "...; held: virus 16/50, ..." (failures / settled in the window). Returns the length.
size_t brake_describe(char* buf, size_t size);
// Whether a window of `window` outcomes holding `settled` of them, `failures` failed, trips a limit
// of `percent`: only a full window does.
[[nodiscard]] bool brake_trips_at(uint32_t percent, uint32_t settled, uint32_t failures, uint32_t window);

// The scheduler's view of one agent as one JSON object in `json` (NUL-terminated, at most len - 1
// characters; the caller owns the buffer): {"agent":ID} plus, when it waits, "waiting" (the flag
// waited for) and "position" (1 is dispatched next); when it runs, "running" (the flag sent) and
// "since" (seconds since 1970: told, or last progress); when it has frequency counters, "count",
// "brand_count" and "queued" (its last queueing, seconds since 1970). Returns the length, or -1
// when it does not fit (about 100 characters at most for a real agent).
[[nodiscard]] int sched_describe_agent(uint32_t agent, char* json, size_t len);
