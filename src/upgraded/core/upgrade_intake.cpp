// Everything that arrives over the bus: framed agent messages (command 0), control commands of
// sibling services (other commands) and one-way session events.
#include "core/core.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "autolog.h"
#include "protocol/protocol.h"
#include "scheduler/scheduler.h"
#include "str_util.h"

enum { CTRL_REPLY_BUF = 128 };

static void send_reply(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t reqid, uint32_t cmd, char** buf,
                       uint32_t len)
{
    lum_ipc_response(ipc, sender, reqid, cmd, *buf, len);
    free(*buf);
    *buf = nullptr;
}

int recv_ipc_msg(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t cmd, uint32_t reqid, const void* msg,
                 uint32_t size, uint32_t agentid, char** resp_buf)
{
    (void)ipc;
    (void)sender;
    (void)reqid;
    char reply[CTRL_REPLY_BUF];
    memset(reply, 0, sizeof(reply));
    LOG_OUT(ET_DEBUG, "recv agent:%u lua or php cmd:%d.", agentid, static_cast<int>(cmd));

    const char* text = static_cast<const char*>(msg);
    const int usable = CTRL_REPLY_BUF - 1;
    int n;
    switch (cmd) {
    case CTRL_CMD_MANAGER_UPDATE: n = resp_lua_update_state(text, size, reply, usable); break;
    case CTRL_CMD_RULE_UPDATE: n = recv_osteupdrule_update_state(text, size, reply, usable); break;
    case CTRL_CMD_BRAND: n = resp_update_brand(text, size, reply, usable); break;
    case CTRL_CMD_RELOAD: n = resp_update_conf(text, size, reply, usable); break;
    case CTRL_CMD_DUMP: n = resp_debug_dump(text, size, reply, usable); break;
    case CTRL_CMD_RESUME: n = resp_brake_resume(text, size, reply, usable); break;
    case CTRL_CMD_AGENT_VIEW: n = resp_agent_view(text, size, reply, usable); break;
    default:
        LOG_OUT(ET_WARN, "recv agentid %u unsupport cmd:%d, ignore the message", agentid, static_cast<int>(cmd));
        return -1;
    }
    if (n < 1) return n;
    if (n > usable) n = usable;

    // The reply goes out without a terminating NUL: "OK" is two bytes.
    char* block = static_cast<char*>(malloc(static_cast<size_t>(n)));
    if (!block) {
        LOG_OUT(ET_ERROR, "malloc memory failed, size: %d", n);
        return -1;
    }
    memcpy(block, reply, static_cast<size_t>(n));
    *resp_buf = block;
    return n;
}

// A framed agent message: checked, decoded and answered. Every refusal gets an empty reply so the
// agent's request completes.
static void recv_agent_msg(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t reqid, uint32_t cmd, const uint8_t* msg,
                           uint32_t size)
{
    char* out = nullptr;
    uint32_t hostid = lum_addr_get_hostid(sender);

    // Never read past what arrived: a header cut short, or a body shorter than it claims, is
    // refused like an oversized one.
    uint32_t msg_len = 0;
    switch (module_frame_check(msg, size, MODULE_MAX_AGENT_MSG, &msg_len)) {
    case MODULE_FRAME_OK: break;
    case MODULE_FRAME_EMPTY:
        LOG_OUT(ET_INFO, "recv ipc message, but message length is %d, ignore the message.", 0);
        send_reply(ipc, sender, reqid, cmd, &out, 0);
        return;
    case MODULE_FRAME_BAD_VERSION: {
        // The tag's bytes as they came, each non-printable one as \xNN; a byte that did not come
        // is left empty.
        std::string c[4];
        for (uint32_t i = 0; i < 4 && i < size; i++) c[i] = str_escape(msg + i, 1);
        LOG_OUT(ET_INFO, "recv invalid version massage hreader:[%s %s %s %s] from agentid:%u", c[0].c_str(),
                c[1].c_str(), c[2].c_str(), c[3].c_str(), hostid);
        send_reply(ipc, sender, reqid, cmd, &out, 0);
        return;
    }
    default: {
        // The size logged: what arrived when the header itself is cut short, else the claimed
        // body length.
        uint32_t logged = size < MODULE_HEADER_LEN ? size : module_msg_len(msg);
        LOG_OUT(ET_INFO, "recv invalid message size:%d from agentid %d.", static_cast<int>(logged),
                static_cast<int>(sender->hostid));
        send_reply(ipc, sender, reqid, cmd, &out, 0);
        return;
    }
    }
    uint16_t proto_type = module_proto_type(msg);
    if (proto_type != MODULE_PROTO_PROTOBUF) {
        LOG_OUT(ET_INFO, "unsupport proto type %d from agentid %u.", proto_type, hostid);
        send_reply(ipc, sender, reqid, cmd, &out, 0);
        return;
    }

    std::string reply;
    int n = response_protobuf_msg(msg + MODULE_HEADER_LEN, msg_len, hostid, reply);
    if (n < 0) return;
    if (n == 0) {
        send_reply(ipc, sender, reqid, cmd, &out, 0);
        return;
    }
    int32_t total = build_module_msg(reply.data(), static_cast<uint32_t>(n), &out);
    if (total < 0) return;
    send_reply(ipc, sender, reqid, cmd, &out, static_cast<uint32_t>(total));
}

void recv_request_msg(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t reqid, uint32_t cmd, const void* msg,
                      uint32_t size, void* userdata)
{
    (void)userdata;
    if (!msg) {
        LOG_OUT(ET_WARN, "msg is null");
        return;
    }
    if (s_log_level >= ET_DEBUG) {
        std::string name = str_escape(sender->name, strnlen(sender->name, sizeof(sender->name)));
        LOG_OUT(ET_DEBUG, "recv senderName:%s, cmd:%d, hostid:%u.", name.c_str(), static_cast<int>(cmd),
                sender->hostid);
    }

    if (cmd != 0) {
        // Control commands come from sibling services of the management server, never from agents.
        if (sender->loc == LUM_LOC_AGNT) {
            LOG_OUT_LIMITED(ET_WARN, "refuse cmd:%d from agent location, hostid:%u", static_cast<int>(cmd),
                            sender->hostid);
            return;
        }
        char* out = nullptr;
        int n = recv_ipc_msg(ipc, sender, cmd, reqid, msg, size, lum_addr_get_hostid(sender), &out);
        if (n < 0) return;
        send_reply(ipc, sender, reqid, cmd, &out, static_cast<uint32_t>(n));
        return;
    }
    recv_agent_msg(ipc, sender, reqid, cmd, static_cast<const uint8_t*>(msg), size);
}

void agent_event_msg(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t cmd, const void* msg, uint32_t size,
                     void* userdata)
{
    (void)ipc;
    (void)userdata;
    if (cmd != LUM_CMD_AGENT_EVENT) {
        LOG_OUT(ET_INFO, "recv ipc message, unsupport cmd type:%d, ignore the message.", static_cast<int>(cmd));
        return;
    }
    // Session events come from the session gateway; an agent cannot announce sessions itself.
    if (sender && sender->loc == LUM_LOC_AGNT) {
        LOG_OUT_LIMITED(ET_WARN, "refuse session event from agent location, hostid:%u", sender->hostid);
        return;
    }
    if (!msg || size < sizeof(agent_event_t)) {
        LOG_OUT(ET_WARN, "session event of %u bytes is too short, ignore the message.", size);
        return;
    }
    agent_event_t event;
    memcpy(&event, msg, sizeof(event));
    agent_seesion_event(&event);
}
