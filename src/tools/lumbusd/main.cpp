// lumbusd: the message bus broker and agent session gateway. Routes requests, replies and
// one-way messages between connections by destination address, keeps the runtime agent table
// (LMDB) and announces agent sessions with one-way message 1000. One thread, one libuv loop.
// It stays in the foreground in every case; --foreground copies log records to stderr.
// The wire format is in docs/bus-protocol.md.
#include <array>
#include <cerrno>
#include <compare>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <map>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <uv.h>

#include "autolog.h"
#include "dirutils.h"
#include "lum_ipc.h"
#include "lum_wire.h"
#include "rdb.h"
#include "str_util.h"

namespace {

// Address as routed: host id 0 already replaced by the manager's.
struct addr_key {
    uint32_t hostid;
    uint8_t loc;
    std::array<char, 10> name;
    auto operator<=>(const addr_key&) const = default;
};

struct conn_t {
    uv_pipe_t pipe;  // handle.data points back here
    uint64_t id;
    uid_t uid;
    gid_t gid;
    pid_t pid;
    bool closing;
    bool subscribed;
    std::string in;
    size_t in_off;
    std::set<addr_key> addrs;
    std::set<uint32_t> owes;    // broker ids of requests this connection has to answer
    std::set<uint32_t> awaits;  // broker ids of requests it sent
};

struct addr_entry {
    conn_t* conn;
    bool session;  // counts towards the agent session of its host id
};

struct session_t {
    uint32_t count;
    int64_t since;
};

struct pend_t {
    conn_t* src;
    uint32_t src_id;
    conn_t* dst;
    uint32_t cmd;
    int64_t deadline;
    lum_addr_st to;
};

struct write_req_t {
    uv_write_t req;
    std::string data;
    bool close_after;
};

}  // namespace

// Options.
static std::string s_socket_path;
static std::string s_rdb_path;
static std::string s_log_dir;
static uint32_t s_hostid = 1;
static uid_t s_allow_uid;
static gid_t s_allow_gid;
static int s_level = 3;
static bool s_foreground;

static uv_loop_t* s_loop;
static uv_pipe_t s_server;
static uv_signal_t s_sig_term, s_sig_int;
static uv_timer_t s_sweep;
static bool s_stopping;
static rdb_t* s_rdb;

static uint64_t s_next_conn = 1;
static std::set<conn_t*> s_conns;
static std::set<conn_t*> s_subscribers;
static std::map<addr_key, addr_entry> s_addrs;
static std::map<uint32_t, session_t> s_sessions;
static std::map<uint32_t, pend_t> s_pending;
static std::set<std::pair<int64_t, uint32_t>> s_deadlines;
static uint32_t s_next_bid = 1;

// A client that stops reading is dropped before its queue eats the memory.
static const size_t OUT_LIMIT = 64u << 20;
// Broker-side bookkeeping of a request outlives the client's own time limit by this much.
static const int64_t PENDING_GRACE_MS = 5000;
static const uint32_t MAX_TIMEOUT_S = 86400;

static void conn_close(conn_t* c, const char* why);

// ---- output ---------------------------------------------------------------------------------

static void write_done(uv_write_t* req, int status)
{
    write_req_t* w = reinterpret_cast<write_req_t*>(req);
    conn_t* c = static_cast<conn_t*>(req->handle->data);
    bool close_after = w->close_after;
    delete w;
    if (status < 0 && status != UV_ECANCELED && c && !c->closing) conn_close(c, uv_strerror(status));
    if (close_after && c && !c->closing) conn_close(c, "refused");
}

static void conn_send(conn_t* c, std::string&& f, bool close_after = false)
{
    if (c->closing) return;
    uv_stream_t* s = reinterpret_cast<uv_stream_t*>(&c->pipe);
    size_t queued = uv_stream_get_write_queue_size(s);
    if (queued + f.size() > OUT_LIMIT) {
        LOG_OUT(ET_WARN, "connection %llu does not read its frames, dropping it", (unsigned long long)c->id);
        conn_close(c, "output queue full");
        return;
    }
    size_t done = 0;
    if (queued == 0 && !close_after) {
        uv_buf_t b = uv_buf_init(f.data(), unsigned(f.size()));
        int n = uv_try_write(s, &b, 1);
        if (n > 0) done = size_t(n);
        if (done == f.size()) return;
    }
    write_req_t* w = new write_req_t;
    w->data = f.substr(done);
    w->close_after = close_after;
    uv_buf_t b = uv_buf_init(w->data.data(), unsigned(w->data.size()));
    if (uv_write(&w->req, s, &b, 1, write_done) != 0) {
        delete w;
        conn_close(c, "write failed");
    }
}

static void send_ack(conn_t* c, uint32_t seq, int32_t result)
{
    std::string f;
    size_t at = lum_wire_begin(f, LUM_FRAME_ACK, seq);
    lum_wire_put32(f, uint32_t(result));
    lum_wire_put32(f, s_hostid);
    lum_wire_end(f, at);
    conn_send(c, std::move(f));
}

static void send_error(conn_t* c, uint32_t id, int32_t code, uint8_t ref, bool close_after = false)
{
    std::string f;
    size_t at = lum_wire_begin(f, LUM_FRAME_ERROR, id);
    lum_wire_put32(f, uint32_t(code));
    f.push_back(char(ref));
    f.append(3, '\0');
    lum_wire_end(f, at);
    conn_send(c, std::move(f), close_after);
}

static lum_addr_st broker_addr(void)
{
    lum_addr_st a{};
    a.hostid = s_hostid;
    memcpy(a.name, LUM_BROKER_NAME, strlen(LUM_BROKER_NAME));
    a.loc = LUM_LOC_MGR;
    return a;
}

// ---- addresses and sessions -----------------------------------------------------------------

// Checks and normalises a wire address (name 1-9 bytes, NUL-padded; known location).
static bool addr_valid(lum_addr_st* a)
{
    size_t n = strnlen(a->name, sizeof(a->name));
    if (n == 0 || n == sizeof(a->name) || a->loc >= _LUM_LOC_MAX) return false;
    memset(a->name + n, 0, sizeof(a->name) - n);
    return true;
}

static addr_key key_of(const lum_addr_st& a)
{
    addr_key k;
    k.hostid = a.hostid ? a.hostid : s_hostid;
    k.loc = a.loc;
    memcpy(k.name.data(), a.name, sizeof(a.name));
    return k;
}

static void broadcast_event(uint32_t agent, int32_t event_type)
{
    if (s_stopping) return;
    lum_agent_event_st ev{agent, event_type};
    lum_addr_st from = broker_addr();
    lum_addr_st to{};
    std::string f;
    size_t at = lum_wire_begin(f, LUM_FRAME_MESSAGE, 0);
    lum_wire_put32(f, LUM_CMD_AGENT_EVENT);
    lum_wire_put_addr(f, from);
    lum_wire_put_addr(f, to);
    f.append(reinterpret_cast<const char*>(&ev), sizeof(ev));  // host byte order by contract
    lum_wire_end(f, at);
    // conn_send may drop a stuck subscriber, which edits the set: walk a copy.
    std::set<conn_t*> subs = s_subscribers;
    for (conn_t* c : subs) conn_send(c, std::string(f));
}

static void session_add(uint32_t agent)
{
    session_t& s = s_sessions[agent];
    if (s.count++ == 0) s.since = int64_t(time(nullptr));
    agent_db_t rec{agent, 1, s.since, s.count, 0};
    rdb_put_agent(&s_rdb, &rec);
    if (s.count == 1) {
        LOG_OUT(ET_INFO, "agent %u online", agent);
        broadcast_event(agent, 1);
    }
}

static void session_remove(uint32_t agent)
{
    auto it = s_sessions.find(agent);
    if (it == s_sessions.end()) return;
    if (--it->second.count > 0) {
        agent_db_t rec{agent, 1, it->second.since, it->second.count, 0};
        rdb_put_agent(&s_rdb, &rec);
        return;
    }
    s_sessions.erase(it);
    rdb_del_agent(&s_rdb, agent);
    LOG_OUT(ET_INFO, "agent %u offline", agent);
    broadcast_event(agent, 0);
}

static void addr_release(const addr_key& k)
{
    auto it = s_addrs.find(k);
    if (it == s_addrs.end()) return;
    bool session = it->second.session;
    s_addrs.erase(it);
    if (session) session_remove(k.hostid);
}

// ---- requests -------------------------------------------------------------------------------

static void pending_erase(uint32_t bid)
{
    auto it = s_pending.find(bid);
    if (it == s_pending.end()) return;
    pend_t& p = it->second;
    p.src->awaits.erase(bid);
    p.dst->owes.erase(bid);
    s_deadlines.erase({p.deadline, bid});
    s_pending.erase(it);
}

static void sweep_cb(uv_timer_t*)
{
    int64_t now = int64_t(uv_now(s_loop));
    while (!s_deadlines.empty() && s_deadlines.begin()->first <= now) pending_erase(s_deadlines.begin()->second);
}

static void on_request(conn_t* c, uint32_t id, const char* p, uint32_t plen)
{
    uint32_t cmd = lum_wire_get32(p);
    uint32_t timeout_s = lum_wire_get32(p + 4);
    lum_addr_st from, to;
    lum_wire_get_addr(p + 8, &from);
    lum_wire_get_addr(p + 8 + LUM_WIRE_ADDR_SIZE, &to);
    if (!addr_valid(&from) || !addr_valid(&to)) {
        send_error(c, id, LUM_ERR_FAIL, LUM_FRAME_REQUEST);
        return;
    }
    addr_key fk = key_of(from), tk = key_of(to);
    // A connection speaks only for the addresses it holds.
    if (!c->addrs.count(fk)) {
        send_error(c, id, LUM_ERR_DENIED, LUM_FRAME_REQUEST);
        return;
    }
    auto it = s_addrs.find(tk);
    if (it == s_addrs.end()) {
        send_error(c, id, LUM_ERR_NOADDR, LUM_FRAME_REQUEST);
        return;
    }
    conn_t* dst = it->second.conn;
    from.hostid = fk.hostid;
    to.hostid = tk.hostid;

    uint32_t bid = s_next_bid;
    while (bid == 0 || s_pending.count(bid)) bid++;
    s_next_bid = bid + 1;
    if (timeout_s == 0 || timeout_s > MAX_TIMEOUT_S) timeout_s = MAX_TIMEOUT_S;
    int64_t deadline = int64_t(uv_now(s_loop)) + int64_t(timeout_s) * 1000 + PENDING_GRACE_MS;
    s_pending[bid] = pend_t{c, id, dst, cmd, deadline, to};
    s_deadlines.insert({deadline, bid});
    c->awaits.insert(bid);
    dst->owes.insert(bid);

    const uint32_t off = 8 + 2 * LUM_WIRE_ADDR_SIZE;
    std::string f;
    f.reserve(LUM_WIRE_HDR_SIZE + plen);
    size_t at = lum_wire_begin(f, LUM_FRAME_REQUEST, bid);
    lum_wire_put32(f, cmd);
    lum_wire_put32(f, timeout_s);
    lum_wire_put_addr(f, from);
    lum_wire_put_addr(f, to);
    f.append(p + off, plen - off);
    lum_wire_end(f, at);
    conn_send(dst, std::move(f));
}

static void on_response(conn_t* c, uint32_t bid, const char* p, uint32_t plen)
{
    auto it = s_pending.find(bid);
    // Only the connection the request went to may answer it; late answers are dropped.
    if (it == s_pending.end() || it->second.dst != c) {
        LOG_OUT(ET_DEBUG, "reply %u from connection %llu matches no request", bid, (unsigned long long)c->id);
        return;
    }
    pend_t pd = it->second;
    pending_erase(bid);
    const uint32_t off = 4 + LUM_WIRE_ADDR_SIZE;
    std::string f;
    f.reserve(LUM_WIRE_HDR_SIZE + plen);
    size_t at = lum_wire_begin(f, LUM_FRAME_RESPONSE, pd.src_id);
    lum_wire_put32(f, lum_wire_get32(p));
    lum_wire_put_addr(f, pd.to);
    f.append(p + off, plen - off);
    lum_wire_end(f, at);
    conn_send(pd.src, std::move(f));
}

static void on_message(conn_t* c, const char* p, uint32_t plen)
{
    lum_addr_st from, to;
    lum_wire_get_addr(p + 4, &from);
    lum_wire_get_addr(p + 4 + LUM_WIRE_ADDR_SIZE, &to);
    if (!addr_valid(&from) || !addr_valid(&to)) {
        send_error(c, 0, LUM_ERR_FAIL, LUM_FRAME_MESSAGE);
        return;
    }
    addr_key fk = key_of(from), tk = key_of(to);
    if (!c->addrs.count(fk)) {
        send_error(c, 0, LUM_ERR_DENIED, LUM_FRAME_MESSAGE);
        return;
    }
    auto it = s_addrs.find(tk);
    if (it == s_addrs.end()) {
        send_error(c, 0, LUM_ERR_NOADDR, LUM_FRAME_MESSAGE);
        return;
    }
    from.hostid = fk.hostid;
    to.hostid = tk.hostid;
    const uint32_t off = 4 + 2 * LUM_WIRE_ADDR_SIZE;
    std::string f;
    f.reserve(LUM_WIRE_HDR_SIZE + plen);
    size_t at = lum_wire_begin(f, LUM_FRAME_MESSAGE, 0);
    lum_wire_put32(f, lum_wire_get32(p));
    lum_wire_put_addr(f, from);
    lum_wire_put_addr(f, to);
    f.append(p + off, plen - off);
    lum_wire_end(f, at);
    conn_send(it->second.conn, std::move(f));
}

static void on_register(conn_t* c, uint32_t seq, const char* p)
{
    lum_addr_st a;
    lum_wire_get_addr(p, &a);
    if (!addr_valid(&a)) {
        send_ack(c, seq, LUM_ERR_FAIL);
        return;
    }
    addr_key k = key_of(a);
    lum_addr_st self = broker_addr();
    if (k == key_of(self)) {
        send_ack(c, seq, LUM_ERR_DENIED);
        return;
    }
    auto it = s_addrs.find(k);
    if (it != s_addrs.end()) {
        send_ack(c, seq, it->second.conn == c ? 0 : LUM_ERR_DENIED);
        return;
    }
    // Host id 0 at the agent location names the manager's own agent-side services, not a session.
    bool session = a.loc == LUM_LOC_AGNT && a.hostid != 0;
    s_addrs[k] = addr_entry{c, session};
    c->addrs.insert(k);
    // The table is updated and the event sent before the acknowledgement, so a client that
    // sees its registration confirmed can rely on its session being known everywhere.
    if (session) session_add(k.hostid);
    send_ack(c, seq, 0);
}

static void on_unregister(conn_t* c, uint32_t seq, const char* p)
{
    lum_addr_st a;
    lum_wire_get_addr(p, &a);
    if (!addr_valid(&a)) {
        send_ack(c, seq, LUM_ERR_FAIL);
        return;
    }
    addr_key k = key_of(a);
    if (!c->addrs.erase(k)) {
        send_ack(c, seq, LUM_ERR_NOADDR);
        return;
    }
    addr_release(k);
    send_ack(c, seq, 0);
}

// ---- connections ----------------------------------------------------------------------------

static void conn_freed(uv_handle_t* h)
{
    delete static_cast<conn_t*>(h->data);
}

static void conn_close(conn_t* c, const char* why)
{
    if (c->closing) return;
    c->closing = true;
    LOG_OUT(ET_DEBUG, "connection %llu closed (%s)", (unsigned long long)c->id, why);
    s_subscribers.erase(c);
    s_conns.erase(c);
    for (const addr_key& k : c->addrs) addr_release(k);
    c->addrs.clear();
    // Requesters waiting on this connection learn at once that nobody will answer.
    std::set<uint32_t> owes = c->owes;
    for (uint32_t bid : owes) {
        auto it = s_pending.find(bid);
        if (it == s_pending.end()) continue;
        conn_t* src = it->second.src;
        uint32_t src_id = it->second.src_id;
        pending_erase(bid);
        if (src != c) send_error(src, src_id, LUM_ERR_NOADDR, LUM_FRAME_REQUEST);
    }
    std::set<uint32_t> awaits = c->awaits;
    for (uint32_t bid : awaits) pending_erase(bid);
    uv_close(reinterpret_cast<uv_handle_t*>(&c->pipe), conn_freed);
}

static void conn_frame(conn_t* c, const char* d, uint32_t size)
{
    uint8_t type = uint8_t(d[5]);
    uint32_t id = lum_wire_get32(d + 8);
    const char* p = d + LUM_WIRE_HDR_SIZE;
    uint32_t plen = size - LUM_WIRE_HDR_SIZE;
    if (plen < lum_wire_min_payload(type)) {
        send_error(c, id, LUM_ERR_FAIL, type);
        return;
    }
    switch (type) {
    case LUM_FRAME_REGISTER: on_register(c, id, p); break;
    case LUM_FRAME_UNREGISTER: on_unregister(c, id, p); break;
    case LUM_FRAME_SUBSCRIBE:
        c->subscribed = true;
        s_subscribers.insert(c);
        send_ack(c, id, 0);
        break;
    case LUM_FRAME_REQUEST: on_request(c, id, p, plen); break;
    case LUM_FRAME_RESPONSE: on_response(c, id, p, plen); break;
    case LUM_FRAME_MESSAGE: on_message(c, p, plen); break;
    default: send_error(c, id, LUM_ERR_FAIL, type); break;
    }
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
    if (nread == 0 || c->closing) return;
    c->in.append(buf->base, size_t(nread));
    while (!c->closing) {
        size_t avail = c->in.size() - c->in_off;
        if (avail < LUM_WIRE_LEN_SIZE) break;
        const char* d = c->in.data() + c->in_off;
        uint32_t len = lum_wire_get32(d);
        // A bad length or version leaves no way to find the next frame: the stream is dropped.
        if (len < LUM_WIRE_HDR_SIZE - LUM_WIRE_LEN_SIZE || len > LUM_WIRE_MAX_FRAME) {
            LOG_OUT(ET_WARN, "connection %llu sent a frame of length %u, closing it", (unsigned long long)c->id, len);
            send_error(c, 0, LUM_ERR_FAIL, 0, true);
            c->in.clear();
            c->in_off = 0;
            uv_read_stop(s);
            return;
        }
        if (avail < LUM_WIRE_LEN_SIZE + size_t(len)) break;
        if (uint8_t(d[4]) != LUM_WIRE_VERSION) {
            LOG_OUT(ET_WARN, "connection %llu speaks protocol version %u, closing it", (unsigned long long)c->id,
                    unsigned(uint8_t(d[4])));
            send_error(c, 0, LUM_ERR_FAIL, 0, true);
            c->in.clear();
            c->in_off = 0;
            uv_read_stop(s);
            return;
        }
        c->in_off += LUM_WIRE_LEN_SIZE + len;
        conn_frame(c, d, LUM_WIRE_LEN_SIZE + len);
    }
    if (c->closing) return;
    if (c->in_off == c->in.size()) {
        c->in.clear();
        c->in_off = 0;
    } else if (c->in_off > 65536) {
        c->in.erase(0, c->in_off);
        c->in_off = 0;
    }
}

static void on_connection(uv_stream_t* server, int status)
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
    s_conns.insert(c);
    uv_os_fd_t fd = -1;
    struct ucred cred{};
    socklen_t len = sizeof(cred);
    bool ok = uv_fileno(reinterpret_cast<uv_handle_t*>(&c->pipe), &fd) == 0 &&
              getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    c->uid = cred.uid;
    c->gid = cred.gid;
    c->pid = cred.pid;
    if (!ok || !(cred.uid == 0 || cred.uid == s_allow_uid || cred.gid == s_allow_gid)) {
        LOG_OUT(ET_WARN, "refused bus client pid %d uid %u gid %u", int(cred.pid), unsigned(cred.uid),
                unsigned(cred.gid));
        send_error(c, 0, LUM_ERR_DENIED, 0, true);
        return;
    }
    LOG_OUT(ET_DEBUG, "connection %llu from pid %d uid %u", (unsigned long long)c->id, int(cred.pid),
            unsigned(cred.uid));
    uv_read_start(reinterpret_cast<uv_stream_t*>(&c->pipe), conn_alloc, conn_read);
}

// ---- start and stop -------------------------------------------------------------------------

static void handle_closed(uv_handle_t*) {}

static void on_signal(uv_signal_t*, int signo)
{
    if (s_stopping) return;
    s_stopping = true;
    LOG_OUT(ET_INFO, "signal %d, stopping", signo);
    uv_close(reinterpret_cast<uv_handle_t*>(&s_server), handle_closed);
    unlink(s_socket_path.c_str());
    std::set<conn_t*> all = s_conns;
    for (conn_t* c : all) conn_close(c, "broker stopping");
    uv_close(reinterpret_cast<uv_handle_t*>(&s_sig_term), handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&s_sig_int), handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&s_sweep), handle_closed);
}

static int mkdir_parents(const std::string& path)
{
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

// Binds the listening socket (mode 0660, group of the allowed gid). Returns the fd or -1.
static int listen_socket(const std::string& path)
{
    struct sockaddr_un sa{};
    if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
        fprintf(stderr, "lumbusd: socket path too long: %s\n", path.c_str());
        return -1;
    }
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size());
    if (mkdir_parents(path) != 0) {
        fprintf(stderr, "lumbusd: cannot create the directory of %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "lumbusd: %s exists and is not a socket\n", path.c_str());
            return -1;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        if (probe >= 0) close(probe);
        if (live) {
            fprintf(stderr, "lumbusd: another broker is listening on %s\n", path.c_str());
            return -1;
        }
        unlink(path.c_str());  // left behind by a broker that did not stop cleanly
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    mode_t old = umask(0117);  // no window in which the socket is wider than 0660
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    umask(old);
    if (rc != 0 || listen(fd, 512) != 0) {
        fprintf(stderr, "lumbusd: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    chmod(path.c_str(), 0660);
    if (s_allow_gid != getegid() && chown(path.c_str(), uid_t(-1), s_allow_gid) != 0)
        fprintf(stderr, "lumbusd: cannot give %s to group %u: %s\n", path.c_str(), unsigned(s_allow_gid),
                strerror(errno));
    return fd;
}

static void usage(void)
{
    fprintf(stderr,
            "usage: lumbusd [--socket PATH] [--rdb PATH] [--hostid N] [--allow-uid UID] [--allow-gid GID]\n"
            "               [--log-level N] [--log-dir DIR] [--foreground]\n");
}

static bool parse_u32(const char* s, uint32_t* out)
{
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s, &end, 10);
    if (errno || !end || *end || end == s || v > 0xffffffffUL) return false;
    *out = uint32_t(v);
    return true;
}

int main(int argc, char** argv)
{
    char buf[4096];
    const char* env = getenv("LUM_BUS_SOCKET");
    s_socket_path = env && *env ? env : (dirutils_sysroot_path("/run/lum/bus.sock", buf, sizeof(buf)) ?: "");
    env = getenv("LUM_RDB_PATH");
    s_rdb_path = env && *env ? env : (dirutils_sysroot_path("/run/lum/rdb", buf, sizeof(buf)) ?: "");
    s_allow_uid = getuid();
    s_allow_gid = getgid();

    static const struct option opts[] = {
        {"socket", required_argument, nullptr, 's'},    {"rdb", required_argument, nullptr, 'r'},
        {"hostid", required_argument, nullptr, 'H'},    {"allow-uid", required_argument, nullptr, 'u'},
        {"allow-gid", required_argument, nullptr, 'g'}, {"log-level", required_argument, nullptr, 'l'},
        {"log-dir", required_argument, nullptr, 'L'},   {"foreground", no_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},            {nullptr, 0, nullptr, 0},
    };
    int ch;
    uint32_t v;
    while ((ch = getopt_long(argc, argv, "s:r:H:u:g:l:L:fh", opts, nullptr)) != -1) {
        switch (ch) {
        case 's': s_socket_path = optarg; break;
        case 'r': s_rdb_path = optarg; break;
        case 'L': s_log_dir = optarg; break;
        case 'f': s_foreground = true; break;
        case 'H':
        case 'u':
        case 'g':
        case 'l':
            if (!parse_u32(optarg, &v) || (ch == 'H' && v == 0)) {
                fprintf(stderr, "lumbusd: bad value for -%c: %s\n", ch, optarg);
                return 2;
            }
            if (ch == 'H') s_hostid = v;
            if (ch == 'u') s_allow_uid = uid_t(v);
            if (ch == 'g') s_allow_gid = gid_t(v);
            if (ch == 'l') s_level = int(v);
            break;
        default: usage(); return ch == 'h' ? 0 : 2;
        }
    }
    s_log_level = s_level;
    signal(SIGPIPE, SIG_IGN);

    // The broker never forks: supervisors and scripts keep its pid. Socket and table exist
    // before the first log record, so a starter may connect as soon as the socket appears.
    if (mkdir_parents(s_rdb_path) != 0 || rdb_writer_open(&s_rdb, s_rdb_path.c_str()) != 0) {
        fprintf(stderr, "lumbusd: cannot open the agent table at %s\n", s_rdb_path.c_str());
        return 1;
    }
    int fd = listen_socket(s_socket_path);
    if (fd < 0) {
        rdb_detach(&s_rdb);
        return 1;
    }
    if (s_log_dir.empty() && !s_foreground)
        s_log_dir = dirutils_sysroot_path("/var/log/lum", buf, sizeof(buf)) ?: "";
    if (!s_log_dir.empty()) autolog_init(s_log_dir.c_str(), 5);
    if (s_foreground) autolog_set_stderr(true);

    s_loop = uv_default_loop();
    uv_pipe_init(s_loop, &s_server, 0);
    if (uv_pipe_open(&s_server, fd) != 0 ||
        uv_listen(reinterpret_cast<uv_stream_t*>(&s_server), 512, on_connection) != 0) {
        LOG_OUT(ET_ERROR, "cannot serve %s", s_socket_path.c_str());
        unlink(s_socket_path.c_str());
        return 1;
    }
    uv_signal_init(s_loop, &s_sig_term);
    uv_signal_start(&s_sig_term, on_signal, SIGTERM);
    uv_signal_init(s_loop, &s_sig_int);
    uv_signal_start(&s_sig_int, on_signal, SIGINT);
    uv_timer_init(s_loop, &s_sweep);
    uv_timer_start(&s_sweep, sweep_cb, 1000, 1000);

    LOG_OUT(ET_INFO, "lumbusd listening on %s, host id %u, table %s", s_socket_path.c_str(), s_hostid,
            s_rdb_path.c_str());
    uv_run(s_loop, UV_RUN_DEFAULT);

    // Agents are gone with their connections; the table says so too.
    for (const auto& kv : s_sessions) rdb_del_agent(&s_rdb, kv.first);
    s_sessions.clear();
    rdb_detach(&s_rdb);
    uv_loop_close(s_loop);
    LOG_OUT(ET_INFO, "lumbusd stopped");
    autolog_uninit();
    return 0;
}
