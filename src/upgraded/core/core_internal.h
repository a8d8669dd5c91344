// Private to the service core; its test seams are called by tests only, never by another subsystem.
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

// ---- P2P server supervision (upgrade_p2p_watch.cpp) ----

// The manager addresses current when this service last stopped the P2P server, or at start: what
// check_ip_changed compares the listen configuration with. Tests read and refresh it directly.
extern std::set<std::string> g_mgr_ips;
// Refreshes g_mgr_ips from the listen configuration (get_mgr_ips): the scheduler's start-up asks
// for it through its hooks.
void p2p_watch_read_mgr_ips(void);

// P2P supervision back to a fresh start: no process seen, no restart pending, no stored
// addresses, the process name back to "P2PServer".
void p2p_watch_reset_for_test(void);
// The process name that get_pid looks for and the stop signals, and so the binary's name in
// "@/../../../P2PServer/", so a test can supervise a process of its own without touching a real
// P2P server on the machine.
void p2p_watch_set_process_name_for_test(const char* name);
// The last seen P2P server process id, and whether a restart is pending.
int p2p_watch_progress_id_for_test(void);
bool p2p_watch_restart_pending_for_test(void);

// The metrics file's text as it would be written now.
std::string metrics_format(void);
// Writes `text` to `path` through "<path>.<pid>.tmp" and a rename: a reader sees the old file or
// the new one, never a part. The temporary name is removed first and never followed. 0 or -1
// (errno set), nothing left behind on failure.
int metrics_write_file(const char* path, const std::string& text);

// ---- service manager notifications (upgrade_notify_sd.cpp) ----
// Each does nothing when NOTIFY_SOCKET is unset or empty.

// "READY=1": the service answers on the bus. When the manager asked for a watchdog
// (WATCHDOG_USEC, and WATCHDOG_PID naming this process if set), also arms a repeating loop timer
// that sends "WATCHDOG=1" every half of that period.
void upgrade_notify_ready(void);
// "STOPPING=1", after closing the watchdog timer.
void upgrade_notify_stopping(void);
// The watchdog ping period in ms while its timer is armed, else 0.
uint64_t upgrade_notify_watchdog_ms_for_test(void);
