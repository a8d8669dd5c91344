// Hello and status messages from agents: decode, answer, hand the report to the scheduler.
#include "protocol/protocol.h"

#include <cstring>

#include "autolog.h"
#include "lum_ipc.h"
#include "ostupdatemgr.pb.h"
#include "scheduler/scheduler.h"
#include "str_util.h"

using pb_ostupmgr::OstUpgradeMsg;

// The caller's cmd and os are cast to the protobuf enums without a range check, so an agent gets
// back the values it sent.
std::string serialize_protobuf_msg(int cmd, int os, uint32_t agent_id)
{
    OstUpgradeMsg reply;
    reply.set_cmd(static_cast<pb_ostupmgr::OstUpgIPCCmd>(cmd));
    reply.set_agent_id(agent_id);
    reply.set_mgr_id(lum_get_hostid());
    reply.set_os(static_cast<pb_ostupmgr::OstUpgOSType>(os));
    std::string out;
    reply.SerializeToString(&out);
    return out;
}

// The report as the scheduler sees it; versions cut to 63 characters, the error text to 255.
static void fill_report(const OstUpgradeMsg& uinfo, resp_update_t* rec)
{
    // Whatever is not set afterwards stays zero or an empty string, so a message without a version
    // block reports seven empty versions. The callers must set ver_type, status and error_msg
    // after this call, since it wipes the record.
    memset(rec, 0, sizeof(*rec));
    rec->agent = uinfo.agent_id();
    if (uinfo.has_version()) {
        const pb_ostupmgr::OstUpgVersion& v = uinfo.version();
        str_strlcpy(rec->agent_version, v.component().c_str(), sizeof(rec->agent_version));
        str_strlcpy(rec->virus_version, v.virsudb().c_str(), sizeof(rec->virus_version));
        str_strlcpy(rec->patch_version, v.patchdb().c_str(), sizeof(rec->patch_version));
        str_strlcpy(rec->ioa_version, v.ioadb().c_str(), sizeof(rec->ioa_version));
        str_strlcpy(rec->ioc_version, v.iocdb().c_str(), sizeof(rec->ioc_version));
        str_strlcpy(rec->brand_version, v.branddb().c_str(), sizeof(rec->brand_version));
        str_strlcpy(rec->app_version, v.appdb().c_str(), sizeof(rec->app_version));
    }
}

// One agent may not report for another: the report is dropped (the reply still goes out).
static void hand_report(resp_update_t* rec, uint32_t sender_hostid)
{
    // rec->agent is what the message claims, sender_hostid what the bus says: a message from host
    // 9 claiming agent 7 stops here.
    if (rec->agent != sender_hostid) {
        LOG_OUT_LIMITED(ET_WARN, "agent_id %u in message differs from sender hostid %u, report ignored", rec->agent,
                        sender_hostid);
        return;
    }
    // rec lives on the stack of the response function, so the pointer is valid only during this
    // call.
    agent_update_status(rec);
}

int response_agent_hello(const OstUpgradeMsg& uinfo, std::string& response, uint32_t sender_hostid)
{
    LOG_OUT(ET_INFO, "agentid %u hello.", uinfo.agent_id());
    // The reply is built before the report is handed on, so it depends neither on the sender check
    // nor on what the scheduler does.
    response = serialize_protobuf_msg(uinfo.cmd(), uinfo.os(), uinfo.agent_id());

    resp_update_t rec;
    fill_report(uinfo, &rec);
    // The message's own ver_type and status are ignored for a hello; these two fixed values
    // replace them.
    rec.ver_type = 0;
    rec.status = UPGRADE_STATUS_HELLO;
    hand_report(&rec, sender_hostid);
    return static_cast<int>(response.size());
}

int response_agent_status(const OstUpgradeMsg& uinfo, std::string& response, uint32_t sender_hostid)
{
    // The level is tested first so that the error text is not escaped for a line that would be
    // dropped.
    if (s_log_level >= ET_DEBUG) {
        std::string text = str_escape(uinfo.error_msg().data(), uinfo.error_msg().size());
        LOG_OUT(ET_DEBUG, "agentid %u status:%d error_msg:%s", uinfo.agent_id(), uinfo.status(), text.c_str());
    }
    response = serialize_protobuf_msg(uinfo.cmd(), uinfo.os(), uinfo.agent_id());

    resp_update_t rec;
    fill_report(uinfo, &rec);
    // Taken from the message as they are, with no range check here; the scheduler receives the
    // agent's raw numbers.
    rec.ver_type = uinfo.ver_type();
    rec.status = uinfo.status();
    str_strlcpy(rec.error_msg, uinfo.error_msg().c_str(), sizeof(rec.error_msg));
    hand_report(&rec, sender_hostid);
    return static_cast<int>(response.size());
}

// "0x%0x " per byte, the byte taken as signed and widened, into a 1024-byte buffer cut when full.
static void dump_bytes(const uint8_t* p, uint32_t size, char* buf, size_t cap)
{
    // Byte 0x41 is written as "0x41 ", while 0xff is sign-extended and becomes "0xffffffff ".
    size_t used = 0;
    buf[0] = '\0';
    for (uint32_t i = 0; i < size && used + 1 < cap; i++) {
        int n = snprintf(buf + used, cap - used, "0x%0x ",
                         static_cast<unsigned>(static_cast<int32_t>(static_cast<int8_t>(p[i]))));
        if (n < 0) break;
        // snprintf returns the length it wanted, so a cut entry can push used past cap. The loop
        // condition then stops before cap - used could wrap.
        used += static_cast<size_t>(n);
    }
    buf[cap - 1] = '\0';
}

int response_protobuf_msg(const void* msg, uint32_t size, uint32_t agentid, std::string& response)
{
    if (!msg) return -1;
    OstUpgradeMsg uinfo;
    // The body must be bare protobuf here: the module header has to be stripped by the caller.
    if (!uinfo.ParseFromArray(msg, static_cast<int>(size))) {
        char dump[1024];
        dump_bytes(static_cast<const uint8_t*>(msg), size, dump, sizeof(dump));
        LOG_OUT(ET_DEBUG, "msg len:%d msg:%s", static_cast<int>(size), dump);
        LOG_OUT(ET_INFO, "Failed to parse upgrate info from agent:%u.", agentid);
        return -1;
    }
    LOG_OUT(ET_DEBUG, "recv agent:%u protobuf cmd:%d.", agentid, uinfo.cmd());
    // agentid is passed on as sender_hostid, the value hand_report compares with the agent_id
    // inside the message.
    switch (uinfo.cmd()) {
    case pb_ostupmgr::UPGRADE_CMD_HELLO: return response_agent_hello(uinfo, response, agentid);
    case pb_ostupmgr::UPGRADE_CMD_STATUS: return response_agent_status(uinfo, response, agentid);
    default: LOG_OUT(ET_INFO, "unsupport proto type %d from agentid %u.", uinfo.cmd(), agentid); return 0;
    }
}
