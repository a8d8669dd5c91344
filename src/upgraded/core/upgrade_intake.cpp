// Everything that arrives over the bus: framed agent messages (command 0), control commands of
// sibling services (other commands) and one-way session events.
//
// Control commands are answered in the bus callback. Agent frames and session events wait in one
// FIFO and are handled from the loop a slice per turn (see the intake queue below): an agent frame
// costs milliseconds of database work, and after a broker restart the whole fleet says hello at
// once, so a control request must not wait until every frame read before it has been handled.
#include "core/core.h"
#include "core/core_internal.h"

#include <uv.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "autolog.h"
#include "cl_event.h"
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

// A session event as the bus delivered it: true when it is one to hand to the scheduler, else
// logged and false.
static bool agent_event_acceptable(const lum_addr_st* sender, uint32_t cmd, const void* msg, uint32_t size)
{
    if (cmd != LUM_CMD_AGENT_EVENT) {
        LOG_OUT(ET_INFO, "recv ipc message, unsupport cmd type:%d, ignore the message.", static_cast<int>(cmd));
        return false;
    }
    // Session events come from the session gateway; an agent cannot announce sessions itself.
    if (sender && sender->loc == LUM_LOC_AGNT) {
        LOG_OUT_LIMITED(ET_WARN, "refuse session event from agent location, hostid:%u", sender->hostid);
        return false;
    }
    if (!msg || size < sizeof(agent_event_t)) {
        LOG_OUT(ET_WARN, "session event of %u bytes is too short, ignore the message.", size);
        return false;
    }
    return true;
}

// ---- the intake queue ----
//
// Agent frames and session events in arrival order, one queue for both so that an agent's frames
// and the events about it keep their order. Each entry is a copy of what the bus callback was
// given (the bus client's buffers are its own). A slice handles at most INTAKE_SLICE_FRAMES
// entries (at least one: a hello costs about 5 ms) and stops once INTAKE_SLICE_NS have gone by,
// the share of a turn the bus client gave agent frames before. While the bus client is still
// delivering a backlog (it handed over a whole turn's share, INTAKE_BUS_SHARE frames, since the
// last slice: more waits in its buffer or the socket, a control command among it maybe), a slice
// stops after INTAKE_DRAIN_NS instead, so the loop turns quickly, the socket drains about as fast
// as the broker fills it, and the backlog waits here while the control commands behind it are
// answered. Once it is drained, the long slices keep agent frames' share of the loop beside the
// timers and walk slices.
//
// The bound: with INTAKE_MAX_FRAMES entries or INTAKE_MAX_BYTES of bodies queued, each new entry
// first makes room by handling the oldest ones at once, in the bus callback, as every frame was
// handled before the queue existed. Order holds, memory stays bounded, and the bus client's own
// per-turn budget and read pause push back on the broker again.

namespace {

struct intake_entry {
    lum_ipc_st* ipc;  // the handle to answer through; null once its connection was lost
    lum_addr_st sender;
    uint32_t reqid;
    uint32_t cmd;
    bool event;  // a session event (no reply), else an agent frame
    std::string body;
};

}  // namespace

static const size_t INTAKE_SLICE_FRAMES = 64;
static const uint64_t INTAKE_SLICE_NS = 20 * 1000 * 1000;
static const uint64_t INTAKE_DRAIN_NS = 5 * 1000 * 1000;
static const size_t INTAKE_BUS_SHARE = 64;  // frames the bus client dispatches in one turn at most
static const size_t INTAKE_MAX_FRAMES = 50000;
static const size_t INTAKE_MAX_BYTES = 32u << 20;

static std::deque<intake_entry> s_intake;
static size_t s_intake_bytes = 0;
// The slices run from a check handle, right after the loop's poll for I/O, so what one poll
// read is handled (within a slice's budget) before the next turn's timers, as when every frame was
// handled in the bus callback. The idle handle does nothing but keep the poll from blocking while
// entries wait. Both null: not started, frames are handled at once.
struct intake_handles {
    uv_idle_t idle;
    uv_check_t check;
    int open;  // handles not closed yet
};
static intake_handles* s_intake_h = nullptr;
static size_t s_intake_max_frames = INTAKE_MAX_FRAMES;
static size_t s_intake_max_bytes = INTAKE_MAX_BYTES;
static uint64_t s_intake_made_room = 0;  // entries handled in the bus callback to keep the bound
static size_t s_intake_arrived = 0;      // entries queued since the last slice began

static void intake_handle(const intake_entry& e)
{
    if (e.event) {
        agent_event_t event;
        memcpy(&event, e.body.data(), sizeof(event));
        agent_seesion_event(&event);
    } else {
        recv_agent_msg(e.ipc, &e.sender, e.reqid, e.cmd, reinterpret_cast<const uint8_t*>(e.body.data()),
                       static_cast<uint32_t>(e.body.size()));
    }
}

// Takes the oldest entry out of the queue and handles it.
static void intake_handle_oldest(void)
{
    intake_entry e = std::move(s_intake.front());
    s_intake.pop_front();
    s_intake_bytes -= e.body.size();
    intake_handle(e);
}

static void intake_stop_handles(void)
{
    uv_idle_stop(&s_intake_h->idle);
    uv_check_stop(&s_intake_h->check);
}

static bool s_intake_held = false;  // test seam: slices handle nothing while set

static void intake_slice(uv_check_t*)
{
    if (s_intake_held) return;
    const uint64_t started = uv_hrtime();
    const uint64_t budget = s_intake_arrived >= INTAKE_BUS_SHARE ? INTAKE_DRAIN_NS : INTAKE_SLICE_NS;
    s_intake_arrived = 0;
    size_t handled = 0;
    while (!s_intake.empty()) {
        intake_handle_oldest();
        if (++handled >= INTAKE_SLICE_FRAMES || uv_hrtime() - started >= budget) break;
    }
    if (s_intake.empty() && s_intake_h) intake_stop_handles();
}

// Queues a copy of one agent frame or accepted session event (`msg` not null; an event at least
// an agent_event_t), or handles it at once while the queue is not started.
static void intake_push(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t reqid, uint32_t cmd, bool event,
                        const void* msg, uint32_t size)
{
    intake_entry e{ipc, {}, reqid, cmd, event, std::string(static_cast<const char*>(msg), size)};
    if (sender) e.sender = *sender;
    if (!s_intake_h) {
        intake_handle(e);
        return;
    }
    while (!s_intake.empty() &&
           (s_intake.size() >= s_intake_max_frames || s_intake_bytes + e.body.size() > s_intake_max_bytes)) {
        intake_handle_oldest();
        s_intake_made_room++;
    }
    s_intake_bytes += e.body.size();
    s_intake.push_back(std::move(e));
    s_intake_arrived++;
    uv_idle_start(&s_intake_h->idle, [](uv_idle_t*) {});
    uv_check_start(&s_intake_h->check, intake_slice);
}

static void intake_handle_closed(uv_handle_t* h)
{
    intake_handles* hs = static_cast<intake_handles*>(h->data);
    if (--hs->open == 0) delete hs;
}

void intake_start(void)
{
    if (s_intake_h) return;
    uv_loop_t* loop = cl_uv_loop();
    if (!loop) return;
    intake_handles* hs = new intake_handles;
    if (uv_idle_init(loop, &hs->idle) != 0) {
        delete hs;
        return;
    }
    hs->idle.data = hs;
    hs->open = 1;
    if (uv_check_init(loop, &hs->check) != 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(&hs->idle), intake_handle_closed);
        return;
    }
    hs->check.data = hs;
    hs->open = 2;
    s_intake_h = hs;
}

size_t intake_stop(void)
{
    const size_t dropped = s_intake.size();
    s_intake.clear();
    s_intake_bytes = 0;
    s_intake_arrived = 0;
    if (!s_intake_h) return dropped;
    // Like the frames still unread in the socket: no reply, the requester's time limit settles them.
    LOG_OUT(ET_INFO, "intake: %zu queued agent frames and session events dropped unanswered at stop", dropped);
    intake_stop_handles();
    // Released on the loop's next turn (timer_uninit runs it).
    uv_close(reinterpret_cast<uv_handle_t*>(&s_intake_h->idle), intake_handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&s_intake_h->check), intake_handle_closed);
    s_intake_h = nullptr;
    return dropped;
}

void intake_link_lost(void)
{
    // Everything queued was read on the connection just lost: it is still handled, but its reply
    // has nowhere to go. Sent on the next connection it could meet a new request of the same id.
    for (intake_entry& e : s_intake) e.ipc = nullptr;
}

intake_metrics_t intake_metrics(void)
{
    return intake_metrics_t{s_intake.size(), s_intake_bytes, s_intake_made_room};
}

void intake_hold_for_test(bool hold)
{
    s_intake_held = hold;
}

void intake_set_bound_for_test(size_t frames, size_t bytes)
{
    s_intake_max_frames = frames ? frames : INTAKE_MAX_FRAMES;
    s_intake_max_bytes = bytes ? bytes : INTAKE_MAX_BYTES;
}

// ---- the bus callbacks ----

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
        // They are answered at once, ahead of the agent frames still queued.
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
    intake_push(ipc, sender, reqid, cmd, false, msg, size);
}

void agent_event_msg(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t cmd, const void* msg, uint32_t size,
                     void* userdata)
{
    (void)userdata;
    if (!agent_event_acceptable(sender, cmd, msg, size)) return;
    intake_push(ipc, sender, 0, cmd, true, msg, size);
}
