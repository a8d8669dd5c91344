// Private to the scheduler; its test seams are called by tests only, never by another subsystem.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>

#include "scheduler/scheduler.h"

// ---- the ledger's containers (ascending agent id) ----

// "wating" is kept: the scheduler's units and their tests know the type by this name.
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

// ---- settings and scheduler variables (upgrade_col.cpp) ----
// Set to their initial values by init_scheduler_config; the administrator's settings replaced as a
// whole by load_agent_upgrade_conf when its magic changes. Other subsystems read them through
// upgrade_settings() and sched_notify_interval().

// Gray release white list: the only agents eligible while gray release is on (value always 0).
extern std::map<uint32_t, unsigned> s_agent_map;
extern int s_auto_update;                  // 1: automatic update on (initially 1)
extern int s_gray_update;                  // 1: gray release on, only s_agent_map is eligible (0)
extern uint32_t s_conn_limits;             // concurrent upgrades allowed, 0: no limit of its own (5)
extern uint32_t s_conn_limits_for_docker;  // further ceiling in P2P mode (999999)
extern uint32_t s_conf_magic;              // magic of the configuration last applied (0: none)
extern uint32_t notify_interval;           // ms until the next dispatch pass (15000)
extern int s_send_times;                   // back-off steps left to P2P dispatch (3)
extern int s_mgr_updating;                 // 1 while the manager itself is being updated (0)
extern uint32_t s_p2p_conn;                // P2P client connections at the last count (0)
// Hard ceiling on concurrent upgrades without P2P distribution.
inline constexpr uint32_t s_conn_limits_max = 35;
// Seconds after which a running upgrade is settled as timed out, whatever the configuration says.
inline constexpr uint32_t s_update_timeout = 3600;

// Every setting and scheduler variable above to its initial value, the gray list left alone.
// Called by init_col_list at start and by the tests' reset.
void init_scheduler_config(void);

// ---- the agent ledger's record, read-only (upgrade_ledger.cpp changes it) ----

extern const std::map<uint32_t, agent_status>& s_waiting_map;  // queued agents
extern const agent_wating_queue_t& s_waiting_list;             // their dispatch order: front first
extern const std::map<uint32_t, cur_agent_t*>& s_running_map;  // running upgrades (owned records)
extern const std::map<uint32_t, update_ctx_t>& s_update_map;   // frequency counters

// Components whose state the queue or a running upgrade holds now (0: neither).
uint32_t ledger_held(uint32_t agent);

// Dispatch's view of the queue: the front agent and what it waits for, false when empty. The list
// and the map change together, so the front always has its entry.
bool ledger_queue_front(uint32_t* agent, uint32_t* states);
// The same past the agents that wait only for components of `held` (they keep their place): the
// first queued agent that waits for something else. The components of `held` it waited for are
// dropped from its entry, written NULL (LEDGER_HELD) and stored in *dropped; its place stays, so
// ledger_dequeue follows as for the front. With `held` 0: ledger_queue_front.
bool ledger_queue_first_unheld(uint32_t held, uint32_t* agent, uint32_t* states, uint32_t* dropped);
bool ledger_queue_empty(void);
// Dispatch took the agent: out of the queue, no state written (the notification's outcome writes).
void ledger_dequeue(uint32_t agent);
// Components `bits` of a queued agent no longer wait: out of its entry, the agent out of the queue
// when nothing is left, no state written (the caller settles them).
void ledger_unqueue(uint32_t agent, uint32_t bits);

// A report or an online event from an agent that is queued, not running: its notification was
// taken for lost (no answer in time) while the agent went on with the upgrade, or it got the
// component elsewhere. Each queued component `info` shows current leaves the queue and is settled
// ED, as a running upgrade's would be; the brand and the components still behind wait on.
void settle_queued_current(uint32_t agent, agent_info_t* info);

// The flag of the agent's running upgrade; false when it is not running.
bool ledger_running_flag(uint32_t agent, uint32_t* flag);
// The running upgrade ends: its record is released, no state written (the caller settled them).
void ledger_leave_running(uint32_t agent);
// Forgets the queue and the running set without writing states (nothing can be running at start).
void ledger_drop_all(void);

// Dispatch's notification through the hook the core handed over; -1 without one.
int sched_notify(uint32_t agent, uint32_t update_flag);

// What changed while a bulk pass is in flight. Between ledger_track_start and ledger_track_stop
// every agent whose record the scheduler reads through the ledger (a handler about to judge it, a
// report about to store its versions) or whose state it changes is remembered, except while
// paused (the pass judging a slice of its own). The pass's copy of such an agent is stale.
void ledger_track_start(void);
void ledger_track_stop(void);
void ledger_track_pause(bool paused);
bool ledger_track_touched(uint32_t agent);

// ---- bulk passes (upgrade_bulk.cpp) ----

// Cancels the pass in flight (no slice is judged after this) and forgets the passes waiting to
// start, their follow-up steps included. Shutdown, through destroy_col_list.
void bulk_passes_stop(void);

// ---- test seams ----

// Every change of a component state, with its cause (tests).
typedef void (*ledger_observer_t)(uint32_t agent, uint32_t mask, int state, ledger_cause_t why);
void ledger_observe_for_test(ledger_observer_t observer);
// Queue, running set, counters and observer forgotten without writing states.
void ledger_reset_for_test(void);
// Puts the agent at the back of the queue waiting for `states`, without writing states.
void ledger_queue_for_test(uint32_t agent, uint32_t states);
// Enters the agent as running with `flag` since `uptime` (loop clock 0), without writing states.
void ledger_run_for_test(uint32_t agent, uint32_t flag, time_t uptime);
// Sets the agent's frequency counters.
void ledger_counters_for_test(uint32_t agent, const update_ctx_t& ctx);


// Every container emptied and every setting back to its initial value (init_scheduler_config),
// the retry pause of load_agent_upgrade_conf back to 1 s.
void scheduler_reset_for_test(void);
// True while a bulk pass is in flight or waiting to start.
bool bulk_pass_busy(void);
// No pass in flight or waiting (one still in the store is cancelled and forgotten), no hook, the
// production slice size.
void bulk_reset_for_test(void);
// Records handed to the loop per slice (0: the production size).
void bulk_set_slice_for_test(size_t records);
// Called on the loop after each slice has been judged (null: none).
void bulk_on_slice_for_test(void (*hook)(void));
// Pause between failed attempts to open agent_upgrade.conf, in ms (negative: the production 1 s).
void load_conf_set_retry_delay_for_test(int ms);

// ---- counting hooks of the scheduler's units ----

// A report reached agent_update_status: counted by status and remembered as the report in hand
// (the brake judges the settling it causes by it).
void sched_count_report(int status);
int sched_report_in_hand(void);
// A request refused because the agent upgrades too often.
void sched_count_frequency_refusal(void);
// The brake's part of scheduler_metrics (settled outcomes included).
struct scheduler_metrics_t;
void brake_metrics(scheduler_metrics_t* out);

// Counters and the brake back to a fresh start (brake off).
void sched_counters_reset_for_test(void);
void brake_reset_for_test(void);
