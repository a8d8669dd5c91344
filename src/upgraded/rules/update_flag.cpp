// The update flag (which components an agent must upgrade) and the eligibility test under the
// administrator's settings (automatic update, gray release list, runtime agent table).
#include "rules/rules.h"

#include <cstring>

#include "autolog.h"
#include "scheduler/scheduler.h"
#include "store/store.h"

int is_rule_support(agent_info_t* agent)
{
    switch (agent->host_plat) {
    case PLAT_AGENT_DARWIN: return 1;
    case 7:
    case PLAT_AGENT_DOMESTIC: return 0;
    case PLAT_NONE:
    case PLAT_AGENT_WIN32:
    case PLAT_AGENT_WIN64:
        // The rule engines need Windows 7 / Server 2008 R2 (6.1) or later.
        return version_cmp(agent->sys_version, "6.1") ? 1 : 0;
    default: return 0;
    }
}

// No IOC database yet: the field is empty or still holds the "0.0" placeholder.
static bool has_no_ioc(const agent_info_t* ainfo)
{
    return ainfo->ioc_version[0] == '\0' || strcmp(ainfo->ioc_version, "0.0") == 0;
}

uint32_t get_diff_version(agent_info_t* ainfo)
{
    uint32_t flag = VERSION_NONE;
    if (is_agent_version_diff(ainfo) != 0) flag |= VERSION_AGENT;

    // The lite edition ships without the virus engine.
    if (oste_get_mgr_type() != 1 && is_virus_version_diff(ainfo)) flag |= VERSION_VIRUS;

    int patch_state = -1;
    if (is_patch_version_diff(ainfo, patch_state) == 1) {
        int plat = ainfo->host_plat;
        if ((plat >= PLAT_AGENT_WIN32 && plat <= PLAT_AGENT_LINUX_O5) || plat == 7 || plat == PLAT_AGENT_DOMESTIC)
            flag |= VERSION_PATCH;
    }
    LOG_OUT(ET_INFO, "diff_version(ver_type to ostupdatemgr) = %d", (int)flag);

    if (is_ioa_version_diff(ainfo) && is_rule_support(ainfo) == 0) {
        LOG_OUT(ET_INFO, "is_ioa_version_diff true");
        flag |= VERSION_IOA;
    }
    if (is_ioc_version_diff(ainfo) && is_rule_support(ainfo) == 0) {
        LOG_OUT(ET_INFO, "is_ioc_version_diff true");
        flag |= VERSION_IOC;
    }
    if (is_app_version_diff(ainfo)) {
        LOG_OUT(ET_INFO, "agt %s app version diff", ainfo->agentid);
        flag |= VERSION_APP;
    }
    LOG_OUT(ET_INFO, "diff_version(ver_type to ostupdatemgr) = %d", (int)flag);
    return flag;
}

int is_agent_allowable(uint32_t agent, UpdFlagMsgType flag_msg_type)
{
    if (s_auto_update == 0) {
        LOG_OUT(ET_WARN, "s_auto_update = %d", s_auto_update);
        return 0;
    }
    // Missing from the runtime table counts only for messages other than a hello (and only when
    // the table is open): a hello proves the agent is connected.
    if (is_agent_present(agent, flag_msg_type) == 0) {
        LOG_OUT(ET_WARN, "agent %u not in runtime agent table, not allowed to upgrade", agent);
        return 0;
    }
    if (s_gray_update == 0) return 1;
    return s_agent_map.count(agent) ? 1 : 0;
}

int agent_check_update(uint32_t agent, agent_info_t* ainfo, UpdFlagMsgType flag_msg_type)
{
    if (s_mgr_updating != 0) return -1;

    uint32_t flag = get_diff_version(ainfo);
    if (is_brand_version_diff(ainfo)) {
        LOG_OUT(ET_INFO, "update flag have brand");
        flag |= VERSION_BRAND;
    }

    // Only a hello that asks for nothing but the IOC database keeps its hello type.
    UpdFlagMsgType type = flag_msg_type;
    if (flag != VERSION_IOC) type = UPD_FLAG_MSG_TYPE_OTHER;

    if (!has_no_ioc(ainfo)) return is_agent_allowable(agent, type) == 1 ? (int)flag : 0;

    // The first IOC database is delivered whatever the settings say.
    if (is_ioc_version_diff(ainfo) && is_rule_support(ainfo) == 0) {
        LOG_OUT(ET_INFO, "is_ioc_version_diff true");
        flag |= VERSION_IOC;
    }
    if (is_agent_allowable(agent, type) == 1) return (int)flag;
    return (int)(flag & VERSION_IOC);
}

uint32_t get_update_flag(uint32_t agent, agent_info_t* ainfo, UpdFlagMsgType flag_msg_type)
{
    (void)flag_msg_type;  // the bulk pass always judges as a non-hello message
    if (get_agent_status(agent) == 0) return VERSION_NONE;
    if (is_agent_version_old(ainfo)) return VERSION_NONE;

    uint32_t flag = is_agent_allowable(agent, UPD_FLAG_MSG_TYPE_OTHER) == 1 ? get_diff_version(ainfo) : VERSION_NONE;

    if (has_no_ioc(ainfo) && is_ioc_version_diff(ainfo) && is_rule_support(ainfo) == 0) {
        LOG_OUT(ET_INFO, "is_ioc_version_diff true");
        flag |= VERSION_IOC;
    }
    // The brand package is offered even to agents not eligible for anything else.
    if (is_brand_version_diff(ainfo)) {
        LOG_OUT(ET_INFO, "update flag have brand");
        flag |= VERSION_BRAND;
    }
    return flag;
}
