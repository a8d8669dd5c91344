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

// Reads the agent's record through the ledger: the document with the states not yet written on
// top. False (logged) when the read failed.
static bool read_record(uint32_t agent, agent_info_t* info)
{
    if (ledger_read(agent, info) < 0) {
        LOG_OUT(ET_WARN, "db_get_agent_info failed: %u", agent);
        return false;
    }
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
    for (int i = 0; i < UPGRADE_COMPONENT_COUNT; i++) {
        const upgrade_component_t c = static_cast<upgrade_component_t>(i);
        int& state = r->*UPGRADE_COMPONENTS[c].state;
        // The state is taken after the rule: the patch rule may change it.
        const bool behind = component_behind(c, r, state) == 1;
        const uint32_t bit = UPGRADE_COMPONENTS[c].flag;
        if (behind) {
            if (stored_null_or_done(state)) ledger_set(agent, bit, UPGRADE_STATE_NULL, LEDGER_RECONCILED);
        } else if (state != UPGRADE_STATE_ED && component_offered(c)) {
            ledger_set(agent, bit, UPGRADE_STATE_ED, LEDGER_RECONCILED);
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
    if (!read_record(agent, &info)) return;
    int flag = agent_check_update(agent, &info, UPD_FLAG_MSG_TYPE_OTHER);
    if (flag > 0) {
        insert_waiting_map(agent, static_cast<uint32_t>(flag));
        LOG_OUT(ET_INFO, "agent %u online, need update", agent);
    }
    // The WAITING just written is still pending: the ledger's re-read shows it.
    if (!read_record(agent, &info)) return;
    // A component queued earlier and current now (the agent upgraded it elsewhere) leaves the
    // queue as it is recorded done, so that no later notification asks for it again.
    if (flag >= 0) settle_queued_current(agent, &info);
    reconcile_online(agent, &info);
}

// ---- reports ----

// The hello pass's log lines per component (main order): behind, current (and on a platform that
// takes it), stored state withdrawn (%d: the state), marked done (%d: the state, %s: the manager's
// version). Null: no line.
static const struct {
    const char* behind;
    const char* current;
    const char* withdrawn;
    const char* done;
} HELLO_LINES[UPGRADE_COMPONENT_COUNT] = {
    {"agent version diff", "agent version equal", nullptr, "agent agent_upd_state != 1"},
    {"virus version diff", "virus version same", "virus state:%d, set virus upgrade state null",
     "virus state:%d, set virus upgrade state upgraded"},
    {nullptr, nullptr, nullptr, nullptr},
    {"ioa version diff", "ioa version same", nullptr, "ioa_upd_state:%d, ioa_engine:%s"},
    {"ioc version diff", "ioc version same", nullptr, "ioc_upd_state:%d, ioc_engine:%s"},
    {"brand version diff", nullptr, nullptr, nullptr},
    {"app version diff", "app version same", nullptr, "app_upd_state:%d, app_engine:%s"},
};

// The manager's version a "done" line of the hello pass shows.
static const char* hello_manager_version(upgrade_component_t c)
{
    const version_info_t& m = mgr_catalogue();
    switch (c) {
    case UPGRADE_COMPONENT_IOA: return m.ioa_engine;
    case UPGRADE_COMPONENT_IOC: return m.ioc_engine;
    case UPGRADE_COMPONENT_APP: return m.app_version;
    default: return "";
    }
}

// Hello: the same reconciliation as for an online event, but a current component is marked done
// only where the platform takes it (the table's hello gate), with the log lines of each decision.
static void reconcile_hello(uint32_t agent, agent_info_t* r)
{
    for (upgrade_component_t c : UPGRADE_SETTLE_ORDER) {
        const auto& lines = HELLO_LINES[c];
        int& state = r->*UPGRADE_COMPONENTS[c].state;
        const uint32_t bit = UPGRADE_COMPONENTS[c].flag;
        if (component_behind(c, r, state) == 1) {
            if (lines.behind) LOG_OUT(ET_INFO, "%s", lines.behind);
            if (stored_null_or_done(state)) {
                if (lines.withdrawn) LOG_OUT(ET_INFO, lines.withdrawn, state);
                ledger_set(agent, bit, UPGRADE_STATE_NULL, LEDGER_RECONCILED);
            }
        } else if (component_gate_open(COMPONENT_JUDGE[c].hello, r)) {
            if (lines.current) LOG_OUT(ET_INFO, "%s", lines.current);
            if (state != UPGRADE_STATE_ED && component_offered(c)) {
                if (lines.done) LOG_OUT(ET_INFO, lines.done, state, hello_manager_version(c));
                ledger_set(agent, bit, UPGRADE_STATE_ED, LEDGER_RECONCILED);
            }
        }
    }
}

// DELAY and FAIL: the running upgrade ends against the stored versions.
static void report_short_path(const resp_update_t* report)
{
    const uint32_t agent = report->agent;
    agent_info_t info;
    // The running entry stays until the timeout settles it.
    if (!read_record(agent, &info)) return;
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
    if (!read_record(agent, &info)) return;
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
    // A failed write is logged by the store; the report is still settled from the versions it
    // carries, and the agent's next report or hello writes them again.
    (void)db_set_agent_info(agent, &info);

    erase_running_map(agent, &info);
    const UpdFlagMsgType type =
        report->status == UPGRADE_STATUS_HELLO ? UPD_FLAG_MSG_TYPE_HELLO : UPD_FLAG_MSG_TYPE_OTHER;
    int flag = agent_check_update(agent, &info, type);
    if (flag > 0) insert_waiting_map(agent, static_cast<uint32_t>(flag));
    // -1: a manager update runs, nothing is judged against its catalogue.
    if (flag >= 0) settle_queued_current(agent, &info);

    switch (report->status) {
    case UPGRADE_STATUS_SUCCESS:
        // -1 (manager updating) has the brand bit too: the counter stays.
        if (static_cast<uint32_t>(flag) & VERSION_BRAND) return;
        clear_update_brand_count(agent);
        return;
    case UPGRADE_STATUS_ERROR: store_error_texts(agent, report->ver_type, error_text(agent, report->error_msg)); return;
    case UPGRADE_STATUS_HELLO:
        if (!read_record(agent, &info)) return;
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
