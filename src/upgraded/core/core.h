// Service core: start-up and shutdown, the event loop and its timers, bus request intake.
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "lum_ipc.h"

typedef struct cl_timer cl_timer;

extern int g_running;           // the loop runs while non-zero; cleared by term_signal
extern lum_ipc_st* g_ipc;       // bus handle "mgr_um"
extern lum_addr_st* g_addr_pm;  // peer "mgr_pm"
extern lum_addr_st* g_addr_ep;  // peer "mgr_ei"

// The whole service: start-up, initial jobs, loop, shutdown. 0 after a normal stop, -1 after a
// failed start.
int upgraded_main(int argc, char** argv);
void term_signal(int signo, void* data);
// The bus request the protocol is handed (protocol_set_bus_request): through g_ipc, LUM_ERR_FAIL
// while there is none.
int core_bus_request(const lum_addr_st* to, uint32_t cmd, const void* buf, uint32_t len, lum_ipc_reply_cb cb,
                     void* userdata, int timeout_s);
// Sends the protobuf library's messages to the service log, rate-limited per call site (resets
// the limits).
void upgrade_pb_log_init(void);

// ---- intake ----

void recv_request_msg(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t reqid, uint32_t cmd, const void* msg,
                      uint32_t size, void* userdata);
void agent_event_msg(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t cmd, const void* msg, uint32_t size,
                     void* userdata);
// Runs one control command. Returns the reply length with a malloc'ed reply in *resp_buf (owner:
// the caller, free), 0 for an empty reply, -1 for none.
int recv_ipc_msg(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t cmd, uint32_t reqid, const void* msg,
                 uint32_t size, uint32_t agentid, char** resp_buf);

// ---- timers (one-shot, each re-arms itself as its last action) ----

void timer_check_p2pServer(cl_timer* timer);
void timer_p2p_register(cl_timer* timer);
void timer_agent_conf(cl_timer* timer);
void timer_agent_transfer(cl_timer* timer);
void timer_agent_timeout(cl_timer* timer);
void timer_agent_clear(cl_timer* timer);
void timer_per_second(cl_timer* timer);
void timer_p2p_delete(cl_timer* timer);
void timer_reload_packages(cl_timer* timer);
void timer_mgr_ip_check(cl_timer* timer);
void timer_check_p2p_data_consistency(cl_timer* timer);

// ---- metrics ----

// Reads "[metrics] file" of "@/../config/upgrade.ini"; when set, writes the service's counters
// there in the Prometheus text format now and every 10 s (timer_write_metrics), and starts
// measuring how long the loop stays busy. Unset: nothing, ever.
void metrics_start(void);
// Stops measuring the loop (its handles close on the loop's next turn) and writing.
void metrics_stop(void);
void timer_write_metrics(cl_timer* timer);
// The metrics path of the upgrade.ini at `ini_path` ("[metrics] file": "@" is the executable's
// directory, a relative path is taken from "@/../") into `out`; "" when unset or the file is
// missing. 0, or -1 when the path does not fit. The service and upgradectl read it the same way.
int metrics_file_setting(const char* ini_path, char* out, size_t size);

// ---- P2P server supervision ----

// The manager addresses (listen configuration) current when this service last stopped the P2P
// server, or at start. Filled by init_col_list.
extern std::set<std::string> g_mgr_ips;

// Process id of this installation's P2P server: the lowest-numbered live process whose name is
// exactly "P2PServer" (its command name, or the last part of its first argument) and whose
// executable is "@/../../../P2PServer/P2PServer"; 0 when there is none. A command line that merely
// mentions the name (an editor, a tail on its log) and another installation's server do not count.
int get_pid(void);
// Replaces the contents of `ips` with the addresses of "<g_mgr_dir>/config/listen_config.ini",
// section "ip", keys "ip0", "ip1", ... up to the first missing one; a missing file empties it, one
// that cannot be read leaves it as it was. Refreshes g_mgr_dir.
void get_mgr_ips(std::set<std::string>& ips);
// The address check (every 15 s): an address added to the listen configuration marks the P2P
// server for a restart; once the package load is complete this installation's server is stopped
// with SIGTERM (its supervisor starts it again, and the restart check republishes) and the stored
// set is refreshed.
void check_ip_changed(void);
