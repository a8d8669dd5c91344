// Private to the scheduler; its test seams are called by tests only, never by another subsystem.
#pragma once

// Every container emptied and every setting back to its initial value (init_scheduler_config),
// the retry pause of load_agent_upgrade_conf back to 1 s.
void scheduler_reset_for_test(void);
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
