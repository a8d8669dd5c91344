// Private to the scheduler; its test seams are called by tests only, never by another subsystem.
#pragma once

// Every container emptied and every setting back to its initial value (init_scheduler_config),
// the retry pause of load_agent_upgrade_conf back to 1 s.
void scheduler_reset_for_test(void);
// Pause between failed attempts to open agent_upgrade.conf, in ms (negative: the production 1 s).
void load_conf_set_retry_delay_for_test(int ms);
