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

// ---- the intake queue (upgrade_intake.cpp) ----
// Once started, agent frames (command 0) and session events wait in one FIFO and are handled from
// the loop a slice per turn, in arrival order, with the replies and log lines they had when
// handled in the bus callback; control commands are still answered in the callback, ahead of them.
// Not started (tests that call the callbacks directly), each is handled at once.

// Starts queueing (needs the loop: after timer_init). Nothing when started already.
void intake_start(void);
// Drops every entry still queued, unanswered, like the frames still unread in the socket (their
// requesters' time limits settle them), logs how many, and releases the queue's loop handle (on
// the loop's next turn). Frames are handled at once again afterwards. Returns the number dropped.
size_t intake_stop(void);
// The bus connection was lost: the entries queued came on it and are handled all the same, but
// their replies are not sent (a new connection could carry a new request with the same id).
void intake_link_lost(void);

struct intake_metrics_t {
    size_t queued;     // entries waiting
    size_t bytes;      // their bodies' bytes
    uint64_t made_room;  // entries handled in the bus callback because the queue was at its bound
};
intake_metrics_t intake_metrics(void);
// The bound: entries and bytes queued (0: the production values, 50,000 entries and 32 MiB).
void intake_set_bound_for_test(size_t frames, size_t bytes);
// While held, the loop's slices handle nothing and entries stay queued (the bound still applies).
void intake_hold_for_test(bool hold);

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
