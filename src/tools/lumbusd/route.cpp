// Routing: addresses and their holders, requests, replies and one-way messages between
// connections, and the record of each request until its reply or its time limit.
#include <cstring>
#include <map>

#include "autolog.h"
#include "lumbusd.h"

namespace {

struct addr_entry {
    conn_t* conn;
    bool session;  // counts towards the agent session of its host id
};

struct pend_t {
    conn_t* src;
    uint32_t src_id;
    conn_t* dst;
    uint32_t cmd;
    uint32_t timeout_s;
    int64_t deadline;
    lum_addr_st to;
};

}  // namespace

static std::map<lum_addr_key, addr_entry> s_addrs;
static std::map<uint32_t, pend_t> s_pending;
static std::set<std::pair<int64_t, uint32_t>> s_deadlines;
static uv_timer_t s_expiry;  // due at the earliest deadline
static uint32_t s_next_bid = 1;

static void handle_closed(uv_handle_t*) {}

lum_addr_st broker_addr(void)
{
    lum_addr_st a;
    lum_addr_fill(&a, LUM_BROKER_NAME, LUM_LOC_MGR, s_opt.hostid, 0);
    return a;
}

void send_ack(conn_t* c, uint32_t seq, int32_t result)
{
    std::string f;
    lum_frame_put_ack(f, seq, result, s_opt.hostid);
    conn_send(c, std::move(f));
}

void send_error(conn_t* c, uint32_t id, int32_t code, uint8_t ref_type)
{
    std::string f;
    lum_frame_put_error(f, id, code, ref_type);
    conn_send(c, std::move(f));
}

static lum_addr_key key_of(const lum_addr_st& a)
{
    return lum_addr_key_of(a, s_opt.hostid);
}

static const char* frame_name(uint8_t type)
{
    switch (type) {
    case LUM_FRAME_REGISTER: return "REGISTER";
    case LUM_FRAME_UNREGISTER: return "UNREGISTER";
    case LUM_FRAME_SUBSCRIBE: return "SUBSCRIBE";
    case LUM_FRAME_ACK: return "ACK";
    case LUM_FRAME_REQUEST: return "REQUEST";
    case LUM_FRAME_RESPONSE: return "RESPONSE";
    case LUM_FRAME_MESSAGE: return "MESSAGE";
    case LUM_FRAME_ERROR: return "ERROR";
    default: return "unknown";
    }
}

// ---- pending requests -----------------------------------------------------------------------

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

static void expiry_cb(uv_timer_t*);

static void expiry_arm(void)
{
    if (s_deadlines.empty() || s_stopping) return;
    int64_t now = int64_t(uv_now(s_loop));
    int64_t due = s_deadlines.begin()->first;
    uv_timer_start(&s_expiry, expiry_cb, uint64_t(due > now ? due - now : 0), 0);
}

// A request whose time limit has passed is forgotten; its requester is told, and a reply that
// still comes is dropped like any other late one.
static void expiry_cb(uv_timer_t*)
{
    int64_t now = int64_t(uv_now(s_loop));
    while (!s_deadlines.empty() && s_deadlines.begin()->first <= now) {
        uint32_t bid = s_deadlines.begin()->second;
        auto it = s_pending.find(bid);
        if (it == s_pending.end()) {
            s_deadlines.erase(s_deadlines.begin());
            continue;
        }
        pend_t p = it->second;
        pending_erase(bid);
        char to[LUM_ADDR_STR_SIZE];
        LOG_OUT(ET_DEBUG, "request %u to %s: no reply within %u s, forgotten", bid, lum_addr_str(p.to, to, sizeof(to)),
                p.timeout_s);
        send_error(p.src, p.src_id, LUM_ERR_TIMEOUT, LUM_FRAME_REQUEST);
    }
    expiry_arm();
}

// ---- frames ---------------------------------------------------------------------------------

// Checks the sender and the destination of a request or message. Returns the destination's
// holder, or null after refusing the frame with `id`.
static conn_t* route_check(conn_t* c, lum_frame& f, uint32_t id)
{
    char name[CONN_NAME_SIZE], addr[LUM_ADDR_STR_SIZE];
    if (!lum_addr_normalise(&f.from) || !lum_addr_normalise(&f.to)) {
        LOG_OUT(ET_INFO, "%s sent a %s with a malformed address", conn_name(c, name, sizeof(name)), frame_name(f.type));
        send_error(c, id, LUM_ERR_FAIL, f.type);
        return nullptr;
    }
    lum_addr_key fk = key_of(f.from), tk = key_of(f.to);
    // A connection speaks only for the addresses it holds.
    if (!c->addrs.count(fk)) {
        LOG_OUT(ET_INFO, "%s may not send as %s, %s refused", conn_name(c, name, sizeof(name)),
                lum_addr_str(f.from, addr, sizeof(addr)), frame_name(f.type));
        send_error(c, id, LUM_ERR_DENIED, f.type);
        return nullptr;
    }
    auto it = s_addrs.find(tk);
    if (it == s_addrs.end()) {
        LOG_OUT(ET_DEBUG, "%s to %s: no such address", frame_name(f.type), lum_addr_str(f.to, addr, sizeof(addr)));
        send_error(c, id, LUM_ERR_NOADDR, f.type);
        return nullptr;
    }
    f.from.hostid = fk.hostid;
    f.to.hostid = tk.hostid;
    return it->second.conn;
}

static void on_request(conn_t* c, lum_frame& f)
{
    conn_t* dst = route_check(c, f, f.id);
    if (!dst) return;
    uint32_t bid = s_next_bid;
    while (bid == 0 || s_pending.count(bid)) bid++;
    s_next_bid = bid + 1;
    uint32_t timeout_s = f.timeout_s;
    if (timeout_s == 0) timeout_s = LUM_FRAME_DEFAULT_TIMEOUT_S;
    if (timeout_s > LUM_FRAME_MAX_TIMEOUT_S) timeout_s = LUM_FRAME_MAX_TIMEOUT_S;
    int64_t deadline = int64_t(uv_now(s_loop)) + int64_t(timeout_s) * 1000;
    s_pending[bid] = pend_t{c, f.id, dst, f.cmd, timeout_s, deadline, f.to};
    s_deadlines.insert({deadline, bid});
    if (s_deadlines.begin()->second == bid) expiry_arm();
    c->awaits.insert(bid);
    dst->owes.insert(bid);

    std::string out;
    lum_frame_put_request(out, bid, f.cmd, timeout_s, f.from, f.to, f.body, f.body_len);
    conn_send(dst, std::move(out));
}

static void on_response(conn_t* c, const lum_frame& f)
{
    auto it = s_pending.find(f.id);
    // Only the connection the request went to may answer it; late answers are dropped.
    if (it == s_pending.end() || it->second.dst != c) {
        char name[CONN_NAME_SIZE];
        LOG_OUT(ET_DEBUG, "reply %u from %s matches no request", f.id, conn_name(c, name, sizeof(name)));
        return;
    }
    pend_t pd = it->second;
    pending_erase(f.id);
    std::string out;
    lum_frame_put_response(out, pd.src_id, f.cmd, pd.to, f.body, f.body_len);
    conn_send(pd.src, std::move(out));
}

static void on_message(conn_t* c, lum_frame& f)
{
    conn_t* dst = route_check(c, f, 0);
    if (!dst) return;
    std::string out;
    lum_frame_put_message(out, f.cmd, f.from, f.to, f.body, f.body_len);
    conn_send(dst, std::move(out));
}

static void addr_release(const lum_addr_key& k)
{
    auto it = s_addrs.find(k);
    if (it == s_addrs.end()) return;
    bool session = it->second.session;
    s_addrs.erase(it);
    if (session) session_remove(k.hostid);
}

static void on_register(conn_t* c, uint32_t seq, lum_addr_st a)
{
    char name[CONN_NAME_SIZE], addr[LUM_ADDR_STR_SIZE];
    if (!lum_addr_normalise(&a)) {
        LOG_OUT(ET_INFO, "%s: REGISTER of the malformed address %s refused", conn_name(c, name, sizeof(name)),
                lum_addr_str(a, addr, sizeof(addr)));
        send_ack(c, seq, LUM_ERR_FAIL);
        return;
    }
    lum_addr_key k = key_of(a);
    if (k == key_of(broker_addr())) {
        LOG_OUT(ET_INFO, "%s: REGISTER of the broker's own address refused", conn_name(c, name, sizeof(name)));
        send_ack(c, seq, LUM_ERR_DENIED);
        return;
    }
    auto it = s_addrs.find(k);
    if (it != s_addrs.end()) {
        if (it->second.conn == c) {
            send_ack(c, seq, 0);
            return;
        }
        char holder[CONN_NAME_SIZE];
        LOG_OUT(ET_INFO, "%s: REGISTER of %s refused, held by %s", conn_name(c, name, sizeof(name)),
                lum_addr_str(a, addr, sizeof(addr)), conn_name(it->second.conn, holder, sizeof(holder)));
        send_ack(c, seq, LUM_ERR_DENIED);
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

static void on_unregister(conn_t* c, uint32_t seq, lum_addr_st a)
{
    if (!lum_addr_normalise(&a)) {
        send_ack(c, seq, LUM_ERR_FAIL);
        return;
    }
    lum_addr_key k = key_of(a);
    if (!c->addrs.erase(k)) {
        send_ack(c, seq, LUM_ERR_NOADDR);
        return;
    }
    addr_release(k);
    send_ack(c, seq, 0);
}

void route_frame(conn_t* c, const char* data, size_t size)
{
    lum_frame f;
    if (!lum_frame_parse(data, size, &f)) {
        char name[CONN_NAME_SIZE];
        LOG_OUT(ET_INFO, "%s sent a %s frame (type %u) of %zu bytes, refused", conn_name(c, name, sizeof(name)),
                frame_name(f.type), f.type, size);
        // Every REGISTER, UNREGISTER and SUBSCRIBE is answered by one acknowledgement, a refused
        // one too: that is what its sender waits for.
        if (f.type == LUM_FRAME_REGISTER || f.type == LUM_FRAME_UNREGISTER || f.type == LUM_FRAME_SUBSCRIBE)
            send_ack(c, f.id, LUM_ERR_FAIL);
        else send_error(c, f.id, LUM_ERR_FAIL, f.type);
        return;
    }
    switch (f.type) {
    case LUM_FRAME_REGISTER: on_register(c, f.id, f.from); break;
    case LUM_FRAME_UNREGISTER: on_unregister(c, f.id, f.from); break;
    case LUM_FRAME_SUBSCRIBE:
        session_subscribe(c);
        send_ack(c, f.id, 0);
        break;
    case LUM_FRAME_REQUEST: on_request(c, f); break;
    case LUM_FRAME_RESPONSE: on_response(c, f); break;
    case LUM_FRAME_MESSAGE: on_message(c, f); break;
    default: send_error(c, f.id, LUM_ERR_FAIL, f.type); break;  // ACK or ERROR from a client
    }
}

void route_conn_closed(conn_t* c)
{
    session_unsubscribe(c);
    for (const lum_addr_key& k : c->addrs) addr_release(k);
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
}

void route_init(void)
{
    uv_timer_init(s_loop, &s_expiry);
}

void route_uninit(void)
{
    uv_timer_stop(&s_expiry);
    uv_close(reinterpret_cast<uv_handle_t*>(&s_expiry), handle_closed);
}
