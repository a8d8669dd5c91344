// The scheduler's reaction to what agents do: session events (online, offline) and reports
// (hello, progress, success, error, postponed, notification not delivered). Reports end running
// upgrades, store the versions the agent runs, queue what is still behind, store error texts for
// the console, and bring the stored per-component states in line with the versions.
#include <cstring>
#include <string>

#include "autolog.h"
#include "rules/rules.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "store/store.h"
#include "str_util.h"

// Reads the agent's record for judging its stored states: the database's document with the
// batch writer's pending states on top. False (logged) when the read failed.
static bool read_current_record(uint32_t agent, agent_info_t* info)
{
    memset(info, 0, sizeof(*info));
    if (db_get_agent_info(agent, info) < 0) {
        LOG_OUT(ET_WARN, "db_get_agent_info failed: %u", agent);
        return false;
    }
    db_overlay_pending_states(agent, info);
    return true;
}

static bool stored_null_or_done(int state)
{
    return state == -1 || state == UPGRADE_STATE_ED;
}

// The error text of a failed report under the keys its components use. A report about the brand
// or application rules fills "error_msg" as well as its own key.
static void store_error_texts(uint32_t agent, uint32_t ver_type, const std::string& text)
{
    if (ver_type & VERSION_IOA) set_upd_err_msg(agent, "ioa_error_msg", text.c_str());
    if (ver_type & VERSION_IOC) set_upd_err_msg(agent, "ioc_error_msg", text.c_str());
    if (ver_type & ~static_cast<uint32_t>(VERSION_IOA | VERSION_IOC)) set_upd_err_msg(agent, "error_msg", text.c_str());
    if (ver_type & VERSION_BRAND) set_upd_err_msg(agent, "brand_error_msg", text.c_str());
    if (ver_type & VERSION_APP) set_upd_err_msg(agent, "app_error_msg", text.c_str());
}

// ---- session events ----

// Online: each component's stored state against the versions the agent runs. Behind and stored
// as done (or never stored): nothing pending. Current: done, where the manager has the component.
static void reconcile_online(uint32_t agent, agent_info_t* r)
{
    struct step {
        uint32_t bit;
        bool behind;
        int state;
        bool may_be_done;
    };
    // Each rule is called before its state is taken: the patch rule may change the record's state.
    const bool agent_behind = is_agent_version_diff(r) != 0;
    const bool virus_behind = is_virus_version_diff(r);
    const bool patch_behind = is_patch_version_diff(r, r->patch_upd_state) == 1;
    const bool ioa_behind = is_ioa_version_diff(r);
    const bool ioc_behind = is_ioc_version_diff(r);
    const bool brand_behind = is_brand_version_diff(r);
    const bool app_behind = is_app_version_diff(r);
    const step steps[] = {
        {VERSION_AGENT, agent_behind, r->agent_upd_state, true},
        {VERSION_VIRUS, virus_behind, r->virus_upd_state, true},
        {VERSION_PATCH, patch_behind, r->patch_upd_state, g_agent_version.patch[0] != '\0'},
        {VERSION_IOA, ioa_behind, r->ioa_upd_state, mgr_has_ioa()},
        {VERSION_IOC, ioc_behind, r->ioc_upd_state, mgr_has_ioc()},
        {VERSION_BRAND, brand_behind, r->brand_upd_state, true},
        {VERSION_APP, app_behind, r->app_upd_state, mgr_has_app()},
    };
    for (const step& s : steps) {
        if (s.behind) {
            if (stored_null_or_done(s.state)) set_flag_upgrade_state(agent, s.bit, UPGRADE_STATE_NULL);
        } else if (s.state != UPGRADE_STATE_ED && s.may_be_done) {
            set_flag_upgrade_state(agent, s.bit, UPGRADE_STATE_ED);
        }
    }
}

void agent_seesion_event(const agent_event_t* event)
{
    if (!event) return;
    const uint32_t agent = event->agent;
    if (event->event_type == AGENT_EVENT_SESSION_OFFLINE) {
        // A running upgrade is left to finish or time out.
        LOG_OUT(ET_INFO, "agent %u offline event.", agent);
        erase_waiting_map(agent);
        return;
    }
    if (event->event_type != AGENT_EVENT_SESSION_ONLINE) return;

    LOG_OUT(ET_INFO, "agent %u online event.", agent);
    agent_info_t info;
    memset(&info, 0, sizeof(info));
    if (db_get_agent_info(agent, &info) < 0) {
        LOG_OUT(ET_WARN, "db_get_agent_info failed: %u", agent);
        return;
    }
    int flag = agent_check_update(agent, &info, UPD_FLAG_MSG_TYPE_OTHER);
    if (flag > 0) {
        insert_waiting_map(agent, static_cast<uint32_t>(flag));
        LOG_OUT(ET_INFO, "agent %u online, need update", agent);
    }
    // The WAITING just written is still pending: the re-read sees it through the overlay.
    if (!read_current_record(agent, &info)) return;
    reconcile_online(agent, &info);
}

// ---- reports ----

// Hello: the same reconciliation as for an online event, but only for components the platform
// takes, with the log lines of each decision.
static void reconcile_hello(uint32_t agent, agent_info_t* r)
{
    const version_info_t& m = g_agent_version;

    if (is_agent_version_diff(r) != 0) {
        LOG_OUT(ET_INFO, "agent version diff");
        if (stored_null_or_done(r->agent_upd_state)) set_flag_upgrade_state(agent, VERSION_AGENT, UPGRADE_STATE_NULL);
    } else {
        LOG_OUT(ET_INFO, "agent version equal");
        if (r->agent_upd_state != UPGRADE_STATE_ED) {
            LOG_OUT(ET_INFO, "agent agent_upd_state != 1");
            set_flag_upgrade_state(agent, VERSION_AGENT, UPGRADE_STATE_ED);
        }
    }

    if (is_virus_version_diff(r)) {
        LOG_OUT(ET_INFO, "virus version diff");
        if (stored_null_or_done(r->virus_upd_state)) {
            LOG_OUT(ET_INFO, "virus state:%d, set virus upgrade state null", r->virus_upd_state);
            set_flag_upgrade_state(agent, VERSION_VIRUS, UPGRADE_STATE_NULL);
        }
    } else {
        LOG_OUT(ET_INFO, "virus version same");
        if (r->virus_upd_state != UPGRADE_STATE_ED) {
            LOG_OUT(ET_INFO, "virus state:%d, set virus upgrade state upgraded", r->virus_upd_state);
            set_flag_upgrade_state(agent, VERSION_VIRUS, UPGRADE_STATE_ED);
        }
    }

    if (is_patch_version_diff(r, r->patch_upd_state) == 1) {
        if (stored_null_or_done(r->patch_upd_state)) set_flag_upgrade_state(agent, VERSION_PATCH, UPGRADE_STATE_NULL);
    } else if (r->patch_upd_state != UPGRADE_STATE_ED && m.patch[0] != '\0') {
        set_flag_upgrade_state(agent, VERSION_PATCH, UPGRADE_STATE_ED);
    }

    if (is_ioa_version_diff(r)) {
        LOG_OUT(ET_INFO, "ioa version diff");
        if (stored_null_or_done(r->ioa_upd_state)) set_flag_upgrade_state(agent, VERSION_IOA, UPGRADE_STATE_NULL);
    } else if (is_rule_support(r) == 0) {
        LOG_OUT(ET_INFO, "ioa version same");
        if (r->ioa_upd_state != UPGRADE_STATE_ED && mgr_has_ioa()) {
            LOG_OUT(ET_INFO, "ioa_upd_state:%d, ioa_engine:%s", r->ioa_upd_state, m.ioa_engine);
            set_flag_upgrade_state(agent, VERSION_IOA, UPGRADE_STATE_ED);
        }
    }

    if (is_ioc_version_diff(r)) {
        LOG_OUT(ET_INFO, "ioc version diff");
        if (stored_null_or_done(r->ioc_upd_state)) set_flag_upgrade_state(agent, VERSION_IOC, UPGRADE_STATE_NULL);
    } else if (is_rule_support(r) == 0) {
        LOG_OUT(ET_INFO, "ioc version same");
        if (r->ioc_upd_state != UPGRADE_STATE_ED && mgr_has_ioc()) {
            LOG_OUT(ET_INFO, "ioc_upd_state:%d, ioc_engine:%s", r->ioc_upd_state, m.ioc_engine);
            set_flag_upgrade_state(agent, VERSION_IOC, UPGRADE_STATE_ED);
        }
    }

    const bool windows = is_windows_agent(r);
    if (is_app_version_diff(r)) {
        LOG_OUT(ET_INFO, "app version diff");
        if (stored_null_or_done(r->app_upd_state)) set_flag_upgrade_state(agent, VERSION_APP, UPGRADE_STATE_NULL);
    } else if (windows && !version_cmp(r->sys_version, "6.1")) {
        LOG_OUT(ET_INFO, "app version same");
        if (r->app_upd_state != UPGRADE_STATE_ED && mgr_has_app()) {
            LOG_OUT(ET_INFO, "app_upd_state:%d, app_engine:%s", r->app_upd_state, m.app_version);
            set_flag_upgrade_state(agent, VERSION_APP, UPGRADE_STATE_ED);
        }
    }

    if (is_brand_version_diff(r)) {
        LOG_OUT(ET_INFO, "brand version diff");
        if (stored_null_or_done(r->brand_upd_state)) set_flag_upgrade_state(agent, VERSION_BRAND, UPGRADE_STATE_NULL);
    } else if (windows && r->brand_upd_state != UPGRADE_STATE_ED) {
        set_flag_upgrade_state(agent, VERSION_BRAND, UPGRADE_STATE_ED);
    }
}

// DELAY and FAIL: the running upgrade ends against the stored versions.
static void report_short_path(const resp_update_t* report)
{
    const uint32_t agent = report->agent;
    agent_info_t info;
    memset(&info, 0, sizeof(info));
    if (db_get_agent_info(agent, &info) < 0) {
        // The running entry stays until the timeout settles it.
        LOG_OUT(ET_WARN, "db_get_agent_info failed: %u", agent);
        return;
    }
    // A postponed upgrade does not count towards frequency control.
    if (report->status == UPGRADE_STATUS_DELAY) decrease_update_count(agent);
    erase_running_map(agent, &info);
    if (report->status == UPGRADE_STATUS_DELAY) return;

    int flag = agent_check_update(agent, &info, UPD_FLAG_MSG_TYPE_OTHER);
    std::string text = oste_i18n_get_utf8_2("SEND_UPGRADE_TIMEOUT", "");
    if (flag > 0) insert_waiting_map(agent, static_cast<uint32_t>(flag));
    store_error_texts(agent, report->ver_type, text);
}

static bool all_digits(const char* s)
{
    if (!*s) return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The console's text for a failed upgrade: the catalogue's text for an error code, the agent's
// own text otherwise.
static std::string error_text(uint32_t agent, const char* reported)
{
    if (reported[0] == '\0') {
        LOG_OUT(ET_WARN, "agent %u upd failed, error msg is empty", agent);
        return oste_i18n_get_utf8_2("UPD_UNKNOW_ERR_MSG", "");
    }
    if (all_digits(reported)) {
        LOG_OUT(ET_INFO, "agent [%u] error_msg code is %s", agent, reported);
        std::string text = oste_i18n_get_utf8_2(reported, oste_i18n_get_utf8_2("UPD_UNKNOW_ERR_MSG", "").c_str());
        LOG_OUT(ET_INFO, "agent [%u] error msg is %s", agent, text.c_str());
        return text;
    }
    LOG_OUT(ET_INFO, "agent %u error_msg: %s", agent, reported);
    return reported;
}

// ERROR, SUCCESS, HELLO: the reported versions are stored and judged.
static void report_full_path(const resp_update_t* report)
{
    const uint32_t agent = report->agent;
    if (report->agent_version[0] == '\0' || report->virus_version[0] == '\0') {
        LOG_OUT(ET_WARN, "agent version is null: %u", agent);
        return;
    }
    agent_info_t info;
    memset(&info, 0, sizeof(info));
    if (db_get_agent_info(agent, &info) < 0) {
        LOG_OUT(ET_WARN, "db_get_agent_info failed: %u", agent);
        return;
    }
    if (info.agentid[0] == '\0' && report->status == UPGRADE_STATUS_HELLO) {
        LOG_OUT(ET_WARN,
                "agent %u hello message,get agent info failed,\t\t\t\t\tdon't upgrade this agent in hello msg, online "
                "event to upgrade",
                agent);
        return;
    }

    str_strlcpy(info.agent_version, report->agent_version, sizeof(info.agent_version));
    str_strlcpy(info.virus_version, report->virus_version, sizeof(info.virus_version));
    str_strlcpy(info.ioa_version, report->ioa_version, sizeof(info.ioa_version));
    str_strlcpy(info.ioc_version, report->ioc_version, sizeof(info.ioc_version));
    str_strlcpy(info.brand_version, report->brand_version, sizeof(info.brand_version));
    str_strlcpy(info.app_version, report->app_version, sizeof(info.app_version));
    if (report->patch_version[0] != '\0')
        str_strlcpy(info.patch_version, report->patch_version, sizeof(info.patch_version));
    db_set_agent_info(agent, &info);

    erase_running_map(agent, &info);
    const UpdFlagMsgType type =
        report->status == UPGRADE_STATUS_HELLO ? UPD_FLAG_MSG_TYPE_HELLO : UPD_FLAG_MSG_TYPE_OTHER;
    int flag = agent_check_update(agent, &info, type);
    if (flag > 0) insert_waiting_map(agent, static_cast<uint32_t>(flag));

    switch (report->status) {
    case UPGRADE_STATUS_SUCCESS:
        // -1 (manager updating) has the brand bit too: the counter stays.
        if (static_cast<uint32_t>(flag) & VERSION_BRAND) return;
        clear_update_brand_count(agent);
        return;
    case UPGRADE_STATUS_ERROR: store_error_texts(agent, report->ver_type, error_text(agent, report->error_msg)); return;
    case UPGRADE_STATUS_HELLO:
        if (!read_current_record(agent, &info)) return;
        reconcile_hello(agent, &info);
        return;
    default: return;
    }
}

void agent_update_status(resp_update_t* report)
{
    if (!report) return;
    sched_count_report(report->status);
    LOG_OUT(ET_INFO,
            "agent %u status %d, agent version: %s virus version: %s patch version: %s type: %u ioa version:%s, ioc "
            "version:%s, brand version:%s, app_version:%s",
            report->agent, report->status, report->agent_version, report->virus_version, report->patch_version,
            report->ver_type, report->ioa_version, report->ioc_version, report->brand_version, report->app_version);
    switch (report->status) {
    case UPGRADE_STATUS_UPD: update_running_time(report->agent); return;
    case UPGRADE_STATUS_DELAY:
    case UPGRADE_STATUS_FAIL: report_short_path(report); return;
    case UPGRADE_STATUS_ERROR:
    case UPGRADE_STATUS_SUCCESS:
    case UPGRADE_STATUS_HELLO: report_full_path(report); return;
    default: return;
    }
}
