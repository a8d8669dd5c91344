// Types and constants shared by every subsystem of the service.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>

// The seven components, one row each, in the service's main order (agent program, virus, patch,
// IOA, IOC, brand, application rules): the order of the update flag's bits, of the record fields
// and of every per-component pass. Everything typed per component is generated from this list.
//   ID      VERSION_<ID> (the flag bit) and UPGRADE_COMPONENT_<ID> (the row's index)
//   BIT     the component's bit in the update flag
//   SETTLE  place in the order a running upgrade is settled: application rules before brand
//   STATE   agent_info_t field of the stored upgrade state
//   VER     agent_info_t and resp_update_t field of the version text
//   SKEY    document key of the upgrade state, as a name: it also names the batch writer's
//           recorder db_set_upgrade_state_4_<SKEY>
//   VKEY    document key of the version text
//   EKEY    document key of the component's error text
#define UPGRADE_COMPONENT_MAP(X)                                                                                \
    X(AGENT, 1, 0, agent_upd_state, agent_version, agent_upgrade_state, "agent_version", "error_msg")           \
    X(VIRUS, 2, 1, virus_upd_state, virus_version, virus_upgrade_state, "virus_db_version", "error_msg")        \
    X(PATCH, 4, 2, patch_upd_state, patch_version, patch_upgrade_state, "patch_db_version", "error_msg")        \
    X(IOA, 8, 3, ioa_upd_state, ioa_version, ioa_upgrade_state, "ioa_db_version", "ioa_error_msg")              \
    X(IOC, 16, 4, ioc_upd_state, ioc_version, ioc_upgrade_state, "ioc_db_version", "ioc_error_msg")             \
    X(BRAND, 32, 6, brand_upd_state, brand_version, brand_upgrade_state, "brand_db_version", "brand_error_msg") \
    X(APP, 64, 5, app_upd_state, app_version, app_upgrade_state, "app_db_version", "app_error_msg")

// Index of a component's row (main order).
typedef enum upgrade_component_t {
#define X(ID, ...) UPGRADE_COMPONENT_##ID,
    UPGRADE_COMPONENT_MAP(X)  // UPGRADE_COMPONENT_AGENT ... UPGRADE_COMPONENT_APP
#undef X
    UPGRADE_COMPONENT_COUNT
} upgrade_component_t;

// Update flag: bit set of components (also the ver_type sent to agents and the package type 1..16).
enum : uint32_t {
    VERSION_NONE = 0,
#define X(ID, BIT, ...) VERSION_##ID = BIT,
    UPGRADE_COMPONENT_MAP(X)  // VERSION_AGENT 1, _VIRUS 2, _PATCH 4, _IOA 8, _IOC 16, _BRAND 32, _APP 64
#undef X
    VERSION_SHA1_PATCH = 1024,  // defined, never set
};

// Upgrade state per component, as stored in the agent document.
enum {
    UPGRADE_STATE_NULL = 0,     // nothing pending
    UPGRADE_STATE_ED = 1,       // up to date
    UPGRADE_STATE_ING = 2,      // agent told to upgrade
    UPGRADE_STATE_WAITING = 3,  // queued
    UPGRADE_STATE_FAILED = 4,
    UPGRADE_STATE_UNKNOWN = 999,  // never written by the scheduler
};

// Status of an agent report (resp_update_t.status). 0..3 are the wire values.
enum {
    UPGRADE_STATUS_ERROR = 0,
    UPGRADE_STATUS_UPD = 1,
    UPGRADE_STATUS_SUCCESS = 2,
    UPGRADE_STATUS_DELAY = 3,
    UPGRADE_STATUS_FAIL = 4,   // notification not delivered
    UPGRADE_STATUS_HELLO = 5,  // hello
};
// The wire enumerators of the same names live in the generated code's namespace pb_ostupmgr.

// Which kind of message led to an eligibility test: a hello proves the agent is connected, so it
// is not refused for missing from the runtime agent table.
typedef enum UpdFlagMsgType { UPD_FLAG_MSG_TYPE_HELLO = 0, UPD_FLAG_MSG_TYPE_OTHER = 1 } UpdFlagMsgType;

// Agent platform (agent_info_t.host_plat).
enum {
    PLAT_NONE = 0,
    PLAT_AGENT_OLD = 0,
    PLAT_AGENT_WIN32 = 1,
    PLAT_AGENT_WIN64 = 2,
    PLAT_AGENT_LINUX32 = 3,
    PLAT_AGENT_LINUX64 = 4,
    PLAT_AGENT_LINUX_O5 = 5,
    PLAT_AGENT_DARWIN = 6,
    PLAT_RETIRED = 7,  // no agent sends it any more: rejected
    PLAT_AGENT_DOMESTIC = 8,
};

// Which way the agent program's target is found for a platform.
typedef enum upgrade_platform_kind_t {
    PLAT_KIND_CATALOGUE,  // one catalogue field (CATALOGUE) and one OS type (OS)
    PLAT_KIND_RETIRED,    // rejected with "unused host plat %d"; CATALOGUE and OS are never used
    PLAT_KIND_DOMESTIC,   // the rule picks the field by sys_machine and the notification sends
                          // agent_dom with an OS type chosen by the agent's version
} upgrade_platform_kind_t;

// Whether a platform takes the IOA and IOC rule databases.
typedef enum upgrade_rule_db_t {
    RULE_DB_NO,        // macOS: no rule engines
    RULE_DB_YES,
    RULE_DB_FROM_6_1,  // Windows (and unset): the engines need Windows 7 / Server 2008 R2 (6.1)
} upgrade_rule_db_t;

// The agent platforms, one row each: every per-platform decision of the service reads this list.
// A host_plat outside it is unknown (the agent-program rule then says "upgrade", the notification
// is not sent, the databases follow the "other" defaults below).
//   CODE       host_plat
//   KIND       upgrade_platform_kind_t
//   CATALOGUE  version_info_t field of the agent program (expanded by the rules)
//   OS         OstUpgOSType of the notification (expanded by the protocol)
//   WIN        Windows: the only platforms taking the application rules and the brand package
//   PATCH      takes the patch database (unknown platforms: no)
//   RULES      upgrade_rule_db_t (unknown platforms: RULE_DB_YES)
#define UPGRADE_PLATFORM_MAP(X)                                                        \
    X(PLAT_NONE, PLAT_KIND_CATALOGUE, agent_win32, OS_WIN_X86, 0, 0, RULE_DB_FROM_6_1) \
    X(PLAT_AGENT_WIN32, PLAT_KIND_CATALOGUE, agent_win32, OS_WIN_X86, 1, 1, RULE_DB_FROM_6_1) \
    X(PLAT_AGENT_WIN64, PLAT_KIND_CATALOGUE, agent_win64, OS_WIN_X64, 1, 1, RULE_DB_FROM_6_1) \
    X(PLAT_AGENT_LINUX32, PLAT_KIND_CATALOGUE, agent_linux32, OS_LINUX_x86, 0, 1, RULE_DB_YES) \
    X(PLAT_AGENT_LINUX64, PLAT_KIND_CATALOGUE, agent_linux64, OS_LINUX_x64, 0, 1, RULE_DB_YES) \
    X(PLAT_AGENT_LINUX_O5, PLAT_KIND_CATALOGUE, agent_linuxo5, OS_CENTOS, 0, 1, RULE_DB_YES)   \
    X(PLAT_AGENT_DARWIN, PLAT_KIND_CATALOGUE, agent_darwin, OS_MAC_x64, 0, 0, RULE_DB_NO)      \
    X(PLAT_RETIRED, PLAT_KIND_RETIRED, agent_win32, OS_WIN_X86, 0, 1, RULE_DB_YES)             \
    X(PLAT_AGENT_DOMESTIC, PLAT_KIND_DOMESTIC, agent_dom, OS_DOMESTIC_X64, 0, 1, RULE_DB_YES)

// Rows of the platform list.
enum {
#define X(CODE, ...) +1
    UPGRADE_PLATFORM_COUNT = 0 UPGRADE_PLATFORM_MAP(X)
#undef X
};

// One row of the platform list as data.
typedef struct upgrade_platform_info_t {
    int code;  // host_plat
    upgrade_platform_kind_t kind;
    bool windows;
    bool patch;
    upgrade_rule_db_t rule_db;
} upgrade_platform_info_t;

// The platform list as data, indexed by code (upgrade_platform looks a code up).
inline constexpr upgrade_platform_info_t UPGRADE_PLATFORMS[UPGRADE_PLATFORM_COUNT] = {
#define X(CODE, KIND, CATALOGUE, OS, WIN, PATCH, RULES) {CODE, KIND, WIN != 0, PATCH != 0, RULES},
    UPGRADE_PLATFORM_MAP(X)
#undef X
};
// The rows are in code order, so a code is its own index.
static_assert(
    [] {
        for (int i = 0; i < UPGRADE_PLATFORM_COUNT; i++)
            if (UPGRADE_PLATFORMS[i].code != i) return false;
        return true;
    }(),
    "UPGRADE_PLATFORM_MAP lists the platforms in code order from 0");

// The row of `host_plat`, null for an unknown platform.
inline const upgrade_platform_info_t* upgrade_platform(int host_plat)
{
    if (host_plat < 0 || host_plat >= UPGRADE_PLATFORM_COUNT) return nullptr;
    return &UPGRADE_PLATFORMS[host_plat];
}

// agent_event_t.event_type.
enum { AGENT_EVENT_SESSION_OFFLINE = 0, AGENT_EVENT_SESSION_ONLINE = 1 };

// Body of bus one-way message 1000 (LUM_CMD_AGENT_EVENT): 8 bytes, host byte order.
typedef struct agent_event_t {
    uint32_t agent;
    int32_t event_type;
} agent_event_t;

// One agent as the upgrade logic sees it (filled from its database document).
typedef struct agent_info_t {
    char agentid[16];  // decimal agent id, at most 15 characters
    int host_plat;     // PLAT_*
    int host_type;     // 0 PC, 1 server
    // agent_upd_state ... app_upd_state: UPGRADE_STATE_*, -1 when the document has none
#define X(ID, BIT, SETTLE, STATE, ...) int STATE;
    UPGRADE_COMPONENT_MAP(X)
#undef X
    char zone_id[64];
    // agent_version ... app_version
#define X(ID, BIT, SETTLE, STATE, VER, ...) char VER[64];
    UPGRADE_COMPONENT_MAP(X)
#undef X
    char sys_version[65];  // at most 64 characters
    char error_msg[256];
    char sys_machine[16];
} agent_info_t;

// A count followed by the records; one malloc'ed block, always with room for more than `count`.
typedef struct multi_agent_t {
    int32_t count;
    agent_info_t info[];
} multi_agent_t;

// An agent report for the scheduler (hello, status, undelivered notification).
typedef struct resp_update_t {
    uint32_t agent;
    uint32_t ver_type;
    int status;  // UPGRADE_STATUS_*
    // agent_version ... app_version
#define X(ID, BIT, SETTLE, STATE, VER, ...) char VER[64];
    UPGRADE_COMPONENT_MAP(X)
#undef X
    char error_msg[256];
} resp_update_t;

// One row of the component list as data, for the passes that walk the components.
typedef struct upgrade_component_info_t {
    uint32_t flag;                              // VERSION_* bit
    const char* state_key;                      // "agent_upgrade_state", ...
    const char* version_key;                    // "agent_version", "virus_db_version", ...
    const char* error_key;                      // "error_msg", "ioa_error_msg", ...
    int agent_info_t::*state;                   // &agent_info_t::agent_upd_state, ...
    char (agent_info_t::*version)[64];          // &agent_info_t::agent_version, ...
    char (resp_update_t::*report_version)[64];  // &resp_update_t::agent_version, ...
} upgrade_component_info_t;

// Indexed by upgrade_component_t (main order).
inline constexpr upgrade_component_info_t UPGRADE_COMPONENTS[UPGRADE_COMPONENT_COUNT] = {
#define X(ID, BIT, SETTLE, STATE, VER, SKEY, VKEY, EKEY) \
    {BIT, #SKEY, VKEY, EKEY, &agent_info_t::STATE, &agent_info_t::VER, &resp_update_t::VER},
    UPGRADE_COMPONENT_MAP(X)
#undef X
};

// The components in the order a running upgrade is settled: agent, virus, patch, IOA, IOC,
// application rules, brand.
inline constexpr std::array<upgrade_component_t, UPGRADE_COMPONENT_COUNT> UPGRADE_SETTLE_ORDER = [] {
    constexpr int settle[] = {
#define X(ID, BIT, SETTLE, ...) SETTLE,
        UPGRADE_COMPONENT_MAP(X)
#undef X
    };
    std::array<upgrade_component_t, UPGRADE_COMPONENT_COUNT> out{};
    out.fill(UPGRADE_COMPONENT_COUNT);
    for (int i = 0; i < UPGRADE_COMPONENT_COUNT; i++) out[settle[i]] = static_cast<upgrade_component_t>(i);
    return out;
}();
// A SETTLE place used twice leaves another one unfilled.
static_assert(
    [] {
        for (upgrade_component_t c : UPGRADE_SETTLE_ORDER)
            if (c == UPGRADE_COMPONENT_COUNT) return false;
        return true;
    }(),
    "every SETTLE place of UPGRADE_COMPONENT_MAP is used exactly once");
