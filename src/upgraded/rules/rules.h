// Version rules: comparison primitives, the manager's version catalogue, one difference rule per
// component, and the update flag with its eligibility test.
#pragma once
#include <cstdint>
#include "upgrade_types.h"

// ---- comparison primitives ----

// True when version1 is strictly older than version2 (dot-separated integers, missing parts 0).
bool version_cmp(const char* version1, const char* version2);
// -1 agent older, 1 newer, 0 equal (integer components, tail compared as floating point).
int VersionCompare(const char* agt_ver, const char* mgr_ver);
// 1 when the agent program is older than 3.2.5 ("0" is never old).
int is_agent_version_old(const agent_info_t* agent);

// ---- manager catalogue ----

typedef struct version_info_t {
    char agent_linux32[64];
    char agent_linux64[64];
    char agent_linuxo5[64];
    char agent_win32[64];
    char agent_win64[64];
    char agent_darwin[64];
    char agent_dom[64];
    char virus[64];
    char patch[64];
    char ioa_engine[64];
    char ioc_engine[64];
    char brand_version[64];  // never read: brand targets are resolved per zone
    char app_version[64];
    char mgr_version[64];
    char agent_mips64[64];
    char agent_aarch64[64];
    char agent_sw_64[64];
    char agent_loongarch64[64];
} version_info_t;

extern version_info_t g_agent_version;
extern char g_mgr_dir[260];

// Refreshes g_mgr_dir and g_agent_version from "<g_mgr_dir>/config/plat_version.conf".
void get_mgr_path(void);
// 1 for the lite edition (marker file, looked at once per process), 0 otherwise.
int oste_get_mgr_type(void);
// Whether the manager offers the component: an IOA version other than "" and "0", an IOC version
// other than "" and "0.0", an application version other than "0".
bool mgr_has_ioa(void);
bool mgr_has_ioc(void);
bool mgr_has_app(void);

// ---- component difference rules ----

// The agent runs on 32- or 64-bit Windows.
bool is_windows_agent(const agent_info_t* agent);
// The manager's agent-program version for the platform (its catalogue field, UPGRADE_PLATFORM_MAP);
// null for an unknown platform. Points into g_agent_version.
const char* platform_catalogue_field(int host_plat);

int is_agent_version_diff(agent_info_t* agent);
int is_dom_agt_version_diff(agent_info_t* agent, const char* token);
bool is_virus_version_diff(agent_info_t* agent);
int is_patch_version_diff(agent_info_t* agent, int& patch_upd_state);
bool is_ioa_version_diff(agent_info_t* agent);
bool is_ioc_version_diff(agent_info_t* agent);
bool is_app_version_diff(agent_info_t* agent);
bool is_brand_version_diff(agent_info_t* agent);

// ---- the component table: how each pass judges a component ----
// "Is this component behind, and may it be marked done?" is asked by eight passes. Each walks the
// rows below in its order (main or settle order, UPGRADE_SETTLE_ORDER) and reads its own column;
// where the passes deliberately differ, the difference is a cell of this table.
//
//   pass (where)                          order   patch state  behind: writes          current: ED when
//   online event (upgrade_events)         main    record's     NULL if -1 or ED        OFFER, not ED
//   hello (upgrade_events)                settle  record's     NULL if -1 or ED        HELLO gate, OFFER, not ED
//   start-up repair (upgrade_bulk)        main    record's     NULL if not NULL        BULK gate, OFFER, not ED
//   idle repair, brand list (upgrade_bulk) settle record's     NULL if STALE           BULK gate, OFFER, not ED
//   report ends the upgrade (dispatch)    settle  local -1     FAILED if FREQ, or NULL always (*)
//   timeout (upgrade_dispatch)            main    local -1     FAILED and error text   always (*)
//   update flag (rules/update_flag)       main    local -1     the bit, as DIFF says   -
//   (*) while the local patch state is still -1: a manager without a patch database has already
//       had NULL written by the rule, and nothing more is written.

// What the manager must offer before a current component may be marked done.
typedef enum component_offer_t { OFFER_ALWAYS, OFFER_PATCH, OFFER_IOA, OFFER_IOC, OFFER_APP } component_offer_t;
// Which agents a current component may be marked done for.
typedef enum component_gate_t {
    GATE_ANY,
    GATE_RULE_DB,   // the platform takes the rule databases (is_rule_support is 0)
    GATE_APP,       // Windows 6.1 or later: where the application rules exist
    GATE_WINDOWS,   // Windows: where the brand package exists
} component_gate_t;
// Which stored state of a component behind the idle repair withdraws.
typedef enum component_stale_t { STALE_DONE, STALE_DONE_OR_UNSET } component_stale_t;
// How the update flag takes a component that is behind.
typedef enum component_diff_t {
    DIFF_ALWAYS,
    DIFF_FULL_EDITION,  // not in the lite edition, whose rule is then not even asked
    DIFF_PATCH_PLAT,    // only platforms that take the patch database
    DIFF_RULE_DB,       // only platforms that take the rule databases
    DIFF_BY_CALLER,     // not in get_diff_version: agent_check_update and get_update_flag add it
} component_diff_t;

typedef struct component_judge_t {
    // The component's rule: 1 behind, 0 current, -1 nothing to judge (the patch database when the
    // manager has none). `patch_upd_state` is the patch rule's state reference, unused by the others.
    int (*rule)(agent_info_t* agent, int& patch_upd_state);
    component_offer_t offer;
    component_gate_t hello;   // the hello pass: a current component outside the gate is left alone, unlogged
    component_gate_t bulk;    // the start-up and idle repairs
    component_stale_t stale;  // the idle repair
    uint32_t freq;            // the flag is_update_frequent is asked with when an upgrade ends behind
    component_diff_t diff;
    const char* diff_log;     // logged (format, with agentid) when the update flag takes the component
} component_judge_t;

int rule_agent(agent_info_t* agent, int& patch_upd_state);
int rule_virus(agent_info_t* agent, int& patch_upd_state);
int rule_patch(agent_info_t* agent, int& patch_upd_state);
int rule_ioa(agent_info_t* agent, int& patch_upd_state);
int rule_ioc(agent_info_t* agent, int& patch_upd_state);
int rule_brand(agent_info_t* agent, int& patch_upd_state);
int rule_app(agent_info_t* agent, int& patch_upd_state);

// Indexed by upgrade_component_t (main order).
inline constexpr component_judge_t COMPONENT_JUDGE[UPGRADE_COMPONENT_COUNT] = {
    //         offer         hello         bulk      stale                freq           diff
    {rule_agent, OFFER_ALWAYS, GATE_ANY,     GATE_ANY, STALE_DONE,          VERSION_AGENT, DIFF_ALWAYS, nullptr},
    {rule_virus, OFFER_ALWAYS, GATE_ANY,     GATE_ANY, STALE_DONE,          VERSION_AGENT, DIFF_FULL_EDITION, nullptr},
    {rule_patch, OFFER_PATCH,  GATE_ANY,     GATE_ANY, STALE_DONE,          VERSION_AGENT, DIFF_PATCH_PLAT, nullptr},
    {rule_ioa,   OFFER_IOA,    GATE_RULE_DB, GATE_ANY, STALE_DONE_OR_UNSET, VERSION_AGENT, DIFF_RULE_DB, "is_ioa_version_diff true"},
    {rule_ioc,   OFFER_IOC,    GATE_RULE_DB, GATE_ANY, STALE_DONE,          VERSION_AGENT, DIFF_RULE_DB, "is_ioc_version_diff true"},
    {rule_brand, OFFER_ALWAYS, GATE_WINDOWS, GATE_ANY, STALE_DONE,          VERSION_BRAND, DIFF_BY_CALLER, nullptr},
    {rule_app,   OFFER_APP,    GATE_APP,     GATE_APP, STALE_DONE,          VERSION_AGENT, DIFF_ALWAYS, "agt %s app version diff"},
};
// Why the cells differ:
//   offer   the manager may ship without a patch, IOA, IOC or application database ("", "0",
//           "0.0", "0"): a component it does not offer is not marked done.
//   hello   a hello marks done only what the agent's platform can run: the rule databases where
//           is_rule_support allows them, application rules and brand on Windows only.
//   bulk    the repairs skip only the application rules off Windows 6.1; the other rules already
//           answer "current" for platforms that lack the component.
//   stale   an idle agent behind on IOA with no stored state gets NULL written; for the others only
//           a stale ED is withdrawn (FAILED and WAITING stay for the console).
//   freq    the brand package has a counter of its own.
//   diff    the lite edition has no virus engine; macOS and unset platforms take no patch
//           database; the rule databases need a platform that runs them; the brand bit is added
//           by the callers, with "update flag have brand".

// Calls the component's rule through the table.
int component_behind(upgrade_component_t c, agent_info_t* agent, int& patch_upd_state);
// Whether the manager offers the component (the table's offer cell).
bool component_offered(upgrade_component_t c);
// Whether the agent passes a gate cell of the table.
bool component_gate_open(component_gate_t gate, agent_info_t* agent);

// ---- update flag and eligibility ----

// 0 the platform takes the IOA/IOC rule databases, 1 it does not.
int is_rule_support(agent_info_t* agent);
uint32_t get_diff_version(agent_info_t* ainfo);
int is_agent_allowable(uint32_t agent, UpdFlagMsgType flag_msg_type);
// -1 while the manager is updating, else the flag to use (event-driven paths).
int agent_check_update(uint32_t agent, agent_info_t* ainfo, UpdFlagMsgType flag_msg_type);
// The flag to use in the bulk re-evaluation.
uint32_t get_update_flag(uint32_t agent, agent_info_t* ainfo, UpdFlagMsgType flag_msg_type);
