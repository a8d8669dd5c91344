// The update flag (which components an agent must upgrade) and the eligibility test under the
// administrator's settings (automatic update, gray release list, runtime agent table).
#include "rules/rules.h"

#include <cstring>

#include "autolog.h"
#include "store/store.h"
#include "upgrade_settings.h"

int is_rule_support(agent_info_t* agent)
{
    const upgrade_platform_info_t* p = upgrade_platform(agent->host_plat);
    switch (p ? p->rule_db : RULE_DB_YES) {
    case RULE_DB_NO: return 1;
    case RULE_DB_YES: return 0;
    case RULE_DB_FROM_6_1: return version_cmp(agent->sys_version, "6.1") ? 1 : 0;
    }
    return 0;
}

// No IOC database yet: the field is empty or still holds the "0.0" placeholder.
static bool has_no_ioc(const agent_info_t* ainfo)
{
    return ainfo->ioc_version[0] == '\0' || strcmp(ainfo->ioc_version, "0.0") == 0;
}

// Whether the update flag takes a component that its rule finds behind (the table's diff cell).
static bool diff_takes(component_diff_t diff, agent_info_t* ainfo)
{
    switch (diff) {
    case DIFF_ALWAYS:
    case DIFF_FULL_EDITION: return true;
    case DIFF_PATCH_PLAT: {
        const upgrade_platform_info_t* p = upgrade_platform(ainfo->host_plat);
        return p && p->patch;
    }
    case DIFF_RULE_DB: return is_rule_support(ainfo) == 0;
    case DIFF_BY_CALLER: return false;
    }
    return false;
}

uint32_t get_diff_version(agent_info_t* ainfo)
{
    uint32_t flag = VERSION_NONE;
    for (int i = 0; i < UPGRADE_COMPONENT_COUNT; i++) {
        const upgrade_component_t c = static_cast<upgrade_component_t>(i);
        const component_judge_t& j = COMPONENT_JUDGE[c];
        // The lite edition ships without the virus engine: its rule is not even asked.
        const bool asked = j.diff != DIFF_BY_CALLER && (j.diff != DIFF_FULL_EDITION || oste_get_mgr_type() != 1);
        int patch_state = -1;
        if (asked && component_behind(c, ainfo, patch_state) == 1 && diff_takes(j.diff, ainfo)) {
            if (j.diff_log) LOG_OUT(ET_INFO, j.diff_log, ainfo->agentid);
            flag |= UPGRADE_COMPONENTS[c].flag;
        }
        // The program and the two databases every platform may take, before the rule databases.
        if (c == UPGRADE_COMPONENT_PATCH) LOG_OUT(ET_INFO, "diff_version(ver_type to ostupdatemgr) = %d", (int)flag);
    }
    LOG_OUT(ET_INFO, "diff_version(ver_type to ostupdatemgr) = %d", (int)flag);
    return flag;
}

// The IOC rule when the agent has no IOC database yet and its platform runs rule databases.
static bool first_ioc_due(agent_info_t* ainfo)
{
    int unused = -1;
    if (component_behind(UPGRADE_COMPONENT_IOC, ainfo, unused) != 1 || is_rule_support(ainfo) != 0) return false;
    LOG_OUT(ET_INFO, "is_ioc_version_diff true");
    return true;
}

// The brand rule, logged when the brand bit is added.
static bool brand_due(agent_info_t* ainfo)
{
    int unused = -1;
    if (component_behind(UPGRADE_COMPONENT_BRAND, ainfo, unused) != 1) return false;
    LOG_OUT(ET_INFO, "update flag have brand");
    return true;
}

int is_agent_allowable(uint32_t agent, UpdFlagMsgType flag_msg_type)
{
    const upgrade_settings_t settings = upgrade_settings();
    if (settings.auto_update == 0) {
        LOG_OUT(ET_WARN, "s_auto_update = %d", settings.auto_update);
        return 0;
    }
    // Missing from the runtime table counts only for messages other than a hello (and only when
    // the table is open): a hello proves the agent is connected.
    if (is_agent_present(agent, flag_msg_type) == 0) {
        LOG_OUT(ET_WARN, "agent %u not in runtime agent table, not allowed to upgrade", agent);
        return 0;
    }
    if (settings.gray_update == 0) return 1;
    return upgrade_gray_listed(agent) ? 1 : 0;
}

int agent_check_update(uint32_t agent, agent_info_t* ainfo, UpdFlagMsgType flag_msg_type)
{
    if (upgrade_settings().mgr_updating != 0) return -1;

    uint32_t flag = get_diff_version(ainfo);
    if (brand_due(ainfo)) flag |= VERSION_BRAND;

    // Only a hello that asks for nothing but the IOC database keeps its hello type.
    UpdFlagMsgType type = flag_msg_type;
    if (flag != VERSION_IOC) type = UPD_FLAG_MSG_TYPE_OTHER;

    if (!has_no_ioc(ainfo)) return is_agent_allowable(agent, type) == 1 ? (int)flag : 0;

    // The first IOC database is delivered whatever the settings say.
    if (first_ioc_due(ainfo)) flag |= VERSION_IOC;
    if (is_agent_allowable(agent, type) == 1) return (int)flag;
    return (int)(flag & VERSION_IOC);
}

uint32_t get_update_flag(uint32_t agent, agent_info_t* ainfo, UpdFlagMsgType flag_msg_type)
{
    (void)flag_msg_type;  // the bulk pass always judges as a non-hello message
    if (get_agent_status(agent) == 0) return VERSION_NONE;
    if (is_agent_version_old(ainfo)) return VERSION_NONE;

    uint32_t flag = is_agent_allowable(agent, UPD_FLAG_MSG_TYPE_OTHER) == 1 ? get_diff_version(ainfo) : VERSION_NONE;

    if (has_no_ioc(ainfo) && first_ioc_due(ainfo)) flag |= VERSION_IOC;
    // The brand package is offered even to agents not eligible for anything else.
    if (brand_due(ainfo)) flag |= VERSION_BRAND;
    return flag;
}
