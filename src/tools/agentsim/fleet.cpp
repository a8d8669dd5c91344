// agentsim fleet: one process speaking for thousands of agents on one bus connection. Each agent
// holds its own address ("agt_upd" at the agent location, its id as host id), so the broker keeps
// its session and announces it; it says hello, answers update notifications and reports progress
// and a final result the way its behaviour says. One non-blocking socket and one poll loop: the
// registrations and hellos are pipelined, never waited for one by one.
#include <fcntl.h>
#include <getopt.h>
#include <jansson.h>
#include <mongoc/mongoc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agentsim.h"
#include "lum_frame.h"
#include "lum_ipc.h"
#include "ostupdatemgr.pb.h"
#include "protocol/protocol.h"
#include "str_util.h"
#include "tool_common.h"

using pb_ostupmgr::OstUpgradeMsg;

namespace {

enum behaviour_kind { B_SUCCESS, B_ERROR, B_DELAY, B_SILENT, B_GARBAGE };

struct behaviour_t {
    std::string given;  // as given: "success", "error=3", ...
    behaviour_kind kind;
    std::string error;  // error_msg of an ERROR report
    unsigned weight;
    uint64_t agents = 0;
};

enum phase_t : uint8_t { P_NEW, P_REGISTERING, P_ONLINE, P_LEAVING, P_GONE };
enum step_t : uint8_t { S_NONE, S_HELLO, S_PROGRESS, S_FINAL };

struct agent_t {
    uint32_t id;
    uint8_t os;
    uint8_t behaviour;
    uint8_t phase = P_NEW;
    uint8_t step = S_NONE;
    bool upgrading = false;
    int64_t due = 0;       // when `step` runs (monotonic ms)
    int64_t final_at = 0;  // when the running upgrade reports its result
    uint32_t ver_type = 0;
    char zone[64];
    char version[SIM_COMPONENTS][64];
    char offered[SIM_COMPONENTS][64];
};

enum req_kind : uint8_t { R_HELLO, R_STATUS };
struct pending_t {
    uint32_t agent;  // index
    req_kind kind;
};

enum ack_kind : uint8_t { A_PRIMARY, A_REGISTER, A_UNREGISTER };
struct ack_wait_t {
    ack_kind kind;
    uint32_t agent;
};

struct counters_t {
    uint64_t registered = 0, register_failed = 0, unregistered = 0;
    uint64_t hellos_sent = 0, hellos_answered = 0, hellos_refused = 0, hellos_failed = 0, hello_retries = 0;
    uint64_t notifications = 0, notifications_invalid = 0, replies = 0, silent = 0, garbage = 0;
    uint64_t progress_sent = 0, succeeded = 0, failed = 0, delayed = 0;
    uint64_t reports_answered = 0, reports_failed = 0;
    uint64_t from_database = 0;
};

}  // namespace

// Registrations in flight at once: enough to keep the broker busy, bounded so that our output and
// the broker's event queue to the service stay small.
static const uint32_t REGISTER_WINDOW = 1024;
// Stop generating new traffic while this much output waits for the socket.
static const size_t OUT_HIGH = 8u << 20;
// A hello the service was not there for is tried again after this long.
static const int64_t HELLO_RETRY_MS = 5000;
// An upgrade longer than this reports progress again at this interval.
static const int64_t PROGRESS_EVERY_MS = 30000;
// Unregistering at the end waits at most this long for the broker.
static const int64_t STOP_WAIT_MS = 10000;
static const int64_t DRAIN_WAIT_MS = 2000;  // longest wait for replies in flight at a stop

static volatile sig_atomic_t s_signal = 0;

static int s_fd = -1;
static std::string s_in, s_out;
static size_t s_in_off = 0, s_out_off = 0;
static bool s_lost = false;
static std::string s_lost_why;
static uint32_t s_next_seq = 1, s_next_req = 1;
static bool s_primary_acked = false;

static std::vector<agent_t> s_agents;
static std::vector<behaviour_t> s_behaviours;
static uint32_t s_first = 1;
static std::unordered_map<uint32_t, ack_wait_t> s_acks;
static std::unordered_map<uint32_t, pending_t> s_pending;
static std::deque<std::pair<int64_t, uint32_t>> s_deadlines;  // same time limit for all: in order
static std::set<std::pair<int64_t, uint32_t>> s_steps;        // (due, agent index)
static std::deque<uint32_t> s_hello_queue;
static uint32_t s_reg_outstanding = 0, s_unreg_outstanding = 0, s_hellos_in_flight = 0;
static uint64_t s_online = 0, s_upgrading = 0;
static counters_t s_n;

static int s_req_timeout_s = 30;
static int64_t s_upgrade_ms = 3000;
static uint32_t s_window = 256;
static bool s_events = false;

static int64_t mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static void on_signal(int signo)
{
    s_signal = signo;
}

// ---- options --------------------------------------------------------------------------------

static void fleet_usage(FILE* out)
{
    fprintf(out,
            "usage: agentsim [--socket PATH] [--timeout S] fleet --agents N [--first-id K]\n"
            "         [--behaviour B | --mix W:B,W:B,...] [--upgrade-seconds T] [--duration S] [--window N]\n"
            "         [--uri URI [--db DB] [--collection NAME]] [--platforms LIST] [--behind LIST] [--zones N]\n"
            "         [--catalogue PATH] [--events]\n"
            "  B: success | error[=CODE] | delay | silent | garbage      (default success)\n"
            "  --mix 90:success,5:error=3,5:silent   behaviours by weight, spread evenly over the ids\n"
            "  --upgrade-seconds T  time from a notification to the final report (default 3)\n"
            "  --duration S         stop after S seconds (default: at SIGINT or SIGTERM)\n"
            "  --window N           hellos in flight at once (default 256)\n"
            "  --uri/--db           report the versions the agent documents hold (as written by seed)\n"
            "  --platforms/--behind/--zones/--catalogue   otherwise: the same layout as seed's\n"
            "                       --mix/--behind/--zones/--catalogue\n"
            "  --events             one JSON line per notification and report on stdout\n"
            "One progress line per second on stderr, a JSON summary on stdout at the end.\n");
}

static bool parse_behaviour(const std::string& given, unsigned weight, behaviour_t& b)
{
    b = behaviour_t{given, B_SUCCESS, "", weight};
    if (given == "success") b.kind = B_SUCCESS;
    else if (given == "delay") b.kind = B_DELAY;
    else if (given == "silent") b.kind = B_SILENT;
    else if (given == "garbage") b.kind = B_GARBAGE;
    else if (given == "error") b.kind = B_ERROR;
    else if (given.rfind("error=", 0) == 0) {
        b.kind = B_ERROR;
        b.error = given.substr(6);
    } else {
        fprintf(stderr, "agentsim: unknown behaviour '%s' (success, error[=CODE], delay, silent, garbage)\n",
                given.c_str());
        return false;
    }
    return true;
}

static bool parse_mix(const char* text, std::vector<behaviour_t>& out)
{
    out.clear();
    std::vector<std::string> items;
    if (!str_split(text, ",", items)) return false;
    for (const std::string& item : items) {
        size_t colon = item.find(':');
        uint64_t weight = 1;
        std::string given = item;
        if (colon != std::string::npos) {
            if (!sim_parse_u64(item.substr(0, colon).c_str(), 1, 1000000, &weight)) {
                fprintf(stderr, "agentsim: bad weight in '%s'\n", item.c_str());
                return false;
            }
            given = item.substr(colon + 1);
        }
        behaviour_t b;
        if (!parse_behaviour(given, unsigned(weight), b)) return false;
        out.push_back(b);
    }
    return !out.empty();
}

// Smooth weighted round robin over the ids: every behaviour gets its share in every stretch of
// ids, not one block of silent agents at the end.
static void assign_behaviours(void)
{
    std::vector<int64_t> current(s_behaviours.size(), 0);
    int64_t total = 0;
    for (const behaviour_t& b : s_behaviours) total += b.weight;
    for (agent_t& a : s_agents) {
        size_t best = 0;
        for (size_t k = 0; k < s_behaviours.size(); k++) {
            current[k] += s_behaviours[k].weight;
            if (current[k] > current[best]) best = k;
        }
        current[best] -= total;
        a.behaviour = uint8_t(best);
        s_behaviours[best].agents++;
    }
}

// The versions each agent runs, from the documents seed wrote. Agents without one keep their layout profile.
static bool load_from_database(const std::string& uri, const std::string& db, const std::string& collection)
{
    mongoc_client_t* client = sim_client_open(uri.c_str(), "agentsim-fleet");
    if (!client) return false;
    bson_error_t err;
    mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), collection.c_str());
    bson_t opts = BSON_INITIALIZER, proj;
    BSON_APPEND_DOCUMENT_BEGIN(&opts, "projection", &proj);
    BSON_APPEND_BOOL(&proj, "agent_id", true);
    BSON_APPEND_BOOL(&proj, "host_plat", true);
    BSON_APPEND_BOOL(&proj, "zone_id", true);
    for (int k = 0; k < SIM_COMPONENTS; k++) BSON_APPEND_BOOL(&proj, g_sim_components[k].doc_field, true);
    bson_append_document_end(&opts, &proj);

    bool ok = true;
    const size_t chunk = 50000;
    for (size_t at = 0; ok && at < s_agents.size(); at += chunk) {
        size_t end = std::min(s_agents.size(), at + chunk);
        bson_t filter = BSON_INITIALIZER, cond, list;
        BSON_APPEND_DOCUMENT_BEGIN(&filter, "agent_id", &cond);
        BSON_APPEND_ARRAY_BEGIN(&cond, "$in", &list);
        for (size_t i = at; i < end; i++) {
            char key[16], idtext[16];
            const char* k;
            bson_uint32_to_string(uint32_t(i - at), &k, key, sizeof(key));
            snprintf(idtext, sizeof(idtext), "%u", s_agents[i].id);
            bson_append_utf8(&list, k, -1, idtext, -1);
        }
        bson_append_array_end(&cond, &list);
        bson_append_document_end(&filter, &cond);
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr);
        const bson_t* doc;
        while (mongoc_cursor_next(cur, &doc)) {
            bson_iter_t it;
            if (!bson_iter_init_find(&it, doc, "agent_id") || !BSON_ITER_HOLDS_UTF8(&it)) continue;
            uint64_t id;
            if (!sim_parse_u64(bson_iter_utf8(&it, nullptr), s_first, uint64_t(s_first) + s_agents.size() - 1, &id))
                continue;
            agent_t& a = s_agents[id - s_first];
            s_n.from_database++;
            if (bson_iter_init_find(&it, doc, "host_plat") && BSON_ITER_HOLDS_NUMBER(&it)) {
                const sim_platform* p = sim_platform_by_plat(int(bson_iter_as_int64(&it)));
                a.os = uint8_t(p ? p->os : 0);
            }
            if (bson_iter_init_find(&it, doc, "zone_id") && BSON_ITER_HOLDS_UTF8(&it))
                str_strlcpy(a.zone, bson_iter_utf8(&it, nullptr), sizeof(a.zone));
            for (int k = 0; k < SIM_COMPONENTS; k++) {
                a.version[k][0] = '\0';
                if (bson_iter_init_find(&it, doc, g_sim_components[k].doc_field) && BSON_ITER_HOLDS_UTF8(&it))
                    str_strlcpy(a.version[k], bson_iter_utf8(&it, nullptr), sizeof(a.version[k]));
            }
        }
        if (mongoc_cursor_error(cur, &err)) {
            fprintf(stderr, "agentsim: cannot read the agent documents: %s\n", err.message);
            ok = false;
        }
        mongoc_cursor_destroy(cur);
        bson_destroy(&filter);
    }
    bson_destroy(&opts);
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(client);
    mongoc_cleanup();
    return ok;
}

// ---- bus output -----------------------------------------------------------------------------

static lum_addr_st agent_addr(uint32_t id)
{
    lum_addr_st a{};
    a.hostid = id;
    memcpy(a.name, "agt_upd", 7);
    a.loc = LUM_LOC_AGNT;
    return a;
}

static lum_addr_st service_addr(void)
{
    lum_addr_st a{};
    memcpy(a.name, "mgr_um", 6);
    a.loc = LUM_LOC_MGR;
    return a;
}

static void send_addr_frame(uint8_t type, const lum_addr_st& a, ack_kind kind, uint32_t agent)
{
    uint32_t seq = s_next_seq++;
    lum_frame_put_control(s_out, type, seq, &a);
    s_acks[seq] = ack_wait_t{kind, agent};
}

static void send_response(uint32_t bid, uint32_t cmd, const lum_addr_st& to, const void* body, size_t len)
{
    lum_frame_put_response(s_out, bid, cmd, to, body, uint32_t(len));
}

static void send_request(uint32_t index, req_kind kind, const std::string& body)
{
    uint32_t reqid = s_next_req++;
    if (s_next_req == 0) s_next_req = 1;
    // bus command 0: an agent message
    lum_frame_put_request(s_out, reqid, 0, uint32_t(s_req_timeout_s), agent_addr(s_agents[index].id), service_addr(),
                          body.data(), uint32_t(body.size()));
    s_pending[reqid] = pending_t{index, kind};
    s_deadlines.emplace_back(mono_ms() + int64_t(s_req_timeout_s) * 1000, reqid);
}

static void set_versions(OstUpgradeMsg& m, const char (*v)[64])
{
    pb_ostupmgr::OstUpgVersion* pv = m.mutable_version();
    pv->set_component(v[0]);
    pv->set_virsudb(v[1]);
    pv->set_patchdb(v[2]);
    pv->set_ioadb(v[3]);
    pv->set_iocdb(v[4]);
    pv->set_branddb(v[5]);
    pv->set_appdb(v[6]);
}

static json_t* versions_json(const char (*v)[64])
{
    json_t* o = json_object();
    for (int k = 0; k < SIM_COMPONENTS; k++) json_object_set_new(o, g_sim_components[k].name, json_string(v[k]));
    return o;
}

static void emit_event(json_t* o)
{
    if (!s_events) {
        json_decref(o);
        return;
    }
    sim_print_json(o);
}

static void send_hello(uint32_t index)
{
    agent_t& a = s_agents[index];
    OstUpgradeMsg m;
    m.set_cmd(pb_ostupmgr::UPGRADE_CMD_HELLO);
    m.set_agent_id(a.id);
    m.set_os(static_cast<pb_ostupmgr::OstUpgOSType>(a.os));
    set_versions(m, a.version);
    send_request(index, R_HELLO, sim_frame(m));
    s_hellos_in_flight++;
    s_n.hellos_sent++;
}

static void send_status(uint32_t index, int status, const char* error_msg)
{
    agent_t& a = s_agents[index];
    OstUpgradeMsg m;
    m.set_cmd(pb_ostupmgr::UPGRADE_CMD_STATUS);
    m.set_agent_id(a.id);
    m.set_os(static_cast<pb_ostupmgr::OstUpgOSType>(a.os));
    m.set_ver_type(a.ver_type);
    m.set_status(static_cast<pb_ostupmgr::OstUpgStatus>(status));
    set_versions(m, a.version);
    if (error_msg && *error_msg) m.set_error_msg(error_msg);
    send_request(index, R_STATUS, sim_frame(m));
    emit_event(json_pack("{s:s,s:I,s:i,s:I,s:o,s:s}", "event", "report", "agent", json_int_t(a.id), "status", status,
                         "ver_type", json_int_t(a.ver_type), "versions", versions_json(a.version), "error_msg",
                         error_msg ? error_msg : ""));
}

static void schedule(uint32_t index, step_t step, int64_t when)
{
    agent_t& a = s_agents[index];
    if (a.step != S_NONE) s_steps.erase({a.due, index});
    a.step = step;
    a.due = when;
    if (step != S_NONE) s_steps.insert({when, index});
}

// The next step of a running upgrade: progress again, or the result.
static void schedule_upgrade(uint32_t index, int64_t now)
{
    agent_t& a = s_agents[index];
    if (a.final_at - now > PROGRESS_EVERY_MS) schedule(index, S_PROGRESS, now + PROGRESS_EVERY_MS);
    else schedule(index, S_FINAL, a.final_at);
}

// ---- bus input ------------------------------------------------------------------------------

// The agent a request was addressed to, or null.
static agent_t* agent_of(const lum_addr_st& to, uint32_t* index)
{
    if (to.loc != LUM_LOC_AGNT || strncmp(to.name, "agt_upd", sizeof(to.name)) != 0) return nullptr;
    if (to.hostid < s_first || to.hostid - s_first >= s_agents.size()) return nullptr;
    *index = to.hostid - s_first;
    agent_t* a = &s_agents[*index];
    return a->phase == P_ONLINE ? a : nullptr;
}

// What a broken agent sends back: a wrong version tag (even ids), or a header that declares more
// bytes than follow it (odd ids).
static std::string garbage_reply(uint32_t id)
{
    OstUpgradeMsg m;
    m.set_cmd(pb_ostupmgr::UPGRADE_CMD_UPDATE);
    m.set_agent_id(id);
    std::string f = sim_frame(m);
    if (f.size() < MODULE_HEADER_LEN) return f;
    if (id % 2 == 0) {
        memcpy(&f[0], "32X0", 4);
    } else {
        uint32_t claimed = uint32_t(f.size() - MODULE_HEADER_LEN) + 64;
        f[16] = char(claimed >> 24);
        f[17] = char(claimed >> 16);
        f[18] = char(claimed >> 8);
        f[19] = char(claimed);
    }
    return f;
}

static void on_notification(uint32_t bid, uint32_t cmd, const lum_addr_st& from, const lum_addr_st& to,
                            const char* body, size_t len)
{
    uint32_t index;
    agent_t* a = agent_of(to, &index);
    OstUpgradeMsg m;
    if (!a || cmd != 0 || !sim_decode_frame(body, uint32_t(len), m) || m.cmd() != pb_ostupmgr::UPGRADE_CMD_UPDATE) {
        // Not an update notification for one of ours: answered, so nobody waits for it, and counted.
        s_n.notifications_invalid++;
        send_response(bid, cmd, from, nullptr, 0);
        return;
    }
    s_n.notifications++;
    const behaviour_t& b = s_behaviours[a->behaviour];
    const char* answer = b.kind == B_SILENT ? "silent" : b.kind == B_GARBAGE ? "garbage" : "reply";
    const pb_ostupmgr::OstUpgVersion& v = m.version();
    const std::string* offered[SIM_COMPONENTS] = {&v.component(), &v.virsudb(), &v.patchdb(), &v.ioadb(),
                                                  &v.iocdb(),     &v.branddb(), &v.appdb()};
    for (int k = 0; k < SIM_COMPONENTS; k++) str_strlcpy(a->offered[k], offered[k]->c_str(), sizeof(a->offered[k]));
    emit_event(json_pack("{s:s,s:I,s:I,s:s,s:i,s:o,s:s}", "event", "notification", "agent", json_int_t(a->id),
                         "ver_type", json_int_t(m.ver_type()), "zone_id", m.zone_id().c_str(), "os", int(m.os()),
                         "offered", versions_json(a->offered), "answer", answer));
    if (b.kind == B_SILENT) {
        s_n.silent++;
        return;
    }
    if (b.kind == B_GARBAGE) {
        s_n.garbage++;
        s_n.failed++;
        std::string g = garbage_reply(a->id);
        send_response(bid, cmd, from, g.data(), g.size());
        return;
    }
    OstUpgradeMsg reply;
    reply.set_cmd(m.cmd());
    reply.set_agent_id(a->id);
    reply.set_os(static_cast<pb_ostupmgr::OstUpgOSType>(a->os));
    std::string f = sim_frame(reply);
    send_response(bid, cmd, from, f.data(), f.size());
    s_n.replies++;

    a->ver_type = m.ver_type();
    if (!m.zone_id().empty()) str_strlcpy(a->zone, m.zone_id().c_str(), sizeof(a->zone));
    if (b.kind == B_DELAY) {
        send_status(index, pb_ostupmgr::UPGRADE_STATUS_DELAY, nullptr);
        s_n.delayed++;
        return;
    }
    int64_t now = mono_ms();
    if (!a->upgrading) s_upgrading++;
    a->upgrading = true;
    a->final_at = now + s_upgrade_ms;
    send_status(index, pb_ostupmgr::UPGRADE_STATUS_UPD, nullptr);
    s_n.progress_sent++;
    schedule_upgrade(index, now);
}

static void finish_upgrade(uint32_t index)
{
    agent_t& a = s_agents[index];
    const behaviour_t& b = s_behaviours[a.behaviour];
    a.upgrading = false;
    s_upgrading--;
    if (b.kind == B_ERROR) {
        send_status(index, pb_ostupmgr::UPGRADE_STATUS_ERROR, b.error.c_str());
        s_n.failed++;
        return;
    }
    // The components of the flag now run what was offered. The notification never names a brand
    // version: the brand package of the notified zone is what the agent installs.
    for (int k = 0; k < SIM_COMPONENTS; k++) {
        if (!(a.ver_type & (1u << k))) continue;
        std::string v = k == 5 ? sim_brand_version(a.zone) : a.offered[k];
        if (!v.empty()) str_strlcpy(a.version[k], v.c_str(), sizeof(a.version[k]));
    }
    send_status(index, pb_ostupmgr::UPGRADE_STATUS_SUCCESS, nullptr);
    s_n.succeeded++;
}

static void on_reply(uint32_t reqid, int result, const char* body, size_t len)
{
    auto it = s_pending.find(reqid);
    if (it == s_pending.end()) return;  // timed out already
    pending_t p = it->second;
    s_pending.erase(it);
    agent_t& a = s_agents[p.agent];
    if (p.kind == R_STATUS) {
        (result == 0 ? s_n.reports_answered : s_n.reports_failed)++;
        return;
    }
    s_hellos_in_flight--;
    OstUpgradeMsg m;
    if (result == 0 && sim_decode_frame(body, uint32_t(len), m) && m.cmd() == pb_ostupmgr::UPGRADE_CMD_HELLO &&
        m.agent_id() == a.id) {
        s_n.hellos_answered++;
    } else if (result == 0) {
        s_n.hellos_refused++;
    } else {
        s_n.hellos_failed++;
        // Nobody holds the service's address yet: an agent keeps saying hello until it is heard.
        if (result == LUM_ERR_NOADDR && a.phase == P_ONLINE && a.step == S_NONE)
            schedule(p.agent, S_HELLO, mono_ms() + HELLO_RETRY_MS);
    }
}

static void on_ack(uint32_t seq, int32_t result, bool stopping)
{
    auto it = s_acks.find(seq);
    if (it == s_acks.end()) return;
    ack_wait_t w = it->second;
    s_acks.erase(it);
    if (w.kind == A_PRIMARY) {
        s_primary_acked = true;
        if (result != 0) {
            s_lost = true;
            s_lost_why = std::string("the broker refused our name: ") + lum_ipc_strerror(result);
        }
        return;
    }
    agent_t& a = s_agents[w.agent];
    if (w.kind == A_UNREGISTER) {
        s_unreg_outstanding--;
        if (result == 0) s_n.unregistered++;
        s_online--;
        a.phase = P_GONE;
        return;
    }
    s_reg_outstanding--;
    if (result != 0) {
        s_n.register_failed++;
        a.phase = P_GONE;
        return;
    }
    s_n.registered++;
    s_online++;
    a.phase = P_ONLINE;
    if (stopping) {
        a.phase = P_LEAVING;
        send_addr_frame(LUM_FRAME_UNREGISTER, agent_addr(a.id), A_UNREGISTER, w.agent);
        s_unreg_outstanding++;
    } else {
        s_hello_queue.push_back(w.agent);
    }
}

static void on_frame(const char* d, uint32_t size, bool stopping)
{
    lum_frame f;
    if (!lum_frame_parse(d, size, &f)) return;
    switch (f.type) {
    case LUM_FRAME_ACK: on_ack(f.id, f.result, stopping); break;
    case LUM_FRAME_REQUEST: on_notification(f.id, f.cmd, f.from, f.to, f.body, f.body_len); break;
    case LUM_FRAME_RESPONSE: on_reply(f.id, 0, f.body, f.body_len); break;
    case LUM_FRAME_ERROR:
        if (f.ref_type == LUM_FRAME_REQUEST) {
            on_reply(f.id, f.result, nullptr, 0);
        } else if (f.ref_type == 0) {
            s_lost = true;
            s_lost_why = std::string("the broker closed the connection: ") + lum_ipc_strerror(f.result);
        }
        break;
    default: break;  // one-way messages and anything newer: not for agents
    }
}

static void read_input(bool stopping)
{
    char buf[65536];
    for (int rounds = 0; rounds < 64; rounds++) {
        ssize_t n = recv(s_fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            s_in.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        s_lost = true;
        s_lost_why = n == 0 ? "the broker closed the connection" : strerror(errno);
        break;
    }
    for (;;) {
        const char* d = s_in.data() + s_in_off;
        long n = lum_frame_size(d, s_in.size() - s_in_off, nullptr);
        if (n == LUM_FRAME_INCOMPLETE) break;
        if (n < 0) {
            s_lost = true;
            s_lost_why = "the broker sent an unreadable frame";
            return;
        }
        s_in_off += size_t(n);
        on_frame(d, uint32_t(n), stopping);
    }
    if (s_in_off == s_in.size()) {
        s_in.clear();
        s_in_off = 0;
    } else if (s_in_off > (1u << 20)) {
        s_in.erase(0, s_in_off);
        s_in_off = 0;
    }
}

static void flush_output(void)
{
    while (!s_lost && s_out_off < s_out.size()) {
        ssize_t n = send(s_fd, s_out.data() + s_out_off, s_out.size() - s_out_off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) s_out_off += size_t(n);
        else if (n < 0 && errno == EINTR) continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        else {
            s_lost = true;
            s_lost_why = strerror(errno);
        }
    }
    if (s_out_off == s_out.size()) {
        s_out.clear();
        s_out_off = 0;
    } else if (s_out_off > (1u << 20)) {
        s_out.erase(0, s_out_off);
        s_out_off = 0;
    }
}

static size_t out_pending(void)
{
    return s_out.size() - s_out_off;
}

// ---- the loop -------------------------------------------------------------------------------

static int connect_bus(const char* path)
{
    struct sockaddr_un sa {};
    if (strlen(path) >= sizeof(sa.sun_path)) {
        fprintf(stderr, "agentsim: socket path too long: %s\n", path);
        return -1;
    }
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path, strlen(path));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        fprintf(stderr, "agentsim: cannot connect to the bus at %s: %s\n", path, strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

static void progress_line(int64_t elapsed_ms)
{
    fprintf(stderr,
            "agentsim fleet: %llds online %llu/%zu hellos %llu notified %llu upgrading %llu succeeded %llu "
            "failed %llu silent %llu delayed %llu\n",
            (long long)(elapsed_ms / 1000), (unsigned long long)s_online, s_agents.size(),
            (unsigned long long)s_n.hellos_answered, (unsigned long long)s_n.notifications,
            (unsigned long long)s_upgrading, (unsigned long long)s_n.succeeded, (unsigned long long)s_n.failed,
            (unsigned long long)s_n.silent, (unsigned long long)s_n.delayed);
}

static void print_summary(double seconds, bool lost)
{
    json_t* beh = json_object();
    for (const behaviour_t& b : s_behaviours)
        json_object_set_new(beh, b.given.c_str(), json_integer(json_int_t(b.agents)));
    json_t* o = json_object();
    auto put = [&](const char* k, uint64_t v) { json_object_set_new(o, k, json_integer(json_int_t(v))); };
    put("agents", s_agents.size());
    put("registered", s_n.registered);
    put("register_failed", s_n.register_failed);
    put("unregistered", s_n.unregistered);
    put("from_database", s_n.from_database);
    put("hellos_sent", s_n.hellos_sent);
    put("hellos_answered", s_n.hellos_answered);
    put("hellos_refused", s_n.hellos_refused);
    put("hellos_failed", s_n.hellos_failed);
    put("hello_retries", s_n.hello_retries);
    put("notifications", s_n.notifications);
    put("notifications_invalid", s_n.notifications_invalid);
    put("replies", s_n.replies);
    put("silent", s_n.silent);
    put("garbage", s_n.garbage);
    put("progress_sent", s_n.progress_sent);
    put("succeeded", s_n.succeeded);
    put("failed", s_n.failed);
    put("delayed", s_n.delayed);
    put("reports_answered", s_n.reports_answered);
    put("reports_failed", s_n.reports_failed);
    put("upgrading", s_upgrading);
    put("unanswered_requests", s_pending.size());
    json_object_set_new(o, "behaviours", beh);
    json_object_set_new(o, "seconds", json_real(seconds));
    json_object_set_new(o, "connection_lost", json_boolean(lost));
    char* s = json_dumps(o, JSON_COMPACT | JSON_SORT_KEYS | JSON_REAL_PRECISION(6));
    if (s) printf("%s\n", s);
    fflush(stdout);
    free(s);
    json_decref(o);
}

static void begin_stop(void)
{
    for (uint32_t i = 0; i < s_agents.size(); i++) {
        agent_t& a = s_agents[i];
        schedule(i, S_NONE, 0);
        if (a.phase != P_ONLINE) continue;  // registering ones leave when their acknowledgement comes
        a.phase = P_LEAVING;
        send_addr_frame(LUM_FRAME_UNREGISTER, agent_addr(a.id), A_UNREGISTER, i);
        s_unreg_outstanding++;
    }
}

int agentsim_fleet(int argc, char** argv, int cmd_index)
{
    // Global options (before the word "fleet") again: the bus socket and the time limit.
    char sockbuf[4096];
    std::string socket_path = lum_ipc_socket_path(sockbuf, sizeof(sockbuf)) ?: "";
    for (int i = 1; i < cmd_index; i++) {
        const char* a = argv[i];
        const char* val = nullptr;
        if (!strncmp(a, "--socket=", 9)) socket_path = a + 9;
        else if (!strcmp(a, "--socket") && i + 1 < cmd_index) socket_path = argv[++i];
        else if (!strncmp(a, "--timeout=", 10)) val = a + 10;
        else if (!strcmp(a, "--timeout") && i + 1 < cmd_index) val = argv[++i];
        else if (!strcmp(a, "--linger") && i + 1 < cmd_index) i++;
        uint64_t t;
        if (val) {
            if (!sim_parse_u64(val, 1, 3600, &t)) {
                fprintf(stderr, "agentsim: --timeout takes 1 to 3600 seconds\n");
                return EXIT_USAGE;
            }
            s_req_timeout_s = int(t);
        }
    }

    static const struct option opts[] = {
        {"agents", required_argument, nullptr, 'n'},
        {"first-id", required_argument, nullptr, 'f'},
        {"behaviour", required_argument, nullptr, 'B'},
        {"mix", required_argument, nullptr, 'm'},
        {"upgrade-seconds", required_argument, nullptr, 'T'},
        {"duration", required_argument, nullptr, 'D'},
        {"window", required_argument, nullptr, 'w'},
        {"uri", required_argument, nullptr, 'u'},
        {"db", required_argument, nullptr, 'd'},
        {"collection", required_argument, nullptr, 'c'},
        {"platforms", required_argument, nullptr, 'p'},
        {"behind", required_argument, nullptr, 'b'},
        {"zones", required_argument, nullptr, 'z'},
        {"catalogue", required_argument, nullptr, 'C'},
        {"events", no_argument, nullptr, 'e'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    uint64_t agents = 0, first = 1, window = 256, zones = 4;
    double upgrade_s = 3, duration_s = 0;
    std::string uri, db = "tervane_edr", collection = "agent_info";
    const char* platforms = "win64,linux64,mac,dom";
    const char* behind = "agent,virus,patch";
    const char* catalogue = nullptr;
    const char* mix = "success";
    int c, li = 0;
    optind = 1;
    while ((c = getopt_long(argc - cmd_index, argv + cmd_index, "", opts, &li)) != -1) {
        bool ok = true;
        switch (c) {
        case 'n': ok = sim_parse_u64(optarg, 1, 1000000, &agents); break;
        case 'f': ok = sim_parse_u64(optarg, 1, UINT32_MAX, &first); break;
        case 'B':
        case 'm': mix = optarg; break;
        case 'T': ok = sim_parse_seconds(optarg, 86400, &upgrade_s); break;
        case 'D': ok = sim_parse_seconds(optarg, 30 * 86400, &duration_s); break;
        case 'w': ok = sim_parse_u64(optarg, 1, 100000, &window); break;
        case 'u': uri = optarg; break;
        case 'd': db = optarg; break;
        case 'c': collection = optarg; break;
        case 'p': platforms = optarg; break;
        case 'b': behind = optarg; break;
        case 'z': ok = sim_parse_u64(optarg, 1, 100000, &zones); break;
        case 'C': catalogue = optarg; break;
        case 'e': s_events = true; break;
        case 'h': fleet_usage(stdout); return EXIT_OK;
        default: fleet_usage(stderr); return EXIT_USAGE;
        }
        if (!ok) {
            fprintf(stderr, "agentsim: bad value for --%s: '%s'\n", opts[li].name, optarg);
            return EXIT_USAGE;
        }
    }
    if (!agents) {
        fprintf(stderr, "agentsim: fleet needs --agents\n");
        fleet_usage(stderr);
        return EXIT_USAGE;
    }
    if (!sim_ids_fit(first, agents)) return EXIT_USAGE;
    sim_layout layout;
    if (!parse_mix(mix, s_behaviours) || !sim_parse_platforms(platforms, layout) ||
        !sim_parse_behind(behind, &layout.behind))
        return EXIT_USAGE;
    layout.zones = unsigned(zones);
    // The layout needs the catalogue; with the documents to read from, a missing one is no loss.
    if (!sim_load_catalogue(catalogue, &layout.catalogue, !uri.empty() && !catalogue) && uri.empty()) return EXIT_USAGE;
    s_upgrade_ms = int64_t(upgrade_s * 1000);
    s_window = uint32_t(window);
    s_first = uint32_t(first);

    s_agents.resize(agents);
    for (uint32_t i = 0; i < agents; i++) {
        sim_profile p;
        sim_profile_make(layout, i, &p);
        agent_t& a = s_agents[i];
        a.id = s_first + i;
        a.os = uint8_t(p.plat->os);
        memcpy(a.zone, p.zone_id, sizeof(a.zone));
        memcpy(a.version, p.version, sizeof(a.version));
        memset(a.offered, 0, sizeof(a.offered));
    }
    assign_behaviours();
    if (!uri.empty() && !load_from_database(uri, db, collection)) return EXIT_BUS;

    s_fd = connect_bus(socket_path.c_str());
    if (s_fd < 0) return EXIT_BUS;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The connection's own name first; the broker tells the manager's host id with its answer.
    char name[16];
    snprintf(name, sizeof(name), "flt%06d", int(getpid() % 1000000));
    lum_addr_st self{};
    memcpy(self.name, name, strlen(name));
    self.loc = LUM_LOC_MGR;
    send_addr_frame(LUM_FRAME_REGISTER, self, A_PRIMARY, 0);

    int64_t start = mono_ms();
    int64_t next_progress = start + 1000;
    int64_t end_at = duration_s > 0 ? start + int64_t(duration_s * 1000) : 0;
    int64_t stop_deadline = 0;
    int64_t drain_deadline = 0;
    bool stopping = false;
    bool draining = false;
    uint32_t next_reg = 0;
    while (!s_lost) {
        int64_t now = mono_ms();
        if (!s_primary_acked && now - start > 5000) {
            s_lost = true;
            s_lost_why = "the broker did not acknowledge our name within 5 s";
            break;
        }
        // Stopping starts nothing new, waits a moment for the replies to requests in flight (so
        // the summary counts a report the service is still answering), then leaves the bus.
        if (!stopping && !draining && (s_signal || (end_at && now >= end_at))) {
            draining = true;
            s_signal = 0;
            drain_deadline = now + DRAIN_WAIT_MS;
        } else if ((draining || stopping) && s_signal) {
            break;  // a second signal: leave at once
        }
        if (draining && (s_pending.empty() || now >= drain_deadline)) {
            draining = false;
            stopping = true;
            stop_deadline = now + STOP_WAIT_MS;
            begin_stop();
        }
        if (stopping && ((s_unreg_outstanding == 0 && s_reg_outstanding == 0) || now >= stop_deadline)) break;

        if (!stopping && !draining && s_primary_acked) {
            while (next_reg < s_agents.size() && s_reg_outstanding < REGISTER_WINDOW && out_pending() < OUT_HIGH) {
                s_agents[next_reg].phase = P_REGISTERING;
                send_addr_frame(LUM_FRAME_REGISTER, agent_addr(s_agents[next_reg].id), A_REGISTER, next_reg);
                s_reg_outstanding++;
                next_reg++;
            }
            while (!s_hello_queue.empty() && s_hellos_in_flight < s_window && out_pending() < OUT_HIGH) {
                uint32_t i = s_hello_queue.front();
                s_hello_queue.pop_front();
                if (s_agents[i].phase == P_ONLINE) send_hello(i);
            }
            while (!s_steps.empty() && s_steps.begin()->first <= now) {
                uint32_t i = s_steps.begin()->second;
                step_t st = step_t(s_agents[i].step);
                schedule(i, S_NONE, 0);
                if (st == S_HELLO) {
                    s_n.hello_retries++;
                    s_hello_queue.push_back(i);
                } else if (st == S_PROGRESS) {
                    send_status(i, pb_ostupmgr::UPGRADE_STATUS_UPD, nullptr);
                    s_n.progress_sent++;
                    schedule_upgrade(i, now);
                } else if (st == S_FINAL) {
                    finish_upgrade(i);
                }
            }
        }
        while (!s_deadlines.empty() && s_deadlines.front().first <= now) {
            uint32_t reqid = s_deadlines.front().second;
            s_deadlines.pop_front();
            if (s_pending.count(reqid)) on_reply(reqid, LUM_ERR_TIMEOUT, nullptr, 0);
        }
        if (now >= next_progress) {
            progress_line(now - start);
            next_progress += 1000;
            if (next_progress <= now) next_progress = now + 1000;
        }

        flush_output();
        int64_t wake = next_progress;
        if (!s_steps.empty()) wake = std::min(wake, s_steps.begin()->first);
        if (!s_deadlines.empty()) wake = std::min(wake, s_deadlines.front().first);
        if (end_at && !stopping) wake = std::min(wake, end_at);
        if (stopping) wake = std::min(wake, stop_deadline);
        if (draining) wake = std::min(wake, drain_deadline);
        int timeout = int(std::max<int64_t>(0, std::min<int64_t>(wake - now, 1000)));
        // More to start as soon as the socket drains: do not sleep on it.
        bool more = !stopping && !draining && s_primary_acked &&
                    ((next_reg < s_agents.size() && s_reg_outstanding < REGISTER_WINDOW) ||
                     (!s_hello_queue.empty() && s_hellos_in_flight < s_window));
        if (more && out_pending() < OUT_HIGH) timeout = 0;
        struct pollfd pfd {
            s_fd, short(POLLIN | (out_pending() ? POLLOUT : 0)), 0
        };
        int r = poll(&pfd, 1, timeout);
        if (r < 0 && errno != EINTR) {
            s_lost = true;
            s_lost_why = strerror(errno);
        } else if (r > 0) {
            if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) read_input(stopping);
            if (pfd.revents & POLLOUT) flush_output();
        }
    }
    bool lost = s_lost;
    if (lost) fprintf(stderr, "agentsim: %s\n", s_lost_why.c_str());
    int64_t elapsed = mono_ms() - start;
    progress_line(elapsed);
    close(s_fd);
    s_fd = -1;
    print_summary(double(elapsed) / 1000.0, lost);
    return lost ? EXIT_BUS : EXIT_OK;
}
