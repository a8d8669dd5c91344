// Service core: start-up and shutdown, the event loop and its timers, bus request intake.
#pragma once
#include <cstdint>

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
