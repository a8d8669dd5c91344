// The update notification: which components to upgrade, the versions the manager offers, the
// agent's brand zone and OS type, sent to the agent over the bus; and the agent's reply.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "autolog.h"
#include "cl_event.h"
#include "ostupdatemgr.pb.h"
#include "protocol/protocol.h"
#include "rules/rules.h"
#include "scheduler/scheduler.h"
#include "store/store.h"
#include "str_util.h"

using pb_ostupmgr::OstUpgradeMsg;

static const int NOTIFY_TIMEOUT_S = 5;

static protocol_bus_request_fn s_bus_request = nullptr;  // handed over by the core

void protocol_set_bus_request(protocol_bus_request_fn send)
{
    s_bus_request = send;
}
static protocol_metrics_t s_notify_counters = {};

// Domestic agents: the OS type follows the agent's own version.
static pb_ostupmgr::OstUpgOSType domestic_os(const char* agent_version)
{
    unsigned a = 0, b = 0, c = 0;
    if (sscanf(agent_version, "%u.%u.%u", &a, &b, &c) == 3 && a == 3 && b == 6) {
        switch (c) {
        case 5:
        case 7:
        case 8:
        case 11:
        case 13:
        case 16:
        case 18:
        case 20: return pb_ostupmgr::OS_DOMESTIC_X86;
        case 3: return pb_ostupmgr::OS_CENTOS;
        default: return pb_ostupmgr::OS_DOMESTIC_X64;
        }
    }
    return pb_ostupmgr::OS_DOMESTIC_X64;
}

// The OS type of the notification per platform (UPGRADE_PLATFORM_MAP), indexed by code.
static const pb_ostupmgr::OstUpgOSType PLATFORM_OS[UPGRADE_PLATFORM_COUNT] = {
#define X(CODE, KIND, CATALOGUE, OS, ...) pb_ostupmgr::OS,
    UPGRADE_PLATFORM_MAP(X)
#undef X
};

// The OS type and program version for the agent's platform; false (logged) for a platform the
// manager has no package for.
static bool platform_target(uint32_t agent, const agent_info_t& info, pb_ostupmgr::OstUpgOSType* os,
                            const char** component)
{
    const upgrade_platform_info_t* p = upgrade_platform(info.host_plat);
    if (!p) {
        LOG_OUT(ET_WARN, "unknown agent %u plat type:%d.", agent, info.host_plat);
        return false;
    }
    if (p->kind == PLAT_KIND_RETIRED) {
        LOG_OUT(ET_WARN, "unused host plat %d", info.host_plat);
        return false;
    }
    *os = p->kind == PLAT_KIND_DOMESTIC ? domestic_os(info.agent_version) : PLATFORM_OS[p->code];
    *component = platform_catalogue_field(p->code);
    return true;
}

// The zone whose brand package applies to the agent, lower case; "default" when none resolves.
static void brand_zone(uint32_t agent, const agent_info_t& info, char zone[64])
{
    brand_info_t binfo;
    memset(&binfo, 0, sizeof(binfo));
    if (do_get_zone_id_or_version(0, info.zone_id, &binfo) == 0) {
        // A walk that found no brand entry anywhere leaves the zone empty: the root's brand applies.
        str_strlcpy(zone, binfo.zone_id[0] ? binfo.zone_id : "default", 64);
    } else {
        str_strlcpy(zone, "default", 64);
        LOG_OUT_LIMITED(ET_WARN, "fail to get %u zone_id", agent);
    }
    for (char* p = zone; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    LOG_OUT(ET_INFO, "the agent:%u in brand zone id:%s", agent, zone);
}

// Builds and sends the notification to `addr`; 0 when it went out.
static int send_notification(uint32_t agent, uint32_t update_flag, const lum_addr_st* addr)
{
    agent_info_t info;
    memset(&info, 0, sizeof(info));
    if (db_get_agent_info(agent, &info) != 0) {
        LOG_OUT(ET_WARN, "fail to get agent %u info from db.", agent);
        return -1;
    }
    char zone[64];
    brand_zone(agent, info, zone);

    OstUpgradeMsg m;
    pb_ostupmgr::OstUpgVersion* v = m.mutable_version();
    if (!v) {
        LOG_OUT(ET_WARN, "fail to mutable version for agent:%u.", agent);
        return -1;
    }
    // Every notification carries all five databases and the program; the flag says what to take.
    const version_info_t& mgr = mgr_catalogue();
    v->set_virsudb(mgr.virus);
    v->set_patchdb(mgr.patch);
    v->set_ioadb(mgr.ioa_engine);
    v->set_iocdb(mgr.ioc_engine);
    v->set_appdb(mgr.app_version);
    m.set_cmd(pb_ostupmgr::UPGRADE_CMD_UPDATE);
    m.set_agent_id(agent);
    m.set_ver_type(update_flag);
    m.set_status(pb_ostupmgr::UPGRADE_STATUS_UPD);
    m.set_zone_id(zone);

    pb_ostupmgr::OstUpgOSType os;
    const char* component = nullptr;
    if (!platform_target(agent, info, &os, &component)) return -1;
    m.set_os(os);
    v->set_component(component);

    std::string body;
    if (!m.SerializeToString(&body)) return -1;
    char* frame = nullptr;
    int32_t n = build_module_msg(body.data(), static_cast<uint32_t>(body.size()), &frame);
    if (n < 0) return -1;
    int r = s_bus_request ? s_bus_request(addr, 0, frame, static_cast<uint32_t>(n), agent_update_resp,
                                          reinterpret_cast<void*>(static_cast<uintptr_t>(agent)), NOTIFY_TIMEOUT_S)
                          : LUM_ERR_FAIL;
    free(frame);
    if (r != 0) {
        // Nothing went out and no reply will come: the caller must not count the agent as told.
        LOG_OUT(ET_WARN, "failed to send update notify to agent:%u, %s", agent, lum_ipc_strerror(r));
        return -1;
    }
    return 0;
}

int notify_agent_update(uint32_t agent, uint32_t update_flag)
{
    lum_addr_st* addr = lum_addr_create2("agt_upd", LUM_LOC_AGNT, agent, 0);
    if (!addr) {
        LOG_OUT(ET_WARN, "fail to create agent %u ipc addr.", agent);
        s_notify_counters.notifications_not_sent++;
        return -1;
    }
    int ret = send_notification(agent, update_flag, addr);
    lum_addr_destroy(addr);
    (ret == 0 ? s_notify_counters.notifications_sent : s_notify_counters.notifications_not_sent)++;
    return ret;
}

void agent_update_resp(int res, uint32_t cmd, const void* msg, uint32_t size, void* userdata)
{
    (void)cmd;
    const uint32_t agent = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
    if (msg && res >= 0) {
        const uint8_t* b = static_cast<const uint8_t*>(msg);
        // The body is read within what arrived: a header cut short or a msg_len beyond the
        // received bytes is an undecodable reply.
        uint32_t len = 0;
        int check = module_frame_check(b, size, UINT32_MAX, &len);
        if (check == MODULE_FRAME_OK || check == MODULE_FRAME_BAD_SIZE) {
            OstUpgradeMsg reply;
            if (check == MODULE_FRAME_OK && reply.ParseFromArray(b + MODULE_HEADER_LEN, static_cast<int>(len))) return;
            LOG_OUT(ET_INFO, "Failed to parse upgrate info from agent:%u response.", agent);
        } else {
            // The tag's bytes as they came, each non-printable one as \xNN; a byte that did not
            // come is left empty.
            std::string c[4];
            for (uint32_t i = 0; i < 4 && i < size; i++) c[i] = str_escape(b + i, 1);
            LOG_OUT(ET_INFO, "agentid %u response invalid version massage hreader:[%s %s %s %s]", agent, c[0].c_str(),
                    c[1].c_str(), c[2].c_str(), c[3].c_str());
        }
    } else {
        LOG_OUT(ET_WARN, "failed to send update notify to agent:%u, %s", agent, lum_ipc_strerror(res));
    }
    s_notify_counters.notifications_undelivered++;
    resp_update_t report;
    memset(&report, 0, sizeof(report));
    report.agent = agent;
    report.status = UPGRADE_STATUS_FAIL;
    agent_update_status(&report);
}

void protocol_metrics(protocol_metrics_t* out)
{
    if (out) *out = s_notify_counters;
}
