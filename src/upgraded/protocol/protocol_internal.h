// Private to the agent protocol; its test seams are called by tests only, never by another subsystem.
#pragma once

typedef struct cl_timerplus cl_timerplus;

// The rule-update watch: messages counted, the count at the watchdog's previous run, the running
// watchdog (null when no rule update is watched).
extern int s_updruleC;
extern int s_chkupdruleC;
extern cl_timerplus* s_chkupdruleT;

// Closes a running watchdog and zeroes both counts.
void control_reset_for_test(void);
