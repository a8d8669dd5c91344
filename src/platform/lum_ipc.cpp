// Message bus client on the runtime's libuv loop. The socket is watched with a uv_poll_t and read
// and written here directly, so that the blocking steps (connect, register, subscribe) can wait
// for their acknowledgement with poll(2) without re-entering the loop, even from a callback.
// Frames that arrive meanwhile are kept and dispatched from the loop afterwards (an idle handle).
#include "lum_ipc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <uv.h>

#include "autolog.h"
#include "cl_event.h"
#include "dirutils.h"
#include "lum_wire.h"
#include "str_util.h"

namespace {

struct lum_pending {
    lum_ipc_st* ipc;
    uint32_t reqid;
    uint32_t cmd;
    lum_ipc_reply_cb cb;
    void* userdata;
    cl_timer* timer;
};

}  // namespace

struct lum_ipc_st {
    int fd = -1;
    uv_poll_t* poll = nullptr;  // owned; released by its close callback
    uv_idle_t* idle = nullptr;  // dispatches frames read during a blocking wait
    bool idle_on = false;
    bool want_write = false;    // poll also watches for writability
    bool broken = false;        // connection lost; pending requests get LUM_ERR_CLOSED
    bool destroyed = false;
    int depth = 0;              // callbacks in progress; the handle is freed when it drops to 0
    std::string in;
    size_t in_off = 0;
    std::string out;
    size_t out_off = 0;
    std::map<std::string, lum_addr_st> addrs;  // registered addresses, by addr_key
    lum_addr_st primary{};                    // default sender: the name given at create
    bool has_primary = false;
    const lum_addr_st* cur_dest = nullptr;    // destination of the frame being dispatched
    lum_ipc_request_cb req_cb = nullptr;
    void* req_ud = nullptr;
    lum_ipc_msg_cb msg_cb = nullptr;
    void* msg_ud = nullptr;
    std::map<uint32_t, lum_pending*> pending;  // by request id
    uint32_t next_reqid = 1;
    uint32_t next_seq = 1;
};

static std::string s_socket_override;
static uint32_t s_hostid;

// A broker that stops reading must not make us buffer without end.
static const size_t LUM_OUT_LIMIT = 64u << 20;
static const int LUM_WAIT_MS = 5000;
static const int LUM_DEFAULT_TIMEOUT_S = 30;

static void ipc_lost(lum_ipc_st* ipc, const char* why);
static void ipc_kick(lum_ipc_st* ipc);

void lum_ipc_set_socket(const char* path)
{
    s_socket_override = path ? path : "";
}

static const char* ipc_socket_path(char* buf, size_t size)
{
    if (!s_socket_override.empty()) {
        str_strlcpy(buf, s_socket_override.c_str(), size);
        return buf;
    }
    const char* env = getenv("LUM_BUS_SOCKET");
    if (env && *env) {
        str_strlcpy(buf, env, size);
        return buf;
    }
    return dirutils_sysroot_path("/run/lum/bus.sock", buf, size);
}

static int64_t mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Names are 1 to 9 bytes so that the 10-byte field always ends in NUL.
static bool addr_fill(lum_addr_st* a, const char* name, uint8_t loc, uint32_t hostid, int flags)
{
    if (!name || !*name || strlen(name) >= sizeof(a->name) || loc >= _LUM_LOC_MAX) return false;
    memset(a, 0, sizeof(*a));
    memcpy(a->name, name, strlen(name));
    a->loc = loc;
    a->hostid = hostid;
    a->flags = uint8_t(flags);
    return true;
}

// Host id 0 stands for the manager, as the broker resolves it.
static std::string addr_key(const lum_addr_st& a)
{
    uint32_t h = a.hostid ? a.hostid : s_hostid;
    std::string k(reinterpret_cast<const char*>(&h), sizeof(h));
    k.push_back(char(a.loc));
    k.append(a.name, strnlen(a.name, sizeof(a.name)));
    return k;
}

// ---- handle lifetime ------------------------------------------------------------------------

static void free_handle_cb(uv_handle_t* h)
{
    if (h->type == UV_POLL)
        delete reinterpret_cast<uv_poll_t*>(h);
    else
        delete reinterpret_cast<uv_idle_t*>(h);
}

static void ipc_close_handles(lum_ipc_st* ipc)
{
    if (ipc->poll) {
        uv_poll_stop(ipc->poll);
        uv_close(reinterpret_cast<uv_handle_t*>(ipc->poll), free_handle_cb);
        ipc->poll = nullptr;
    }
    if (ipc->idle) {
        uv_close(reinterpret_cast<uv_handle_t*>(ipc->idle), free_handle_cb);
        ipc->idle = nullptr;
    }
    if (ipc->fd >= 0) {
        close(ipc->fd);
        ipc->fd = -1;
    }
}

static void ipc_enter(lum_ipc_st* ipc)
{
    ipc->depth++;
}

// Ends a callback section; frees a handle destroyed meanwhile. True when it was freed.
static bool ipc_leave(lum_ipc_st* ipc)
{
    if (--ipc->depth == 0 && ipc->destroyed) {
        delete ipc;
        return true;
    }
    return false;
}

static void pending_release(lum_pending* p)
{
    if (p->timer) cl_timer_stop(p->timer);
    delete p;
}

// ---- output ---------------------------------------------------------------------------------

static void ipc_poll_cb(uv_poll_t* h, int status, int events);

static void ipc_set_events(lum_ipc_st* ipc, bool want_write)
{
    if (!ipc->poll || ipc->want_write == want_write) return;
    ipc->want_write = want_write;
    uv_poll_start(ipc->poll, UV_READABLE | UV_DISCONNECT | (want_write ? UV_WRITABLE : 0), ipc_poll_cb);
}

static void ipc_flush(lum_ipc_st* ipc)
{
    while (!ipc->broken && ipc->out_off < ipc->out.size()) {
        ssize_t n = send(ipc->fd, ipc->out.data() + ipc->out_off, ipc->out.size() - ipc->out_off,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            ipc->out_off += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            ipc_lost(ipc, strerror(errno));
            return;
        }
    }
    if (ipc->out_off >= ipc->out.size()) {
        ipc->out.clear();
        ipc->out_off = 0;
        ipc_set_events(ipc, false);
    } else {
        ipc_set_events(ipc, true);
    }
}

static int ipc_send(lum_ipc_st* ipc, const std::string& frame)
{
    if (ipc->broken || ipc->destroyed) return LUM_ERR_CLOSED;
    if (ipc->out.size() - ipc->out_off + frame.size() > LUM_OUT_LIMIT) {
        LOG_OUT(ET_WARN, "bus: output queue full, frame dropped");
        return LUM_ERR_FAIL;
    }
    ipc->out.append(frame);
    ipc_flush(ipc);
    return ipc->broken ? LUM_ERR_CLOSED : 0;
}

// ---- input ----------------------------------------------------------------------------------

// Reads what the socket holds. -1 when the connection is gone.
static int ipc_read(lum_ipc_st* ipc)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(ipc->fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            ipc->in.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        ipc_lost(ipc, n == 0 ? "closed by the broker" : strerror(errno));
        return -1;
    }
}

// Length of the complete frame at `off`, 0 when incomplete, -1 when malformed.
static long frame_at(const std::string& in, size_t off)
{
    if (in.size() - off < LUM_WIRE_LEN_SIZE) return 0;
    uint32_t len = lum_wire_get32(in.data() + off);
    if (len < LUM_WIRE_HDR_SIZE - LUM_WIRE_LEN_SIZE || len > LUM_WIRE_MAX_FRAME) return -1;
    if (in.size() - off < LUM_WIRE_LEN_SIZE + size_t(len)) return 0;
    const unsigned char* h = reinterpret_cast<const unsigned char*>(in.data() + off);
    if (h[4] != LUM_WIRE_VERSION) return -1;
    if (len - (LUM_WIRE_HDR_SIZE - LUM_WIRE_LEN_SIZE) < lum_wire_min_payload(h[5])) return -1;
    return long(LUM_WIRE_LEN_SIZE + len);
}

static void ipc_compact(lum_ipc_st* ipc)
{
    if (ipc->in_off == ipc->in.size()) {
        ipc->in.clear();
        ipc->in_off = 0;
    } else if (ipc->in_off > 65536 && ipc->in_off > ipc->in.size() / 2) {
        ipc->in.erase(0, ipc->in_off);
        ipc->in_off = 0;
    }
}

static void timer_request_expired(cl_timer* t)
{
    lum_pending* p = static_cast<lum_pending*>(cl_timer_data(t));
    p->timer = nullptr;  // released by the runtime after this callback
    lum_ipc_st* ipc = p->ipc;
    ipc->pending.erase(p->reqid);
    ipc_enter(ipc);
    if (p->cb) p->cb(LUM_ERR_TIMEOUT, p->cmd, nullptr, 0, p->userdata);
    delete p;
    ipc_leave(ipc);
}

static lum_pending* pending_take(lum_ipc_st* ipc, uint32_t reqid)
{
    auto it = ipc->pending.find(reqid);
    if (it == ipc->pending.end()) return nullptr;
    lum_pending* p = it->second;
    ipc->pending.erase(it);
    return p;
}

// One complete frame (a private copy, so callbacks may do anything with the handle).
static void ipc_dispatch(lum_ipc_st* ipc, const std::string& f)
{
    const char* d = f.data();
    uint8_t type = uint8_t(d[5]);
    uint32_t id = lum_wire_get32(d + 8);
    const char* p = d + LUM_WIRE_HDR_SIZE;
    uint32_t plen = uint32_t(f.size() - LUM_WIRE_HDR_SIZE);

    switch (type) {
    case LUM_FRAME_ACK: {
        uint32_t hostid = lum_wire_get32(p + 4);
        if (hostid) s_hostid = hostid;
        break;  // an acknowledgement nobody waits for any more
    }
    case LUM_FRAME_REQUEST: {
        uint32_t cmd = lum_wire_get32(p);
        lum_addr_st from, to;
        lum_wire_get_addr(p + 8, &from);
        lum_wire_get_addr(p + 8 + LUM_WIRE_ADDR_SIZE, &to);
        const uint32_t off = 8 + 2 * LUM_WIRE_ADDR_SIZE;
        // A request nobody handles is left unanswered; the requester's time limit settles it.
        if (ipc->req_cb) {
            const lum_addr_st* outer = ipc->cur_dest;
            ipc->cur_dest = &to;
            ipc->req_cb(ipc, &from, id, cmd, p + off, plen - off, ipc->req_ud);
            if (!ipc->destroyed) ipc->cur_dest = outer;
        }
        break;
    }
    case LUM_FRAME_RESPONSE: {
        lum_pending* pd = pending_take(ipc, id);
        if (!pd) break;  // timed out already
        uint32_t cmd = lum_wire_get32(p);
        const uint32_t off = 4 + LUM_WIRE_ADDR_SIZE;
        if (pd->cb) pd->cb(0, cmd, p + off, plen - off, pd->userdata);
        pending_release(pd);
        break;
    }
    case LUM_FRAME_MESSAGE: {
        uint32_t cmd = lum_wire_get32(p);
        lum_addr_st from, to;
        lum_wire_get_addr(p + 4, &from);
        lum_wire_get_addr(p + 4 + LUM_WIRE_ADDR_SIZE, &to);
        const uint32_t off = 4 + 2 * LUM_WIRE_ADDR_SIZE;
        if (ipc->msg_cb) {
            const lum_addr_st* outer = ipc->cur_dest;
            ipc->cur_dest = &to;
            ipc->msg_cb(ipc, &from, cmd, p + off, plen - off, ipc->msg_ud);
            if (!ipc->destroyed) ipc->cur_dest = outer;
        }
        break;
    }
    case LUM_FRAME_ERROR: {
        int32_t code = int32_t(lum_wire_get32(p));
        uint8_t ref = uint8_t(p[4]);
        if (ref == LUM_FRAME_REQUEST) {
            lum_pending* pd = pending_take(ipc, id);
            if (!pd) break;
            if (pd->cb) pd->cb(code, pd->cmd, nullptr, 0, pd->userdata);
            pending_release(pd);
        } else if (ref == 0) {
            LOG_OUT(ET_ERROR, "bus: the broker refused this connection: %s", lum_ipc_strerror(code));
            ipc_lost(ipc, "refused by the broker");
        } else {
            LOG_OUT(ET_DEBUG, "bus: frame type %u refused: %s", ref, lum_ipc_strerror(code));
        }
        break;
    }
    default:
        LOG_OUT(ET_DEBUG, "bus: frame type %u ignored", type);
        break;
    }
}

// Dispatches every complete frame, then settles pending requests of a lost connection.
// Called with the handle entered.
static void ipc_process(lum_ipc_st* ipc)
{
    while (!ipc->destroyed) {
        long n = frame_at(ipc->in, ipc->in_off);
        if (n < 0) {
            ipc->in.clear();
            ipc->in_off = 0;
            ipc_lost(ipc, "malformed frame");
            break;
        }
        if (n == 0) break;
        std::string f(ipc->in, ipc->in_off, size_t(n));
        ipc->in_off += size_t(n);
        ipc_dispatch(ipc, f);
    }
    if (!ipc->destroyed) ipc_compact(ipc);
    while (ipc->broken && !ipc->destroyed && !ipc->pending.empty()) {
        lum_pending* p = ipc->pending.begin()->second;
        ipc->pending.erase(ipc->pending.begin());
        if (p->cb) p->cb(LUM_ERR_CLOSED, p->cmd, nullptr, 0, p->userdata);
        pending_release(p);
    }
}

static void ipc_idle_cb(uv_idle_t* h)
{
    lum_ipc_st* ipc = static_cast<lum_ipc_st*>(h->data);
    uv_idle_stop(h);
    ipc->idle_on = false;
    ipc_enter(ipc);
    ipc_process(ipc);
    ipc_leave(ipc);
}

static void ipc_kick(lum_ipc_st* ipc)
{
    if (ipc->idle && !ipc->idle_on) {
        ipc->idle_on = true;
        uv_idle_start(ipc->idle, ipc_idle_cb);
    }
}

static void ipc_poll_cb(uv_poll_t* h, int status, int events)
{
    lum_ipc_st* ipc = static_cast<lum_ipc_st*>(h->data);
    ipc_enter(ipc);
    if (status < 0) {
        ipc_lost(ipc, uv_strerror(status));
    } else {
        if (events & UV_WRITABLE) ipc_flush(ipc);
        if (!ipc->broken && (events & (UV_READABLE | UV_DISCONNECT))) ipc_read(ipc);
    }
    ipc_process(ipc);
    ipc_leave(ipc);
}

// The connection is gone: stop watching it; pending requests are settled from the loop.
static void ipc_lost(lum_ipc_st* ipc, const char* why)
{
    if (ipc->broken) return;
    ipc->broken = true;
    LOG_OUT(ET_WARN, "bus: connection to the broker lost (%s)", why);
    if (ipc->poll) uv_poll_stop(ipc->poll);
    ipc_kick(ipc);
}

// Waits (at most 5 s, without the loop) for the acknowledgement of frame `seq`. Returns its
// result, or LUM_ERR_TIMEOUT / LUM_ERR_CLOSED / LUM_ERR_DENIED. Other frames stay queued.
static int ipc_wait_ack(lum_ipc_st* ipc, uint32_t seq)
{
    int64_t deadline = mono_ms() + LUM_WAIT_MS;
    int result = LUM_ERR_TIMEOUT;
    bool done = false;
    while (!done) {
        // Look through what has arrived; take the acknowledgement out of the stream.
        size_t off = ipc->in_off;
        for (;;) {
            long n = frame_at(ipc->in, off);
            if (n <= 0) break;
            const char* d = ipc->in.data() + off;
            uint8_t type = uint8_t(d[5]);
            uint32_t id = lum_wire_get32(d + 8);
            if (type == LUM_FRAME_ACK && id == seq) {
                result = int32_t(lum_wire_get32(d + 12));
                uint32_t hostid = lum_wire_get32(d + 16);
                if (hostid) s_hostid = hostid;
                ipc->in.erase(off, size_t(n));
                done = true;
                break;
            }
            if (type == LUM_FRAME_ERROR && uint8_t(d[16]) == 0) {
                result = int32_t(lum_wire_get32(d + 12));  // the whole connection was refused
                done = true;
                break;
            }
            off += size_t(n);
        }
        if (done) break;
        if (ipc->broken) {
            result = LUM_ERR_CLOSED;
            break;
        }
        int64_t left = deadline - mono_ms();
        if (left <= 0) break;
        struct pollfd pfd{ipc->fd, short(POLLIN | (ipc->out_off < ipc->out.size() ? POLLOUT : 0)), 0};
        int r = ::poll(&pfd, 1, int(left));
        if (r < 0 && errno != EINTR) {
            ipc_lost(ipc, strerror(errno));
            continue;
        }
        if (r <= 0) continue;
        if (pfd.revents & POLLOUT) ipc_flush(ipc);
        if (!ipc->broken && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) ipc_read(ipc);
    }
    // Frames read meanwhile are dispatched from the loop, in order.
    if (frame_at(ipc->in, ipc->in_off) != 0 || ipc->broken) ipc_kick(ipc);
    return result;
}

static int ipc_control(lum_ipc_st* ipc, uint8_t type, const lum_addr_st* addr)
{
    if (ipc->broken || ipc->destroyed) return LUM_ERR_CLOSED;
    uint32_t seq = ipc->next_seq++;
    if (ipc->next_seq == 0) ipc->next_seq = 1;
    std::string f;
    size_t at = lum_wire_begin(f, type, seq);
    if (addr) lum_wire_put_addr(f, *addr);
    lum_wire_end(f, at);
    int r = ipc_send(ipc, f);
    if (r != 0) return r;
    return ipc_wait_ack(ipc, seq);
}

// ---- public interface -----------------------------------------------------------------------

lum_ipc_st* lum_ipc_create(const char* name, int flags)
{
    lum_addr_st self;
    if (!addr_fill(&self, name, LUM_LOC_MGR, 0, flags)) {
        LOG_OUT(ET_ERROR, "bus: invalid own name");
        return nullptr;
    }
    uv_loop_t* loop = cl_uv_loop();
    char path[sizeof(sockaddr_un::sun_path) + 1];
    if (!loop || !ipc_socket_path(path, sizeof(path)) || strlen(path) >= sizeof(sockaddr_un::sun_path)) {
        LOG_OUT(ET_ERROR, "bus: no loop or no usable socket path");
        return nullptr;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    struct sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path, strlen(path));
    int rc;
    do rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        LOG_OUT(ET_ERROR, "bus: cannot connect to %s: %s", path, strerror(errno));
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    lum_ipc_st* ipc = new lum_ipc_st;
    ipc->fd = fd;
    ipc->poll = new uv_poll_t;
    ipc->idle = new uv_idle_t;
    uv_idle_init(loop, ipc->idle);
    ipc->idle->data = ipc;
    if (uv_poll_init(loop, ipc->poll, fd) != 0) {
        delete ipc->poll;
        ipc->poll = nullptr;
        lum_ipc_destroy(ipc);
        return nullptr;
    }
    ipc->poll->data = ipc;
    uv_poll_start(ipc->poll, UV_READABLE | UV_DISCONNECT, ipc_poll_cb);

    int r = ipc_control(ipc, LUM_FRAME_REGISTER, &self);
    if (r != 0) {
        LOG_OUT(ET_ERROR, "bus: registering %s failed: %s", name, lum_ipc_strerror(r));
        lum_ipc_destroy(ipc);
        return nullptr;
    }
    self.hostid = s_hostid;
    ipc->addrs[addr_key(self)] = self;
    ipc->primary = self;
    ipc->has_primary = true;
    return ipc;
}

void lum_ipc_destroy(lum_ipc_st* ipc)
{
    if (!ipc || ipc->destroyed) return;
    // Replies and messages just queued still go out (best effort, at most 1 s).
    int64_t deadline = mono_ms() + 1000;
    while (!ipc->broken && ipc->out_off < ipc->out.size() && mono_ms() < deadline) {
        struct pollfd pfd{ipc->fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 100) > 0) ipc_flush(ipc);
    }
    ipc->destroyed = true;
    for (auto& kv : ipc->pending) pending_release(kv.second);
    ipc->pending.clear();
    ipc_close_handles(ipc);
    if (ipc->depth == 0) delete ipc;
}

lum_addr_st* lum_addr_create(const char* name, uint8_t loc, int flags)
{
    return lum_addr_create2(name, loc, 0, flags);
}

lum_addr_st* lum_addr_create2(const char* name, uint8_t loc, uint32_t hostid, int flags)
{
    lum_addr_st a;
    if (!addr_fill(&a, name, loc, hostid, flags)) return nullptr;
    return new lum_addr_st(a);
}

void lum_addr_destroy(lum_addr_st* addr)
{
    delete addr;
}

uint32_t lum_addr_get_hostid(const lum_addr_st* addr)
{
    return addr ? addr->hostid : 0;
}

uint32_t lum_get_hostid(void)
{
    return s_hostid;
}

int lum_ipc_on_request(lum_ipc_st* ipc, lum_ipc_request_cb cb, void* userdata)
{
    if (!ipc || ipc->destroyed) return -1;
    ipc->req_cb = cb;
    ipc->req_ud = userdata;
    return 0;
}

int lum_ipc_msg_recv(lum_ipc_st* ipc, lum_ipc_msg_cb cb, void* userdata)
{
    if (!ipc || ipc->destroyed) return -1;
    ipc->msg_cb = cb;
    ipc->msg_ud = userdata;
    return ipc_control(ipc, LUM_FRAME_SUBSCRIBE, nullptr) == 0 ? 0 : -1;
}

int lum_ipc_response(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t reqid, uint32_t cmd, const void* buf,
                     uint32_t len)
{
    if (!ipc || ipc->destroyed || (len && !buf)) return LUM_ERR_FAIL;
    const uint32_t fixed = LUM_WIRE_HDR_SIZE - LUM_WIRE_LEN_SIZE + 4 + LUM_WIRE_ADDR_SIZE;
    if (len > LUM_WIRE_MAX_FRAME - fixed) return LUM_ERR_FAIL;
    lum_addr_st to{};
    if (sender) to = *sender;
    std::string f;
    f.reserve(LUM_WIRE_LEN_SIZE + fixed + len);
    size_t at = lum_wire_begin(f, LUM_FRAME_RESPONSE, reqid);
    lum_wire_put32(f, cmd);
    lum_wire_put_addr(f, to);
    if (len) f.append(static_cast<const char*>(buf), len);
    lum_wire_end(f, at);
    return ipc_send(ipc, f);
}

int lum_ipc_make_request_from(lum_ipc_st* ipc, const lum_addr_st* from, const lum_addr_st* to, uint32_t cmd,
                              const void* buf, uint32_t len, lum_ipc_reply_cb cb, void* userdata, int timeout_s)
{
    if (!ipc || ipc->destroyed || !from || !to || (len && !buf)) return LUM_ERR_FAIL;
    if (ipc->broken) return LUM_ERR_CLOSED;
    const uint32_t fixed = LUM_WIRE_HDR_SIZE - LUM_WIRE_LEN_SIZE + 8 + 2 * LUM_WIRE_ADDR_SIZE;
    if (len > LUM_WIRE_MAX_FRAME - fixed) return LUM_ERR_FAIL;
    if (timeout_s <= 0) timeout_s = LUM_DEFAULT_TIMEOUT_S;

    uint32_t reqid = ipc->next_reqid;
    while (reqid == 0 || ipc->pending.count(reqid)) reqid++;
    ipc->next_reqid = reqid + 1;

    std::string f;
    f.reserve(LUM_WIRE_LEN_SIZE + fixed + len);
    size_t at = lum_wire_begin(f, LUM_FRAME_REQUEST, reqid);
    lum_wire_put32(f, cmd);
    lum_wire_put32(f, uint32_t(timeout_s));
    lum_wire_put_addr(f, *from);
    lum_wire_put_addr(f, *to);
    if (len) f.append(static_cast<const char*>(buf), len);
    lum_wire_end(f, at);

    lum_pending* p = new lum_pending{ipc, reqid, cmd, cb, userdata, nullptr};
    p->timer = cl_timer_start(uint64_t(timeout_s) * 1000, timer_request_expired, p);
    if (!p->timer) {
        delete p;
        return LUM_ERR_FAIL;
    }
    int r = ipc_send(ipc, f);
    if (r != 0) {
        pending_release(p);
        return r;
    }
    ipc->pending[reqid] = p;
    return 0;
}

int lum_ipc_make_request(lum_ipc_st* ipc, const lum_addr_st* to, uint32_t cmd, const void* buf, uint32_t len,
                         lum_ipc_reply_cb cb, void* userdata, int timeout_s)
{
    if (!ipc || !ipc->has_primary) return LUM_ERR_FAIL;
    lum_addr_st from = ipc->primary;
    return lum_ipc_make_request_from(ipc, &from, to, cmd, buf, len, cb, userdata, timeout_s);
}

int lum_ipc_send_msg(lum_ipc_st* ipc, const lum_addr_st* from, const lum_addr_st* to, uint32_t cmd,
                     const void* buf, uint32_t len)
{
    if (!ipc || ipc->destroyed || !to || (len && !buf)) return LUM_ERR_FAIL;
    if (!from) {
        if (!ipc->has_primary) return LUM_ERR_FAIL;
        from = &ipc->primary;
    }
    const uint32_t fixed = LUM_WIRE_HDR_SIZE - LUM_WIRE_LEN_SIZE + 4 + 2 * LUM_WIRE_ADDR_SIZE;
    if (len > LUM_WIRE_MAX_FRAME - fixed) return LUM_ERR_FAIL;
    std::string f;
    f.reserve(LUM_WIRE_LEN_SIZE + fixed + len);
    size_t at = lum_wire_begin(f, LUM_FRAME_MESSAGE, 0);
    lum_wire_put32(f, cmd);
    lum_wire_put_addr(f, *from);
    lum_wire_put_addr(f, *to);
    if (len) f.append(static_cast<const char*>(buf), len);
    lum_wire_end(f, at);
    return ipc_send(ipc, f);
}

int lum_ipc_add_addr(lum_ipc_st* ipc, const char* name, uint8_t loc, uint32_t hostid)
{
    lum_addr_st a;
    if (!ipc || ipc->destroyed || !addr_fill(&a, name, loc, hostid, 0)) return LUM_ERR_FAIL;
    int r = ipc_control(ipc, LUM_FRAME_REGISTER, &a);
    if (r != 0) return r;
    ipc->addrs[addr_key(a)] = a;
    if (!ipc->has_primary) {
        ipc->primary = a;
        ipc->has_primary = true;
    }
    return 0;
}

int lum_ipc_del_addr(lum_ipc_st* ipc, const char* name, uint8_t loc, uint32_t hostid)
{
    lum_addr_st a;
    if (!ipc || ipc->destroyed || !addr_fill(&a, name, loc, hostid, 0)) return LUM_ERR_FAIL;
    int r = ipc_control(ipc, LUM_FRAME_UNREGISTER, &a);
    if (r != 0) return r;
    std::string key = addr_key(a);
    ipc->addrs.erase(key);
    // Requests without an explicit sender go out as the next address still held.
    if (ipc->has_primary && addr_key(ipc->primary) == key) {
        ipc->has_primary = !ipc->addrs.empty();
        if (ipc->has_primary) ipc->primary = ipc->addrs.begin()->second;
    }
    return 0;
}

const lum_addr_st* lum_ipc_current_dest(const lum_ipc_st* ipc)
{
    return ipc && !ipc->destroyed ? ipc->cur_dest : nullptr;
}

const char* lum_ipc_strerror(int result)
{
    switch (result) {
    case 0: return "success";
    case LUM_ERR_FAIL: return "bus operation failed";
    case LUM_ERR_NOADDR: return "no such address on the bus";
    case LUM_ERR_TIMEOUT: return "request timed out";
    case LUM_ERR_CLOSED: return "connection to the bus closed";
    case LUM_ERR_DENIED: return "refused by the bus";
    default: return "unknown bus error";
    }
}
