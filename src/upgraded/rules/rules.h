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

int is_agent_version_diff(agent_info_t* agent);
int is_dom_agt_version_diff(agent_info_t* agent, const char* token);
bool is_virus_version_diff(agent_info_t* agent);
int is_patch_version_diff(agent_info_t* agent, int& patch_upd_state);
bool is_ioa_version_diff(agent_info_t* agent);
bool is_ioc_version_diff(agent_info_t* agent);
bool is_app_version_diff(agent_info_t* agent);
bool is_brand_version_diff(agent_info_t* agent);

// ---- update flag and eligibility ----

// 0 the platform takes the IOA/IOC rule databases, 1 it does not.
int is_rule_support(agent_info_t* agent);
uint32_t get_diff_version(agent_info_t* ainfo);
int is_agent_allowable(uint32_t agent, UpdFlagMsgType flag_msg_type);
// -1 while the manager is updating, else the flag to use (event-driven paths).
int agent_check_update(uint32_t agent, agent_info_t* ainfo, UpdFlagMsgType flag_msg_type);
// The flag to use in the bulk re-evaluation.
uint32_t get_update_flag(uint32_t agent, agent_info_t* ainfo, UpdFlagMsgType flag_msg_type);
