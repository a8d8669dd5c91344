// Upgrade scheduler: settings and containers, waiting queue, dispatch, reactions to agent events
// and reports, bulk passes, debug dump. Module state is touched only from the event loop.
#pragma once
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include "upgrade_types.h"

typedef struct xmsg_t xmsg_t;

// ---- containers (ascending agent id) ----

// "wating" is kept: the name is part of the interface the rest of the service is written against.
typedef std::list<uint32_t> agent_wating_queue_t;

// A queued agent.
struct agent_status {
    uint32_t states;                          // update flag bits waited for (OR of requests)
    agent_wating_queue_t::iterator queue_pos; // its node in s_waiting_list
};

// A running upgrade, owned by s_running_map: allocated with new (std::nothrow), released with
// delete by whoever removes the entry.
typedef struct cur_agent_t {
    uint32_t agent;
    time_t uptime;         // when told, or last progress report
    uint32_t update_flag;  // the flag sent
} cur_agent_t;

// Frequency counters of one agent.
typedef struct update_ctx_t {
    uint32_t count;        // recent upgrades other than brand
    uint32_t brand_count;  // recent brand upgrades
    time_t last_uptime;    // last queued
} update_ctx_t;

extern std::map<uint32_t, agent_status> s_waiting_map;
extern agent_wating_queue_t s_waiting_list;
extern std::map<uint32_t, cur_agent_t*> s_running_map;
extern std::map<uint32_t, update_ctx_t> s_update_map;
extern std::map<uint32_t, unsigned> s_agent_map;  // gray release white list

// ---- settings (read by the eligibility rules too) ----

extern int s_auto_update;
extern int s_gray_update;
extern uint32_t s_conn_limits;
extern uint32_t s_conn_limits_for_docker;
extern const uint32_t s_conn_limits_max;  // 35
extern const uint32_t s_update_timeout;   // 3600 s
extern uint32_t s_conf_magic;
extern uint32_t notify_interval;          // ms, dispatch timer period
extern int s_send_times;
extern int s_mgr_updating;
extern uint32_t s_p2p_conn;

// ---- lifecycle and settings ----

// Every setting and scheduler variable above to its initial value (automatic update on, gray
// release off, 5 concurrent upgrades, 999999 in P2P mode, no configuration applied, dispatch every
// 15000 ms, 3 back-off steps, manager not updating, no P2P connections). Called by init_col_list
// at start and by the tests' reset.
void init_scheduler_config(void);
// Empties the containers and sets the initial settings (init_scheduler_config). Always 0.
int init_col_list(void);
void destroy_col_list(void);
void load_agent_upgrade_conf(void);
unsigned read_cfgc_attr(xmsg_t* obj, const char* name, unsigned def);
void insert_agent_gray_list(uint32_t agent);
void clear_agent_gray_list(void);
void clear_waiting_map(void);
void clear_running_map(void);
// Writes `state` for every component bit of `flag` through the batch writer, in the order agent,
// virus, patch, IOA, IOC, brand, application rules.
void set_flag_upgrade_state(uint32_t agent, uint32_t flag, int state);

// ---- localised texts for the console ----

// UTF-8 text of `key` in the service's language, else `def` (else "").
std::string oste_i18n_get_utf8_2(const char* key, const char* def);
void set_upd_err_msg(uint32_t agent, const char* key, const char* msg);

// ---- entry points of agent events and reports ----

// "seesion" is kept: the name is part of the interface the rest of the service is written against.
void agent_seesion_event(const agent_event_t* event);
void agent_update_status(resp_update_t* report);
