// Connections: accepted within the connection limit and the credential check, read frame by frame
// within the broker's bounds, written with a bounded queue.
//
// Bounds on what the broker holds for frames still arriving: a connection holds at most one
// partial frame (whole frames are routed as soon as they are complete), so at most the largest
// frame; all connections together hold at most --max-buffered bytes (charged by the memory
// reserved, not only the bytes received); a connection whose partial frame gets no new byte for
// --stall-timeout ms is dropped. Every refusal is logged, told to the client with one ERROR
// frame about the whole connection (when its socket takes it at once) and closes the connection.
#include <sys/socket.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "autolog.h"
#include "lumbusd.h"

namespace {

struct write_req_t {
    uv_write_t req;
    std::string data;
};

}  // namespace

static uint64_t s_next_conn = 1;
static std::set<conn_t*> s_conns;
static std::set<conn_t*> s_partial;  // connections holding part of a frame
static size_t s_held;                // bytes reserved for partial frames, all connections
static uv_timer_t s_stall_timer;

// A client that stops reading is dropped before its queue eats the memory.
static const size_t OUT_LIMIT = 64u << 20;
// After a burst of large frames a connection gives its input buffer back beyond this.
static const size_t IN_KEEP = 64u << 10;

static void handle_closed(uv_handle_t*) {}

const char* conn_name(const conn_t* c, char* buf, size_t size)
{
    snprintf(buf, size, "connection %llu (pid %d uid %u)", (unsigned long long)c->id, int(c->pid), unsigned(c->uid));
    return buf;
}

// ---- output ---------------------------------------------------------------------------------

static void write_done(uv_write_t* req, int status)
{
    write_req_t* w = reinterpret_cast<write_req_t*>(req);
    conn_t* c = static_cast<conn_t*>(req->handle->data);
    delete w;
    if (status < 0 && status != UV_ECANCELED && c && !c->closing) conn_close(c, uv_strerror(status));
}

void conn_send(conn_t* c, std::string&& f)
{
    if (c->closing || c->refused) return;
    uv_stream_t* s = reinterpret_cast<uv_stream_t*>(&c->pipe);
    size_t queued = uv_stream_get_write_queue_size(s);
    if (queued + f.size() > OUT_LIMIT) {
        char name[CONN_NAME_SIZE];
        LOG_OUT(ET_WARN, "%s does not read its frames, dropping it", conn_name(c, name, sizeof(name)));
        conn_close(c, "output queue full");
        return;
    }
    size_t done = 0;
    if (queued == 0) {
        uv_buf_t b = uv_buf_init(f.data(), unsigned(f.size()));
        int n = uv_try_write(s, &b, 1);
        if (n > 0) done = size_t(n);
        if (done == f.size()) return;
    }
    write_req_t* w = new write_req_t;
    w->data = f.substr(done);
    uv_buf_t b = uv_buf_init(w->data.data(), unsigned(w->data.size()));
    if (uv_write(&w->req, s, &b, 1, write_done) != 0) {
        delete w;
        conn_close(c, "write failed");
    }
}

// ---- what a connection holds ----------------------------------------------------------------

static void conn_charge(conn_t* c)
{
    size_t now = c->in.empty() ? 0 : c->in.capacity();
    s_held = s_held - c->held + now;
    c->held = now;
}

static void conn_uncharge(conn_t* c)
{
    s_held -= c->held;
    c->held = 0;
    s_partial.erase(c);
}

// Appends `n` bytes of a partial frame. The buffer grows by doubling but never beyond the frame
// it is for, so what is reserved stays close to what arrived.
static void conn_hold(conn_t* c, const char* d, size_t n)
{
    size_t need = c->in.size() + n;
    if (need > c->in.capacity()) {
        char head[LUM_FRAME_LEN_SIZE];
        size_t k = c->in.size() < sizeof(head) ? c->in.size() : sizeof(head);
        if (k) memcpy(head, c->in.data(), k);
        size_t more = sizeof(head) - k < n ? sizeof(head) - k : n;
        memcpy(head + k, d, more);
        size_t total = 0;
        if (k + more == sizeof(head)) lum_frame_size(head, sizeof(head), &total);
        size_t cap = 2 * c->in.capacity();
        if (total && cap > total) cap = total;
        c->in.reserve(cap > need ? cap : need);
    }
    c->in.insert(c->in.end(), d, d + n);
}

// Refuses the whole connection: one ERROR frame if the socket takes it at once, then closed
// right away, so that a client that stopped reading cannot keep its connection (and its
// addresses) by not taking the refusal. Never called while a frame of `c` is being routed.
static void conn_refuse(conn_t* c, int32_t code, const char* why)
{
    uv_stream_t* s = reinterpret_cast<uv_stream_t*>(&c->pipe);
    uv_read_stop(s);
    if (uv_stream_get_write_queue_size(s) == 0) {
        std::string f;
        lum_frame_put_error(f, 0, code, 0);
        uv_buf_t b = uv_buf_init(f.data(), unsigned(f.size()));
        uv_try_write(s, &b, 1);
    }
    c->refused = true;
    conn_close(c, why);
    std::vector<char>().swap(c->in);
}

// Routes the whole frames at `d`. Returns the bytes used, or -1 when the stream is unreadable.
static long conn_consume(conn_t* c, const char* d, size_t n)
{
    size_t off = 0;
    while (!c->closing) {
        long r = lum_frame_size(d + off, n - off, nullptr);
        if (r == LUM_FRAME_INCOMPLETE) break;
        if (r < 0) {
            char name[CONN_NAME_SIZE];
            // A bad length or version leaves no way to find the next frame.
            if (r == LUM_FRAME_BAD_LENGTH)
                LOG_OUT(ET_WARN, "%s sent a frame of length %u, closing it", conn_name(c, name, sizeof(name)),
                        unsigned(uint8_t(d[off])) | unsigned(uint8_t(d[off + 1])) << 8 |
                            unsigned(uint8_t(d[off + 2])) << 16 | unsigned(uint8_t(d[off + 3])) << 24);
            else
                LOG_OUT(ET_WARN, "%s speaks protocol version %u, closing it", conn_name(c, name, sizeof(name)),
                        unsigned(uint8_t(d[off + 4])));
            return -1;
        }
        route_frame(c, d + off, size_t(r));
        off += size_t(r);
    }
    return long(off);
}

static void conn_alloc(uv_handle_t*, size_t, uv_buf_t* buf)
{
    // Single thread, and every read is consumed before the next: one buffer serves all.
    static char s_buf[65536];
    *buf = uv_buf_init(s_buf, sizeof(s_buf));
}

static void conn_read(uv_stream_t* s, ssize_t nread, const uv_buf_t* buf)
{
    conn_t* c = static_cast<conn_t*>(s->data);
    if (nread < 0) {
        conn_close(c, nread == UV_EOF ? "end of stream" : uv_strerror(int(nread)));
        return;
    }
    if (nread == 0 || c->closing || c->refused) return;
    const char* d = buf->base;
    size_t n = size_t(nread);
    long used;
    // Whole frames are routed straight from the read buffer; only a partial one is kept.
    if (c->in.empty()) {
        used = conn_consume(c, d, n);
        if (used >= 0 && !c->closing && size_t(used) < n) conn_hold(c, d + used, n - size_t(used));
    } else {
        conn_hold(c, d, n);
        used = conn_consume(c, c->in.data(), c->in.size());
        if (used > 0 && !c->closing) c->in.erase(c->in.begin(), c->in.begin() + used);
    }
    if (c->closing) return;
    if (used < 0) {
        conn_refuse(c, LUM_ERR_FAIL, "unreadable stream");
        return;
    }
    if (c->in.empty()) {
        if (c->in.capacity() > IN_KEEP) std::vector<char>().swap(c->in);
        s_partial.erase(c);
    } else {
        c->progress_ms = int64_t(uv_now(s_loop));
        s_partial.insert(c);
    }
    conn_charge(c);
    if (s_held > s_opt.max_held) {
        char name[CONN_NAME_SIZE];
        LOG_OUT(ET_WARN, "%s refused: partial frames would hold %zu bytes, the limit is %zu",
                conn_name(c, name, sizeof(name)), s_held, s_opt.max_held);
        conn_refuse(c, LUM_ERR_LIMIT, "partial frames over the limit");
    }
}

static void stall_cb(uv_timer_t*)
{
    int64_t now = int64_t(uv_now(s_loop));
    std::set<conn_t*> partial = s_partial;
    for (conn_t* c : partial) {
        if (now - c->progress_ms < int64_t(s_opt.stall_ms)) continue;
        char name[CONN_NAME_SIZE];
        LOG_OUT(ET_WARN, "%s stalled in the middle of a frame (%zu bytes held) for %lld ms, dropping it",
                conn_name(c, name, sizeof(name)), c->in.size(), (long long)(now - c->progress_ms));
        conn_refuse(c, LUM_ERR_TIMEOUT, "stalled");
    }
}

// ---- connections ----------------------------------------------------------------------------

static void conn_freed(uv_handle_t* h)
{
    delete static_cast<conn_t*>(h->data);
}

void conn_close(conn_t* c, const char* why)
{
    if (c->closing) return;
    c->closing = true;
    char name[CONN_NAME_SIZE];
    LOG_OUT(ET_DEBUG, "%s closed (%s)", conn_name(c, name, sizeof(name)), why);
    s_conns.erase(c);
    // The input buffer may be in use by the frame being routed: it goes with the connection.
    conn_uncharge(c);
    route_conn_closed(c);
    uv_close(reinterpret_cast<uv_handle_t*>(&c->pipe), conn_freed);
}

void conn_close_all(const char* why)
{
    std::set<conn_t*> all = s_conns;
    for (conn_t* c : all) conn_close(c, why);
}

void conn_on_accept(uv_stream_t* server, int status)
{
    if (status < 0) {
        LOG_OUT(ET_WARN, "accept failed: %s", uv_strerror(status));
        return;
    }
    conn_t* c = new conn_t{};
    c->id = s_next_conn++;
    uv_pipe_init(s_loop, &c->pipe, 0);
    c->pipe.data = c;
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->pipe)) != 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(&c->pipe), conn_freed);
        return;
    }
    size_t open = s_conns.size();
    s_conns.insert(c);
    uv_os_fd_t fd = -1;
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    bool ok = uv_fileno(reinterpret_cast<uv_handle_t*>(&c->pipe), &fd) == 0 &&
              getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    c->uid = cred.uid;
    c->gid = cred.gid;
    c->pid = cred.pid;
    char name[CONN_NAME_SIZE];
    // Nothing the client sent is read before both checks passed.
    if (!ok || !(cred.uid == 0 || cred.uid == s_opt.allow_uid || cred.gid == s_opt.allow_gid)) {
        LOG_OUT(ET_WARN, "refused bus client pid %d uid %u gid %u", int(cred.pid), unsigned(cred.uid),
                unsigned(cred.gid));
        conn_refuse(c, LUM_ERR_DENIED, "credentials");
        return;
    }
    if (open >= s_opt.max_conns) {
        LOG_OUT(ET_WARN, "%s refused: %zu connections open, the limit is %u", conn_name(c, name, sizeof(name)), open,
                s_opt.max_conns);
        conn_refuse(c, LUM_ERR_LIMIT, "connection limit");
        return;
    }
    LOG_OUT(ET_DEBUG, "%s opened", conn_name(c, name, sizeof(name)));
    uv_read_start(reinterpret_cast<uv_stream_t*>(&c->pipe), conn_alloc, conn_read);
}

void conn_init(void)
{
    uv_timer_init(s_loop, &s_stall_timer);
    uint64_t every = s_opt.stall_ms / 4;
    if (every < 10) every = 10;
    if (every > 1000) every = 1000;
    uv_timer_start(&s_stall_timer, stall_cb, every, every);
}

void conn_uninit(void)
{
    uv_timer_stop(&s_stall_timer);
    uv_close(reinterpret_cast<uv_handle_t*>(&s_stall_timer), handle_closed);
}
