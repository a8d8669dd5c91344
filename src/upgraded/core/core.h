// Service core: start-up and shutdown, the event loop and its timers, bus request intake, P2P
// server supervision and the metrics file. Everything runs on the service thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "lum_ipc.h"

typedef struct cl_timer cl_timer;

// The whole service: arguments, start-up, initial jobs, loop, shutdown. Returns the exit value:
// 0 after a normal stop and after --help, 2 for a bad command line (the usage on stderr), -1 after
// a failed start-up step (logged as a pair of warnings; the process status is then 255).
[[nodiscard]] int upgraded_main(int argc, char** argv);
// The handler of SIGTERM, SIGQUIT and SIGINT: ends the loop after the turn in progress. Touches
// nothing else; both arguments are ignored.
void term_signal(int signo, void* data);
// The bus request the protocol is handed (protocol_set_bus_request): a request of `cmd` with `len`
// bytes of `buf` to `to` through the service's bus handle, whose reply (or failure) reaches `cb`
// with `userdata` within `timeout_s`. 0 when it went out; a LUM_ERR_ code when it could not be sent
// (LUM_ERR_FAIL while there is no handle), and `cb` is then never called. `buf` stays the caller's.
[[nodiscard]] int core_bus_request(const lum_addr_st* to, uint32_t cmd, const void* buf, uint32_t len,
                                   lum_ipc_reply_cb cb, void* userdata, int timeout_s);
// Sends the protobuf library's messages to the service log, each call site of the library limited
// to one line per 5000 ms (resets the limits).
void upgrade_pb_log_init(void);

// ---- intake ----

// The bus request callback. Command 0 is a framed agent message: checked (module_frame_check),
// answered by the protocol and framed back; a refused frame gets an empty reply, a message the
// protocol will not answer gets none. Once the core's intake queue runs, agent messages are copied
// and handled from the loop in arrival order (the same checks, replies and log lines). Any other
// command is a control command (recv_ipc_msg), answered in the callback, refused without a reply
// when it comes from the agent location. Refusals are logged.
void recv_request_msg(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t reqid, uint32_t cmd, const void* msg,
                      uint32_t size, void* userdata);
// The one-way message callback: an agent session event (LUM_CMD_AGENT_EVENT, an agent_event_t)
// goes to the scheduler (agent_seesion_event), through the intake queue with the agent messages
// once it runs. Other commands, a body shorter than the event and any event from the agent
// location are dropped in the callback, logged.
void agent_event_msg(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t cmd, const void* msg, uint32_t size,
                     void* userdata);
// Runs one control command (CTRL_CMD_*), its reply cut to 127 bytes. Returns the reply length with
// a malloc'ed reply of that many bytes, no terminator, in *resp_buf (owner: the caller, free); 0 for
// an empty reply and negative for none, *resp_buf untouched in both. An unknown command or a failed
// allocation: -1, logged.
[[nodiscard]] int recv_ipc_msg(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t cmd, uint32_t reqid,
                               const void* msg, uint32_t size, uint32_t agentid, char** resp_buf);

// ---- timers ----
// One-shot callbacks with the periods of upgraded.cpp, each arming its own next run; the argument
// is ignored (the initial jobs call them with null). Their work logs its own failures: a run never
// fails, and the timer is armed again regardless.

// The P2P server's restart check (every 60 s, upgrade_p2p_watch.cpp): a new server process id
// reloads the package set; a reconciliation the consistency check asked for runs once no deletion
// is pending. Nothing is reloaded while the manager updates.
void timer_check_p2pServer(cl_timer* timer);
// Every 3 s: status polling, then registrations (p2p_register_tick); armed again once its last
// reply is handled.
void timer_p2p_register(cl_timer* timer);
// Every 30 min: the administrator's settings, the waiting list, then the network settings and the
// refused addresses (send_not_disp_agent); armed again once the walk and its request are done.
void timer_agent_conf(cl_timer* timer);
// Every notify_interval ms, read when arming: the P2P connection count, then one dispatch pass
// (transfer_w2r_after_count); armed again after the pass.
void timer_agent_transfer(cl_timer* timer);
// Every 60 s: running upgrades older than an hour are settled (agent_update_timeout).
void timer_agent_timeout(cl_timer* timer);
// Every 12 h: the frequency counters are reset (clear_update_count).
void timer_agent_clear(cl_timer* timer);
// Every second, with no work: the loop has a timer due at least once per second.
void timer_per_second(cl_timer* timer);
// Every 15 s: one deletion request for the delete list (delete_packages_info); armed again once
// its reply is handled.
void timer_p2p_delete(cl_timer* timer);
// Every hour: a reconciliation, only when the last one was abandoned (g_complete_load 0) and the
// manager is not updating; armed again at once.
void timer_reload_packages(cl_timer* timer);
// Every 15 s: the manager address check (check_ip_changed).
void timer_mgr_ip_check(cl_timer* timer);
// Every 2 h: the confirmed registrations against the server's task list (check_all_p2p_data);
// armed again once its replies are handled.
void timer_check_p2p_data_consistency(cl_timer* timer);

// ---- metrics ----

// Reads "[metrics] file" of "@/../config/upgrade.ini"; when set, writes the service's counters
// there in the Prometheus text format now and every 10 s (timer_write_metrics), and starts
// measuring how long the loop stays busy. Unset: nothing, ever. A path that cannot be resolved
// switches metrics off, logged at level 2.
void metrics_start(void);
// Stops measuring the loop (its handles close on the loop's next turn) and writing.
void metrics_stop(void);
// Writes the metrics file and arms its next run (10 s); once metrics_stop ran (or metrics are
// off), does nothing and is not armed again. A failed write is logged once until a write succeeds
// again, and retried on the next run.
void timer_write_metrics(cl_timer* timer);
// The metrics path of the upgrade.ini at `ini_path` ("[metrics] file": "@" is the executable's
// directory, a relative path is taken from "@/../") into `out`; "" when unset or the file is
// missing. 0, or -1 when the path does not fit (`out` then ""; also for a null or empty `out`).
// The service and upgradectl read it the same way.
[[nodiscard]] int metrics_file_setting(const char* ini_path, char* out, size_t size);

// ---- P2P server supervision ----

// Process id of this installation's P2P server: the lowest-numbered live process whose name is
// exactly "P2PServer" (its command name, or the last part of its first argument) and whose
// executable is "@/../../../P2PServer/P2PServer"; 0 when there is none. A command line that merely
// mentions the name (an editor, a tail on its log) and another installation's server do not count.
int get_pid(void);
// Replaces the contents of `ips` with the addresses of "<manager>/config/listen_config.ini",
// section "ip", keys "ip0", "ip1", ... up to the first missing one; a missing file empties it, one
// that cannot be read leaves it as it was (both logged at level 2). Refreshes the manager
// directory first (mgr_dir_refresh; unresolved, the last one found is read).
void get_mgr_ips(std::set<std::string>& ips);
// The address check (every 15 s): an address added to the listen configuration marks the P2P
// server for a restart; once the package load is complete this installation's server is stopped
// with SIGTERM (its supervisor starts it again, and the restart check republishes) and the stored
// addresses are refreshed. A failed stop is logged at level 1 and not retried.
void check_ip_changed(void);
