// Version rules: comparison primitives, the manager's version catalogue, one difference rule per
// component, and the update flag with its eligibility test. All on the service thread; nothing
// here allocates for its caller.
#pragma once
#include <cstdint>
#include "upgrade_types.h"

// ---- comparison primitives ----

// True when version1 is strictly older than version2 (dot-separated integers, missing parts 0;
// null reads as ""). Characters are not checked: "1.a" compares, it does not fail.
bool version_cmp(const char* version1, const char* version2);
// -1 agent older, 1 newer, 0 equal: the dotted integer parts while both have one, then what is
// left of each compared as floating point (null reads as ""). Logs both at level 4.
int VersionCompare(const char* agt_ver, const char* mgr_ver);
// 1 when the agent program is older than 3.2.5; 0 otherwise, also for "0" and a null record.
int is_agent_version_old(const agent_info_t* agent);

// ---- manager catalogue ----

// What the manager offers, one version text per component and agent platform, as
// "plat_version.conf" gives it ("" where it gives nothing; section and key in get_mgr_path).
typedef struct version_info_t {
    char agent_linux32[64];  // agent programs by platform: [local] agent_32, agent, agent_os5, ...
    char agent_linux64[64];
    char agent_linuxo5[64];
    char agent_win32[64];
    char agent_win64[64];
    char agent_darwin[64];
    char agent_dom[64];      // domestic x86_64; the other domestic CPUs have fields of their own
    char virus[64];
    char patch[64];          // [local] patchs; "" when the manager has no patch database
    char ioa_engine[64];     // "0" when the file has none
    char ioc_engine[64];     // "0.0" when the file has none
    char brand_version[64];  // never read: brand targets are resolved per zone
    char app_version[64];    // "0" when the file has none
    char mgr_version[64];    // the manager's own version
    char agent_mips64[64];
    char agent_aarch64[64];
    char agent_sw_64[64];
    char agent_loongarch64[64];
} version_info_t;

// The catalogue as get_mgr_path last read it, all "" before the first read. Owned by the rules
// and valid for the process; its contents change with the next get_mgr_path, so copy a field that
// must outlive one.
const version_info_t& mgr_catalogue(void);
// Resolves `at_path` ("@/../" or "@/..": the installation directory) and makes it the manager
// directory that upgrade_mgr_dir shows. 0, or -1 when it does not resolve or fit 259 characters:
// the directory stays as it was and nothing is logged (the caller says what it could not read).
[[nodiscard]] int mgr_dir_refresh(const char* at_path);
// Refreshes the manager directory ("@/../") and then the catalogue from
// "<dir>/config/plat_version.conf". Unresolved directory or unreadable file: the catalogue keeps
// what it had, logged at level 2 ("fail to resolve manager install dir", "fail to open file:%s").
void get_mgr_path(void);
// 1 for the lite edition (the marker "/zt/dc/config/version_lite_flag" exists), 0 otherwise; the
// file is looked at once per process.
int oste_get_mgr_type(void);
// Whether the manager offers the component: an IOA version other than "" and "0", an IOC version
// other than "" and "0.0", an application version other than "0".
bool mgr_has_ioa(void);
bool mgr_has_ioc(void);
bool mgr_has_app(void);

// ---- component difference rules ----

// Each rule answers whether the agent needs the manager's version of one component. They compare
// differently on purpose (see each); none fails, a missing value reads as "behind" or "current" as
// stated. Only the patch rule writes to the database, and only the IOA and IOC rules change the
// record.

// The agent runs on 32- or 64-bit Windows.
bool is_windows_agent(const agent_info_t* agent);
// The manager's agent-program version for the platform (its catalogue field, UPGRADE_PLATFORM_MAP);
// null for an unknown platform. Points into the catalogue (mgr_catalogue), valid as it is.
const char* platform_catalogue_field(int host_plat);

// Agent program: 1 when the agent's version (up to its first blank, 15 characters) differs in
// either direction from the platform's catalogue field; 1 also for an unknown platform (logged
// at level 3) and the retired one ("unused host plat %d", level 2). Domestic agents: as
// is_dom_agt_version_diff.
int is_agent_version_diff(agent_info_t* agent);
// Domestic agent program: the field by sys_machine (mips64, aarch64, sw_64, loongarch64, x86_64,
// i386/i686); 1 when VersionCompare finds `token` older. 0 for an unknown machine and for an empty
// field (a rate-limited warning): a newer agent is left alone.
int is_dom_agt_version_diff(agent_info_t* agent, const char* token);
// Virus database: byte order of the two texts, agent below the manager.
bool is_virus_version_diff(agent_info_t* agent);
// Patch database: 1 when the agent's text sorts below the manager's, or above it while the marker
// "@/../config/rule_fixgch.flg" exists; else 0. Writes to the database: when the manager has no
// patch database it records NULL for the agent's patch state (ledger_set, LEDGER_NO_PATCH), sets
// `patch_upd_state` to NULL and returns -1, nothing to judge.
int is_patch_version_diff(agent_info_t* agent, int& patch_upd_state);
// IOA database: decimal numbers, agent below manager; false while the manager offers none.
// Changes the record: an empty agent version becomes "0".
bool is_ioa_version_diff(agent_info_t* agent);
// IOC database: version_cmp, agent older; false while the manager offers none. Changes the
// record: an empty agent version becomes "0.0" (it is judged as empty, which compares as 0).
bool is_ioc_version_diff(agent_info_t* agent);
// Application rules: Windows 6.1 or later only; an empty agent version is behind, else decimal
// numbers, agent below manager. A null record: false, logged.
bool is_app_version_diff(agent_info_t* agent);
// Brand package: Windows agents from 3.5.35 only; an empty agent version is behind; else the
// zone's brand version (do_get_zone_id_or_version: the brand file, created empty when missing, and
// a database read) differs from the agent's, ignoring case. No brand for the zone, or a null
// record: false, logged.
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

// One row of the table: how every pass judges one component.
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

// The seven rules in the table's shape, 1 behind or 0 current: the is_*_version_diff above with
// their effects. rule_patch alone may answer -1 and write (NULL for the patch state, through the
// ledger) and is the only one to use `patch_upd_state`; rule_ioa and rule_ioc fill an empty
// version of `agent` with their placeholder; rule_brand reads the brand file and the database.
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

// Calls the component's rule through the table: 1 behind, 0 current, -1 nothing to judge, with the
// rule's effects (see the rules above).
int component_behind(upgrade_component_t c, agent_info_t* agent, int& patch_upd_state);
// Whether the manager offers the component (the table's offer cell).
bool component_offered(upgrade_component_t c);
// Whether the agent passes a gate cell of the table.
bool component_gate_open(component_gate_t gate, agent_info_t* agent);

// ---- update flag and eligibility ----

// 0 the platform takes the IOA/IOC rule databases, 1 it does not (note the inverted sense): macOS
// never, Windows and unset platforms from 6.1, every other platform (unknown ones too) always.
int is_rule_support(agent_info_t* agent);
// The components behind that the update flag takes, walking the table (its diff cells), without
// the brand bit; logs the flag at level 3. Has the rules' effects on `ainfo` and the patch state.
uint32_t get_diff_version(agent_info_t* ainfo);
// 1 when the settings let the agent upgrade: automatic update on, the agent in the runtime agent
// table (unless `flag_msg_type` is a hello, or the table is not attached), and with the gray
// release on, in its white list. 0 otherwise, the first two refusals logged at level 2.
int is_agent_allowable(uint32_t agent, UpdFlagMsgType flag_msg_type);
// The flag for an online event or a report: -1 while the manager is updating (nothing judged);
// else get_diff_version plus the brand bit when the agent is allowed (is_agent_allowable, as a
// hello only when nothing but IOC is asked), or 0 when it is not, except that an agent without an
// IOC database still gets its first one (the IOC bit alone). Has the rules' effects on `ainfo`.
int agent_check_update(uint32_t agent, agent_info_t* ainfo, UpdFlagMsgType flag_msg_type);
// The flag for the bulk re-evaluation, judged as a non-hello whatever `flag_msg_type` says: none
// for an agent not connected or older than 3.2.5; else get_diff_version when allowed, plus the
// first IOC database and the brand package whether allowed or not. Has the rules' effects on
// `ainfo`.
uint32_t get_update_flag(uint32_t agent, agent_info_t* ainfo, UpdFlagMsgType flag_msg_type);
