// Types and constants shared by every subsystem of the service.
#pragma once
#include <cstdint>
#include <ctime>

// Update flag: bit set of components (also the ver_type sent to agents and the package type 1..16).
enum : uint32_t {
    VERSION_NONE = 0,
    VERSION_AGENT = 1,
    VERSION_VIRUS = 2,
    VERSION_PATCH = 4,
    VERSION_IOA = 8,
    VERSION_IOC = 16,
    VERSION_BRAND = 32,
    VERSION_APP = 64,
    VERSION_SHA1_PATCH = 1024,  // defined, never set
};

// Upgrade state per component, as stored in the agent document.
enum {
    UPGRADE_STATE_NULL = 0,      // nothing pending
    UPGRADE_STATE_ED = 1,        // up to date
    UPGRADE_STATE_ING = 2,       // agent told to upgrade
    UPGRADE_STATE_WAITING = 3,   // queued
    UPGRADE_STATE_FAILED = 4,
    UPGRADE_STATE_UNKNOWN = 999, // never written by the scheduler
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
    // 7: retired
    PLAT_AGENT_DOMESTIC = 8,
};

enum { AGENT_EVENT_SESSION_OFFLINE = 0, AGENT_EVENT_SESSION_ONLINE = 1 };

// Body of bus one-way message 1000: 8 bytes, host byte order.
typedef struct agent_event_t {
    uint32_t agent;
    int32_t event_type;
} agent_event_t;

// One agent as the upgrade logic sees it (filled from its database document).
typedef struct agent_info_t {
    char agentid[16];      // decimal agent id, at most 15 characters
    int host_plat;         // PLAT_*
    int host_type;         // 0 PC, 1 server
    int agent_upd_state;   // UPGRADE_STATE_*, -1 when the document has none
    int virus_upd_state;
    int patch_upd_state;
    int ioa_upd_state;
    int ioc_upd_state;
    int brand_upd_state;
    int app_upd_state;
    char zone_id[64];
    char agent_version[64];
    char virus_version[64];
    char patch_version[64];
    char ioa_version[64];
    char ioc_version[64];
    char brand_version[64];
    char app_version[64];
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
    char agent_version[64];
    char virus_version[64];
    char patch_version[64];
    char ioa_version[64];
    char ioc_version[64];
    char brand_version[64];
    char app_version[64];
    char error_msg[256];
} resp_update_t;
