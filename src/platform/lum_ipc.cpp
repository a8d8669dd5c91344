// Message bus client on the runtime's libuv loop. The socket is watched with a uv_poll_t and read
// and written here directly, so that the blocking steps (connect, register, subscribe) can wait
// for their acknowledgement with poll(2) without re-entering the loop, even from a callback.
// Frames that arrive meanwhile are kept and dispatched from the loop afterwards (an idle handle).
// A lost connection is made again from a timer with a bounded back-off; addresses and the
// subscription are then registered again without blocking, their acknowledgements handled as
// they arrive.
#include "lum_ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <uv.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "autolog.h"
#include "cl_event.h"
#include "dirutils.h"
#include "lum_frame.h"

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
    std::string path;             // where to connect again
    uv_poll_t* poll = nullptr;    // owned; released by its close callback
    uv_idle_t* idle = nullptr;    // dispatches frames read during a blocking wait
    uv_timer_t* retry = nullptr;  // the next attempt to connect again
    bool idle_on = false;
    bool want_write = false;  // poll also watches for writability
    bool broken = false;      // connection lost; pending requests get LUM_ERR_CLOSED
    bool told_down = false;   // the link callback knows of the current loss
    bool retry_on = false;
    bool resyncing = false;  // connected again, registrations not all acknowledged yet
    bool destroyed = false;
    bool subscribed = false;  // session events asked for; asked again after a reconnect
    int depth = 0;            // callbacks in progress; the handle is freed when it drops to 0
    uint32_t backoff_ms = 0;
    std::string in;
    size_t in_off = 0;
    std::string out;
    size_t out_off = 0;
    std::map<lum_addr_key, lum_addr_st> addrs;  // registered addresses
    lum_addr_st primary{};                      // default sender: the name given at create
    bool has_primary = false;
    std::map<uint32_t, lum_addr_key> resync;  // registrations sent after a reconnect, by sequence
    uint32_t resync_sub = 0;                  // sequence of the subscription sent again, 0 none
    const lum_addr_st* cur_dest = nullptr;    // destination of the frame being dispatched
    lum_ipc_request_cb req_cb = nullptr;
    void* req_ud = nullptr;
    lum_ipc_msg_cb msg_cb = nullptr;
    void* msg_ud = nullptr;
    lum_ipc_link_cb link_cb = nullptr;
    void* link_ud = nullptr;
    std::map<uint32_t, lum_pending*> pending;  // by request id
    uint32_t next_reqid = 1;
    uint32_t next_seq = 1;
};

static std::string s_socket_override;
static uint32_t s_hostid;

// A broker that stops reading must not make us buffer without end.
static const size_t LUM_OUT_LIMIT = 64u << 20;
static const int LUM_WAIT_MS = 5000;
// Frames dispatched in one turn of the loop: at most this many, and no more once this long has
// gone by (a hello may cost milliseconds of database work). A burst queued on the socket must not
// keep a signal, a timer or a slice of a walk waiting until every frame of it is handled; the
// rest follows on the next turns, which an idle handle keeps from sleeping.
static const int LUM_DISPATCH_FRAMES = 64;
static const int64_t LUM_DISPATCH_MS = 20;
static const size_t LUM_IN_BACKLOG = 1u << 20;
// Between attempts to connect again: from the first to the last, doubling.
static const uint32_t LUM_RETRY_FIRST_MS = 100;
static const uint32_t LUM_RETRY_MAX_MS = 2000;

static void ipc_lost(lum_ipc_st* ipc, const char* why);
static void ipc_kick(lum_ipc_st* ipc);
static void ipc_poll_cb(uv_poll_t* h, int status, int events);

void lum_ipc_set_socket(const char* path)
{
    s_socket_override = path ? path : "";
}

const char* lum_ipc_socket_path(char* buf, size_t size)
{
    return dirutils_platform_path(s_socket_override.c_str(), "LUM_BUS_SOCKET", "/run/lum/bus.sock", buf, size);
}

static int64_t mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static lum_addr_key key_of(const lum_addr_st& a)
{
    return lum_addr_key_of(a, s_hostid);
}

static uint32_t next_seq(lum_ipc_st* ipc)
{
    uint32_t seq = ipc->next_seq++;
    if (ipc->next_seq == 0) ipc->next_seq = 1;
    return seq;
}

// ---- handle lifetime ------------------------------------------------------------------------

static void free_handle_cb(uv_handle_t* h)
{
    if (h->type == UV_POLL) delete reinterpret_cast<uv_poll_t*>(h);
    else if (h->type == UV_TIMER) delete reinterpret_cast<uv_timer_t*>(h);
    else delete reinterpret_cast<uv_idle_t*>(h);
}

// Connects to `path`; without `block` a broker whose backlog is full counts as not there.
// Returns the non-blocking socket or -1 (errno set).
static int ipc_connect(const char* path, bool block)
{
    struct sockaddr_un sa {};
    if (strlen(path) >= sizeof(sa.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (block ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path, strlen(path));
    int rc;
    do rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Watches `fd` from the loop. -1 when libuv refuses it.
static int ipc_attach(lum_ipc_st* ipc, int fd)
{
    uv_poll_t* poll = new uv_poll_t;
    if (uv_poll_init(cl_uv_loop(), poll, fd) != 0) {
        delete poll;
        return -1;
    }
    poll->data = ipc;
    ipc->poll = poll;
    ipc->fd = fd;
    ipc->want_write = false;
    uv_poll_start(poll, UV_READABLE | UV_DISCONNECT, ipc_poll_cb);
    return 0;
}

static void ipc_detach(lum_ipc_st* ipc)
{
    if (ipc->poll) {
        uv_poll_stop(ipc->poll);
        uv_close(reinterpret_cast<uv_handle_t*>(ipc->poll), free_handle_cb);
        ipc->poll = nullptr;
    }
    if (ipc->fd >= 0) {
        close(ipc->fd);
        ipc->fd = -1;
    }
}

static void ipc_close_handles(lum_ipc_st* ipc)
{
    ipc_detach(ipc);
    if (ipc->idle) {
        uv_close(reinterpret_cast<uv_handle_t*>(ipc->idle), free_handle_cb);
        ipc->idle = nullptr;
    }
    if (ipc->retry) {
        uv_close(reinterpret_cast<uv_handle_t*>(ipc->retry), free_handle_cb);
        ipc->retry = nullptr;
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

static void ipc_set_events(lum_ipc_st* ipc, bool want_write)
{
    if (!ipc->poll || ipc->want_write == want_write) return;
    ipc->want_write = want_write;
    uv_poll_start(ipc->poll, UV_READABLE | UV_DISCONNECT | (want_write ? UV_WRITABLE : 0), ipc_poll_cb);
}

static void ipc_flush(lum_ipc_st* ipc)
{
    while (!ipc->broken && ipc->out_off < ipc->out.size()) {
        ssize_t n =
            send(ipc->fd, ipc->out.data() + ipc->out_off, ipc->out.size() - ipc->out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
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

// Length of the complete frame at `off`, 0 when incomplete, negative when the stream is unreadable.
static long frame_at(const std::string& in, size_t off)
{
    return lum_frame_size(in.data() + off, in.size() - off, nullptr);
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

// True when the answer to request `reqid` (its reply or its refusal) has been read already and
// waits among the frames not yet dispatched.
static bool answer_read(const lum_ipc_st* ipc, uint32_t reqid)
{
    for (size_t off = ipc->in_off;;) {
        long n = frame_at(ipc->in, off);
        if (n <= 0) return false;
        lum_frame f;
        if (lum_frame_parse(ipc->in.data() + off, size_t(n), &f) && f.id == reqid &&
            (f.type == LUM_FRAME_RESPONSE || (f.type == LUM_FRAME_ERROR && f.ref_type == LUM_FRAME_REQUEST)))
            return true;
        off += size_t(n);
    }
}

static void timer_request_expired(cl_timer* t)
{
    lum_pending* p = static_cast<lum_pending*>(cl_timer_data(t));
    p->timer = nullptr;  // released by the runtime after this callback
    lum_ipc_st* ipc = p->ipc;
    // An answer that arrived in time but waits behind a backlog still counts: frames are
    // dispatched a share per turn, and the limit may pass between two shares.
    if (answer_read(ipc, p->reqid)) return;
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

// Every registration sent after a reconnect is acknowledged: the link is whole again.
static void ipc_link_up(lum_ipc_st* ipc)
{
    ipc->resyncing = false;
    ipc->backoff_ms = 0;
    LOG_OUT(ET_INFO, "bus: connection to the broker back, %zu addresses registered again", ipc->addrs.size());
    if (!ipc->told_down) return;
    ipc->told_down = false;
    if (ipc->link_cb) ipc->link_cb(ipc, 1, ipc->link_ud);
}

// The acknowledgement of a registration or subscription sent again after a reconnect.
static void ipc_resync_ack(lum_ipc_st* ipc, uint32_t seq, int32_t result)
{
    char text[LUM_ADDR_STR_SIZE];
    if (ipc->resync_sub && seq == ipc->resync_sub) {
        ipc->resync_sub = 0;
        if (result != 0) {
            LOG_OUT(ET_WARN, "bus: subscribing again failed: %s", lum_ipc_strerror(result));
            ipc->subscribed = false;
        }
    } else {
        auto it = ipc->resync.find(seq);
        if (it == ipc->resync.end()) return;  // an acknowledgement nobody waits for any more
        lum_addr_key key = it->second;
        ipc->resync.erase(it);
        if (result != 0) {
            auto a = ipc->addrs.find(key);
            if (a == ipc->addrs.end()) return;
            LOG_OUT(ET_WARN, "bus: %s could not be registered again: %s", lum_addr_str(a->second, text, sizeof(text)),
                    lum_ipc_strerror(result));
            // Without its own address the handle is deaf: try the whole connection again later.
            if (ipc->has_primary && key_of(ipc->primary) == key) {
                ipc_lost(ipc, "own address refused");
                return;
            }
            ipc->addrs.erase(a);
        }
    }
    if (ipc->resyncing && ipc->resync.empty() && !ipc->resync_sub) ipc_link_up(ipc);
}

// One complete frame (a private copy, so callbacks may do anything with the handle).
static void ipc_dispatch(lum_ipc_st* ipc, const std::string& d)
{
    lum_frame f;
    if (!lum_frame_parse(d.data(), d.size(), &f)) {
        LOG_OUT(ET_DEBUG, "bus: frame type %u ignored", f.type);
        return;
    }
    switch (f.type) {
    case LUM_FRAME_ACK:
        if (f.hostid) s_hostid = f.hostid;
        ipc_resync_ack(ipc, f.id, f.result);
        break;
    case LUM_FRAME_REQUEST:
        // A request nobody handles is left unanswered; the requester's time limit settles it.
        if (ipc->req_cb) {
            const lum_addr_st* outer = ipc->cur_dest;
            ipc->cur_dest = &f.to;
            ipc->req_cb(ipc, &f.from, f.id, f.cmd, f.body, f.body_len, ipc->req_ud);
            if (!ipc->destroyed) ipc->cur_dest = outer;
        }
        break;
    case LUM_FRAME_RESPONSE: {
        lum_pending* pd = pending_take(ipc, f.id);
        if (!pd) break;  // timed out already
        if (pd->cb) pd->cb(0, f.cmd, f.body, f.body_len, pd->userdata);
        pending_release(pd);
        break;
    }
    case LUM_FRAME_MESSAGE:
        if (ipc->msg_cb) {
            const lum_addr_st* outer = ipc->cur_dest;
            ipc->cur_dest = &f.to;
            ipc->msg_cb(ipc, &f.from, f.cmd, f.body, f.body_len, ipc->msg_ud);
            if (!ipc->destroyed) ipc->cur_dest = outer;
        }
        break;
    case LUM_FRAME_ERROR:
        if (f.ref_type == LUM_FRAME_REQUEST) {
            lum_pending* pd = pending_take(ipc, f.id);
            if (!pd) break;
            if (pd->cb) pd->cb(f.result, pd->cmd, nullptr, 0, pd->userdata);
            pending_release(pd);
        } else if (f.ref_type == 0) {
            LOG_OUT(ET_ERROR, "bus: the broker refused this connection: %s", lum_ipc_strerror(f.result));
            ipc_lost(ipc, "refused by the broker");
        } else {
            LOG_OUT(ET_DEBUG, "bus: frame type %u refused: %s", f.ref_type, lum_ipc_strerror(f.result));
        }
        break;
    default: LOG_OUT(ET_DEBUG, "bus: frame type %u ignored", f.type); break;
    }
}

static void ipc_schedule_retry(lum_ipc_st* ipc);

// Dispatches the complete frames, a bounded share per turn of the loop; once none is left, on a
// lost connection settles pending requests, tells the link callback and arranges the next
// attempt. Called with the handle entered.
static void ipc_process(lum_ipc_st* ipc)
{
    int64_t started = mono_ms();
    int dispatched = 0;
    while (!ipc->destroyed) {
        long n = frame_at(ipc->in, ipc->in_off);
        if (n < 0) {
            ipc->in.clear();
            ipc->in_off = 0;
            ipc_lost(ipc, "malformed frame");
            break;
        }
        if (n == 0) break;
        if (dispatched >= LUM_DISPATCH_FRAMES || (dispatched > 0 && mono_ms() - started >= LUM_DISPATCH_MS)) {
            // The rest on the next turns, in order; a loss is settled after its last frame.
            ipc_compact(ipc);
            ipc_kick(ipc);
            return;
        }
        std::string f(ipc->in, ipc->in_off, size_t(n));
        ipc->in_off += size_t(n);
        ipc_dispatch(ipc, f);
        dispatched++;
    }
    if (ipc->destroyed || !ipc->broken) {
        if (!ipc->destroyed) ipc_compact(ipc);
        return;
    }
    // What is left of the lost stream is a partial frame at most.
    ipc->in.clear();
    ipc->in_off = 0;
    while (!ipc->destroyed && !ipc->pending.empty()) {
        lum_pending* p = ipc->pending.begin()->second;
        ipc->pending.erase(ipc->pending.begin());
        if (p->cb) p->cb(LUM_ERR_CLOSED, p->cmd, nullptr, 0, p->userdata);
        pending_release(p);
    }
    if (ipc->destroyed || !ipc->broken) return;
    if (!ipc->told_down) {
        ipc->told_down = true;
        if (ipc->link_cb) ipc->link_cb(ipc, 0, ipc->link_ud);
        if (ipc->destroyed || !ipc->broken) return;
    }
    ipc_schedule_retry(ipc);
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
        // With a long backlog of whole frames still to dispatch, what waits stays with the socket
        // and the broker (a large frame still arriving is always read on).
        bool backlog = ipc->in.size() - ipc->in_off >= LUM_IN_BACKLOG && frame_at(ipc->in, ipc->in_off) > 0;
        if (!ipc->broken && !backlog && (events & (UV_READABLE | UV_DISCONNECT))) ipc_read(ipc);
    }
    ipc_process(ipc);
    ipc_leave(ipc);
}

// The connection is gone: close it; pending requests are settled from the loop, which then
// connects again. Frames queued for the old connection mean nothing to the next one.
static void ipc_lost(lum_ipc_st* ipc, const char* why)
{
    if (ipc->broken) return;
    ipc->broken = true;
    ipc->resyncing = false;
    ipc->resync.clear();
    ipc->resync_sub = 0;
    LOG_OUT(ET_WARN, "bus: connection to the broker lost (%s)", why);
    ipc_detach(ipc);
    ipc->out.clear();
    ipc->out_off = 0;
    ipc_kick(ipc);
}

// ---- connecting again -----------------------------------------------------------------------

// Connects and sends every registration and the subscription again, without waiting for their
// acknowledgements. -1 when the broker is not there (yet).
static int ipc_reconnect(lum_ipc_st* ipc)
{
    int fd = ipc_connect(ipc->path.c_str(), false);
    if (fd < 0) {
        LOG_OUT(ET_DEBUG, "bus: connecting to %s again failed: %s", ipc->path.c_str(), strerror(errno));
        return -1;
    }
    if (ipc_attach(ipc, fd) != 0) {
        close(fd);
        return -1;
    }
    ipc->in.clear();
    ipc->in_off = 0;
    ipc->broken = false;
    ipc->resyncing = true;
    std::string frames;
    for (const auto& [key, addr] : ipc->addrs) {
        uint32_t seq = next_seq(ipc);
        ipc->resync[seq] = key;
        lum_frame_put_control(frames, LUM_FRAME_REGISTER, seq, &addr);
    }
    if (ipc->subscribed) {
        ipc->resync_sub = next_seq(ipc);
        lum_frame_put_control(frames, LUM_FRAME_SUBSCRIBE, ipc->resync_sub, nullptr);
    }
    // Sent whole even beyond the usual output limit: a gateway may hold very many addresses.
    ipc->out = std::move(frames);
    ipc->out_off = 0;
    ipc_flush(ipc);
    if (!ipc->broken && ipc->resync.empty() && !ipc->resync_sub) ipc_link_up(ipc);
    return 0;
}

static void ipc_retry_cb(uv_timer_t* t)
{
    lum_ipc_st* ipc = static_cast<lum_ipc_st*>(t->data);
    ipc->retry_on = false;
    if (ipc->destroyed || !ipc->broken) return;
    ipc_enter(ipc);
    if (ipc_reconnect(ipc) != 0) ipc_schedule_retry(ipc);
    // A connection lost again at once is settled from the loop like any other.
    ipc_leave(ipc);
}

static void ipc_schedule_retry(lum_ipc_st* ipc)
{
    if (!ipc->retry || ipc->retry_on) return;
    ipc->backoff_ms = ipc->backoff_ms ? ipc->backoff_ms * 2 : LUM_RETRY_FIRST_MS;
    if (ipc->backoff_ms > LUM_RETRY_MAX_MS) ipc->backoff_ms = LUM_RETRY_MAX_MS;
    ipc->retry_on = true;
    uv_timer_start(ipc->retry, ipc_retry_cb, ipc->backoff_ms, 0);
}

// ---- blocking control frames ----------------------------------------------------------------

// Waits (at most 5 s, without the loop) for the acknowledgement of frame `seq`. Returns its
// result, or LUM_ERR_TIMEOUT / LUM_ERR_CLOSED / the code of a refused connection. Other frames
// stay queued.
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
            lum_frame f;
            bool ok = lum_frame_parse(ipc->in.data() + off, size_t(n), &f);
            if (ok && f.type == LUM_FRAME_ACK && f.id == seq) {
                result = f.result;
                if (f.hostid) s_hostid = f.hostid;
                ipc->in.erase(off, size_t(n));
                done = true;
                break;
            }
            if (ok && f.type == LUM_FRAME_ERROR && f.ref_type == 0) {
                result = f.result;  // the whole connection was refused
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
        struct pollfd pfd {
            ipc->fd, short(POLLIN | (ipc->out_off < ipc->out.size() ? POLLOUT : 0)), 0
        };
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
    uint32_t seq = next_seq(ipc);
    std::string f;
    lum_frame_put_control(f, type, seq, addr);
    int r = ipc_send(ipc, f);
    if (r != 0) return r;
    return ipc_wait_ack(ipc, seq);
}

// ---- public interface -----------------------------------------------------------------------

lum_ipc_st* lum_ipc_create(const char* name, int flags)
{
    lum_addr_st self;
    if (!lum_addr_fill(&self, name, LUM_LOC_MGR, 0, uint8_t(flags))) {
        LOG_OUT(ET_ERROR, "bus: invalid own name");
        return nullptr;
    }
    uv_loop_t* loop = cl_uv_loop();
    char path[sizeof(sockaddr_un::sun_path) + 1];
    if (!loop || !lum_ipc_socket_path(path, sizeof(path)) || strlen(path) >= sizeof(sockaddr_un::sun_path)) {
        LOG_OUT(ET_ERROR, "bus: no loop or no usable socket path");
        return nullptr;
    }
    int fd = ipc_connect(path, true);
    if (fd < 0) {
        LOG_OUT(ET_ERROR, "bus: cannot connect to %s: %s", path, strerror(errno));
        return nullptr;
    }

    lum_ipc_st* ipc = new lum_ipc_st;
    ipc->path = path;
    ipc->idle = new uv_idle_t;
    uv_idle_init(loop, ipc->idle);
    ipc->idle->data = ipc;
    ipc->retry = new uv_timer_t;
    uv_timer_init(loop, ipc->retry);
    ipc->retry->data = ipc;
    if (ipc_attach(ipc, fd) != 0) {
        close(fd);
        lum_ipc_destroy(ipc);
        return nullptr;
    }

    int r = ipc_control(ipc, LUM_FRAME_REGISTER, &self);
    if (r != 0) {
        LOG_OUT(ET_ERROR, "bus: registering %s failed: %s", name, lum_ipc_strerror(r));
        lum_ipc_destroy(ipc);
        return nullptr;
    }
    self.hostid = s_hostid;
    ipc->addrs[key_of(self)] = self;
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
        struct pollfd pfd {
            ipc->fd, POLLOUT, 0
        };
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
    if (!lum_addr_fill(&a, name, loc, hostid, uint8_t(flags))) return nullptr;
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
    if (ipc_control(ipc, LUM_FRAME_SUBSCRIBE, nullptr) != 0) return -1;
    ipc->subscribed = true;
    return 0;
}

int lum_ipc_on_link(lum_ipc_st* ipc, lum_ipc_link_cb cb, void* userdata)
{
    if (!ipc || ipc->destroyed) return -1;
    ipc->link_cb = cb;
    ipc->link_ud = userdata;
    return 0;
}

int lum_ipc_response(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t reqid, uint32_t cmd, const void* buf,
                     uint32_t len)
{
    if (!ipc || ipc->destroyed || (len && !buf)) return LUM_ERR_FAIL;
    lum_addr_st to{};
    if (sender) to = *sender;
    std::string f;
    if (!lum_frame_put_response(f, reqid, cmd, to, buf, len)) return LUM_ERR_FAIL;
    return ipc_send(ipc, f);
}

int lum_ipc_make_request_from(lum_ipc_st* ipc, const lum_addr_st* from, const lum_addr_st* to, uint32_t cmd,
                              const void* buf, uint32_t len, lum_ipc_reply_cb cb, void* userdata, int timeout_s)
{
    if (!ipc || ipc->destroyed || !from || !to || (len && !buf)) return LUM_ERR_FAIL;
    if (ipc->broken) return LUM_ERR_CLOSED;
    if (timeout_s <= 0) timeout_s = LUM_FRAME_DEFAULT_TIMEOUT_S;
    if (timeout_s > LUM_FRAME_MAX_TIMEOUT_S) timeout_s = LUM_FRAME_MAX_TIMEOUT_S;

    uint32_t reqid = ipc->next_reqid;
    while (reqid == 0 || ipc->pending.count(reqid)) reqid++;
    std::string f;
    if (!lum_frame_put_request(f, reqid, cmd, uint32_t(timeout_s), *from, *to, buf, len)) return LUM_ERR_FAIL;
    ipc->next_reqid = reqid + 1;
    // The loop's clock stands still while the thread works outside it (blocking registrations,
    // a slow callback): brought up to date first, the time limit counts from now, not from the
    // last turn of the loop.
    if (uv_loop_t* loop = cl_uv_loop()) uv_update_time(loop);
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

int lum_ipc_send_msg(lum_ipc_st* ipc, const lum_addr_st* from, const lum_addr_st* to, uint32_t cmd, const void* buf,
                     uint32_t len)
{
    if (!ipc || ipc->destroyed || !to || (len && !buf)) return LUM_ERR_FAIL;
    if (!from) {
        if (!ipc->has_primary) return LUM_ERR_FAIL;
        from = &ipc->primary;
    }
    std::string f;
    if (!lum_frame_put_message(f, cmd, *from, *to, buf, len)) return LUM_ERR_FAIL;
    return ipc_send(ipc, f);
}

int lum_ipc_add_addr(lum_ipc_st* ipc, const char* name, uint8_t loc, uint32_t hostid)
{
    lum_addr_st a;
    if (!ipc || ipc->destroyed || !lum_addr_fill(&a, name, loc, hostid, 0)) return LUM_ERR_FAIL;
    int r = ipc_control(ipc, LUM_FRAME_REGISTER, &a);
    if (r != 0) return r;
    ipc->addrs[key_of(a)] = a;
    if (!ipc->has_primary) {
        ipc->primary = a;
        ipc->has_primary = true;
    }
    return 0;
}

int lum_ipc_del_addr(lum_ipc_st* ipc, const char* name, uint8_t loc, uint32_t hostid)
{
    lum_addr_st a;
    if (!ipc || ipc->destroyed || !lum_addr_fill(&a, name, loc, hostid, 0)) return LUM_ERR_FAIL;
    lum_addr_key key = key_of(a);
    // While the connection is down the broker holds nothing of ours: forgetting it here is all.
    if (!ipc->broken) {
        int r = ipc_control(ipc, LUM_FRAME_UNREGISTER, &a);
        if (r != 0) return r;
    } else if (!ipc->addrs.count(key)) {
        return LUM_ERR_NOADDR;
    }
    ipc->addrs.erase(key);
    // Requests without an explicit sender go out as the next address still held.
    if (ipc->has_primary && key_of(ipc->primary) == key) {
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
#define LUM_ERRNO_TEXT(name, value, text) \
    case value: return text;
        LUM_ERRNO_MAP(LUM_ERRNO_TEXT)
#undef LUM_ERRNO_TEXT
    default: return "unknown bus error";
    }
}
