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
#include <cmath>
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
enum step_t : uint8_t { S_NONE, S_HELLO, S_HELLO_AGAIN, S_PROGRESS, S_FINAL };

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
    int64_t sent_us;  // monotonic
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

// How long the service took to answer one kind of request: every reply time of the run is kept
// (4 bytes each), so the percentiles are exact. A request that ran out of time counts with the
// time it waited; one the bus refused (nobody holds the service's address) does not count.
struct latency_t {
    std::vector<uint32_t> us;
    uint32_t max_us = 0;

    void add(int64_t d)
    {
        uint32_t v = uint32_t(std::clamp<int64_t>(d, 0, UINT32_MAX));
        us.push_back(v);
        max_us = std::max(max_us, v);
    }
    // The nearest-rank percentile `p` (0 to 1) in milliseconds; 0 without samples.
    double percentile_ms(double p) const
    {
        if (us.empty()) return 0;
        std::vector<uint32_t> v(us);
        size_t rank = size_t(std::ceil(p * double(v.size())));
        size_t k = rank ? rank - 1 : 0;
        std::nth_element(v.begin(), v.begin() + long(k), v.end());
        return v[k] / 1000.0;
    }
};

// The command line of `fleet`.
struct fleet_options {
    std::string socket_path;
    uint64_t agents = 0, first = 1, window = 256, zones = 4;
    double upgrade_s = 3, duration_s = 0, hello_every_s = 0;
    int req_timeout_s = 30;
    std::string uri, db = "tervane_edr", collection = "agent_info";
    const char* platforms = "win64,linux64,mac,dom";
    const char* behind = "agent,virus,patch";
    const char* catalogue = nullptr;
    const char* mix = "success";
    bool events = false;
};

// Everything one fleet run holds: the bus connection and its buffers, the agents and what each
// waits for, the counters of the summary, and where the run stands (starting, draining, stopping).
struct fleet_t {
    // the bus connection
    int fd = -1;
    std::string in, out;
    size_t in_off = 0, out_off = 0;
    bool lost = false;
    std::string lost_why;
    uint32_t next_seq = 1, next_req = 1;
    bool primary_acked = false;

    // the agents
    std::vector<agent_t> agents;
    std::vector<behaviour_t> behaviours;
    uint32_t first = 1;
    std::unordered_map<uint32_t, ack_wait_t> acks;
    std::unordered_map<uint32_t, pending_t> pending;
    std::deque<std::pair<int64_t, uint32_t>> deadlines;  // same time limit for all: in order
    std::set<std::pair<int64_t, uint32_t>> steps;        // (due, agent index)
    std::deque<uint32_t> hello_queue;
    uint32_t next_reg = 0;  // the next agent to register
    uint32_t reg_outstanding = 0, unreg_outstanding = 0, hellos_in_flight = 0;
    uint64_t online = 0, upgrading = 0;
    counters_t n;
    latency_t hello_latency, report_latency;

    // settings
    int req_timeout_s = 30;
    int64_t upgrade_ms = 3000;
    int64_t hello_every_ms = 0;  // 0: one hello per agent
    uint64_t rng = 0x9e3779b97f4a7c15ull;  // xorshift state: the spread of repeated hellos
    uint32_t window = 256;
    bool events = false;

    // where the run stands (monotonic ms)
    int64_t start = 0, next_progress = 0, end_at = 0, stop_deadline = 0, drain_deadline = 0;
    bool stopping = false;
    bool draining = false;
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
// The broker must acknowledge our own name within this long.
static const int64_t PRIMARY_ACK_MS = 5000;

static volatile sig_atomic_t s_signal = 0;

static int64_t mono_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

static int64_t mono_ms(void)
{
    return mono_us() / 1000;
}

static void on_signal(int signo)
{
    s_signal = signo;
}

static void fleet_lost(fleet_t& f, std::string why)
{
    f.lost = true;
    f.lost_why = std::move(why);
}

// ---- options --------------------------------------------------------------------------------

static void fleet_usage(FILE* out)
{
    fprintf(out,
            "usage: agentsim [--socket PATH] [--timeout S] fleet --agents N [--first-id K]\n"
            "         [--behaviour B | --mix W:B,W:B,...] [--upgrade-seconds T] [--duration S] [--window N]\n"
            "         [--hello-every S]\n"
            "         [--uri URI [--db DB] [--collection NAME]] [--platforms LIST] [--behind LIST] [--zones N]\n"
            "         [--catalogue PATH] [--events]\n"
            "  B: success | error[=CODE] | delay | silent | garbage      (default success)\n"
            "  --mix 90:success,5:error=3,5:silent   behaviours by weight, spread evenly over the ids\n"
            "  --upgrade-seconds T  time from a notification to the final report (default 3)\n"
            "  --duration S         stop after S seconds (default: at SIGINT or SIGTERM)\n"
            "  --window N           hellos in flight at once (default 256)\n"
            "  --hello-every S      an idle agent says hello again S s after each answered one (default: once)\n"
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
static void assign_behaviours(fleet_t& f)
{
    std::vector<int64_t> current(f.behaviours.size(), 0);
    int64_t total = 0;
    for (const behaviour_t& b : f.behaviours) total += b.weight;
    for (agent_t& a : f.agents) {
        size_t best = 0;
        for (size_t k = 0; k < f.behaviours.size(); k++) {
            current[k] += f.behaviours[k].weight;
            if (current[k] > current[best]) best = k;
        }
        current[best] -= total;
        a.behaviour = uint8_t(best);
        f.behaviours[best].agents++;
    }
}

// The versions each agent runs, from the documents seed wrote. Agents without one keep their layout profile.
// The versions each agent runs, from the documents seed wrote. Agents without one keep their layout profile.

static void projection_opts(bson_t* opts)
{
    bson_t proj;
    BSON_APPEND_DOCUMENT_BEGIN(opts, "projection", &proj);
    BSON_APPEND_BOOL(&proj, "agent_id", true);
    BSON_APPEND_BOOL(&proj, "host_plat", true);
    BSON_APPEND_BOOL(&proj, "zone_id", true);
    for (int k = 0; k < SIM_COMPONENTS; k++) BSON_APPEND_BOOL(&proj, g_sim_components[k].doc_field, true);
    bson_append_document_end(opts, &proj);
}

// One agent document: its platform, zone and versions replace the agent's layout profile.
static void apply_document(fleet_t& f, const bson_t* doc)
{
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "agent_id") || !BSON_ITER_HOLDS_UTF8(&it)) return;
    uint64_t id;
    if (!sim_parse_u64(bson_iter_utf8(&it, nullptr), f.first, uint64_t(f.first) + f.agents.size() - 1, &id)) return;
    agent_t& a = f.agents[id - f.first];
    f.n.from_database++;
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

static bool load_from_database(fleet_t& f, const fleet_options& o)
{
    mongoc_client_t* client = sim_client_open(o.uri.c_str(), "agentsim-fleet");
    if (!client) return false;
    bson_error_t err;
    mongoc_collection_t* coll = mongoc_client_get_collection(client, o.db.c_str(), o.collection.c_str());
    bson_t opts = BSON_INITIALIZER;
    projection_opts(&opts);

    bool ok = true;
    const size_t chunk = 50000;
    for (size_t at = 0; ok && at < f.agents.size(); at += chunk) {
        bson_t filter = BSON_INITIALIZER;
        sim_append_ids_in(&filter, f.first + uint32_t(at), uint32_t(std::min(f.agents.size(), at + chunk) - at));
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr);
        const bson_t* doc;
        while (mongoc_cursor_next(cur, &doc)) apply_document(f, doc);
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

static void send_addr_frame(fleet_t& f, uint8_t type, const lum_addr_st& a, ack_kind kind, uint32_t agent)
{
    uint32_t seq = f.next_seq++;
    lum_frame_put_control(f.out, type, seq, &a);
    f.acks[seq] = ack_wait_t{kind, agent};
}

static void send_response(fleet_t& f, uint32_t bid, uint32_t cmd, const lum_addr_st& to, const void* body, size_t len)
{
    lum_frame_put_response(f.out, bid, cmd, to, body, uint32_t(len));
}

static void send_request(fleet_t& f, uint32_t index, req_kind kind, const std::string& body)
{
    uint32_t reqid = f.next_req++;
    if (f.next_req == 0) f.next_req = 1;
    // bus command 0: an agent message
    lum_frame_put_request(f.out, reqid, 0, uint32_t(f.req_timeout_s), agent_addr(f.agents[index].id), service_addr(),
                          body.data(), uint32_t(body.size()));
    int64_t now_us = mono_us();
    f.pending[reqid] = pending_t{index, kind, now_us};
    f.deadlines.emplace_back(now_us / 1000 + int64_t(f.req_timeout_s) * 1000, reqid);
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

static void emit_event(const fleet_t& f, json_t* o)
{
    if (!f.events) {
        json_decref(o);
        return;
    }
    sim_print_json(o);
}

static void send_hello(fleet_t& f, uint32_t index)
{
    agent_t& a = f.agents[index];
    OstUpgradeMsg m;
    m.set_cmd(pb_ostupmgr::UPGRADE_CMD_HELLO);
    m.set_agent_id(a.id);
    m.set_os(static_cast<pb_ostupmgr::OstUpgOSType>(a.os));
    set_versions(m, a.version);
    send_request(f, index, R_HELLO, sim_frame(m));
    f.hellos_in_flight++;
    f.n.hellos_sent++;
}

static void send_status(fleet_t& f, uint32_t index, int status, const char* error_msg)
{
    agent_t& a = f.agents[index];
    OstUpgradeMsg m;
    m.set_cmd(pb_ostupmgr::UPGRADE_CMD_STATUS);
    m.set_agent_id(a.id);
    m.set_os(static_cast<pb_ostupmgr::OstUpgOSType>(a.os));
    m.set_ver_type(a.ver_type);
    m.set_status(static_cast<pb_ostupmgr::OstUpgStatus>(status));
    set_versions(m, a.version);
    if (error_msg && *error_msg) m.set_error_msg(error_msg);
    send_request(f, index, R_STATUS, sim_frame(m));
    emit_event(f, json_pack("{s:s,s:I,s:i,s:I,s:o,s:s}", "event", "report", "agent", json_int_t(a.id), "status",
                            status, "ver_type", json_int_t(a.ver_type), "versions", versions_json(a.version),
                            "error_msg", error_msg ? error_msg : ""));
}

static void schedule(fleet_t& f, uint32_t index, step_t step, int64_t when)
{
    agent_t& a = f.agents[index];
    if (a.step != S_NONE) f.steps.erase({a.due, index});
    a.step = step;
    a.due = when;
    if (step != S_NONE) f.steps.insert({when, index});
}

// The next step of a running upgrade: progress again, or the result.
static void schedule_upgrade(fleet_t& f, uint32_t index, int64_t now)
{
    agent_t& a = f.agents[index];
    if (a.final_at - now > PROGRESS_EVERY_MS) schedule(f, index, S_PROGRESS, now + PROGRESS_EVERY_MS);
    else schedule(f, index, S_FINAL, a.final_at);
}

// ---- bus input ------------------------------------------------------------------------------

// The agent a request was addressed to, or null.
static agent_t* agent_of(fleet_t& f, const lum_addr_st& to, uint32_t* index)
{
    if (to.loc != LUM_LOC_AGNT || strncmp(to.name, "agt_upd", sizeof(to.name)) != 0) return nullptr;
    if (to.hostid < f.first || to.hostid - f.first >= f.agents.size()) return nullptr;
    *index = to.hostid - f.first;
    agent_t* a = &f.agents[*index];
    return a->phase == P_ONLINE ? a : nullptr;
}

// What a broken agent sends back: a wrong version tag (even ids), or a header that declares more
// bytes than follow it (odd ids).
static std::string garbage_reply(uint32_t id)
{
    OstUpgradeMsg m;
    m.set_cmd(pb_ostupmgr::UPGRADE_CMD_UPDATE);
    m.set_agent_id(id);
    std::string frame = sim_frame(m);
    if (frame.size() < MODULE_HEADER_LEN) return frame;
    if (id % 2 == 0) {
        memcpy(&frame[0], "32X0", 4);
    } else {
        uint32_t claimed = uint32_t(frame.size() - MODULE_HEADER_LEN) + 64;
        frame[16] = char(claimed >> 24);
        frame[17] = char(claimed >> 16);
        frame[18] = char(claimed >> 8);
        frame[19] = char(claimed);
    }
    return frame;
}

// The framed acknowledgement an agent sends for a notification it accepts.
static void send_notification_reply(fleet_t& f, uint32_t bid, uint32_t cmd, const lum_addr_st& from, const agent_t& a,
                                    const OstUpgradeMsg& m)
{
    OstUpgradeMsg reply;
    reply.set_cmd(m.cmd());
    reply.set_agent_id(a.id);
    reply.set_os(static_cast<pb_ostupmgr::OstUpgOSType>(a.os));
    std::string frame = sim_frame(reply);
    send_response(f, bid, cmd, from, frame.data(), frame.size());
    f.n.replies++;
}

// The agent starts upgrading what it was offered: progress at once, the result after T seconds.
static void start_upgrade(fleet_t& f, uint32_t index)
{
    agent_t& a = f.agents[index];
    int64_t now = mono_ms();
    if (!a.upgrading) f.upgrading++;
    a.upgrading = true;
    a.final_at = now + f.upgrade_ms;
    send_status(f, index, pb_ostupmgr::UPGRADE_STATUS_UPD, nullptr);
    f.n.progress_sent++;
    schedule_upgrade(f, index, now);
}

static void on_notification(fleet_t& f, uint32_t bid, uint32_t cmd, const lum_addr_st& from, const lum_addr_st& to,
                            const char* body, size_t len)
{
    uint32_t index;
    agent_t* a = agent_of(f, to, &index);
    OstUpgradeMsg m;
    if (!a || cmd != 0 || !sim_decode_frame(body, uint32_t(len), m) || m.cmd() != pb_ostupmgr::UPGRADE_CMD_UPDATE) {
        // Not an update notification for one of ours: answered, so nobody waits for it, and counted.
        f.n.notifications_invalid++;
        send_response(f, bid, cmd, from, nullptr, 0);
        return;
    }
    f.n.notifications++;
    const behaviour_t& b = f.behaviours[a->behaviour];
    const char* answer = b.kind == B_SILENT ? "silent" : b.kind == B_GARBAGE ? "garbage" : "reply";
    const pb_ostupmgr::OstUpgVersion& v = m.version();
    const std::string* offered[SIM_COMPONENTS] = {&v.component(), &v.virsudb(), &v.patchdb(), &v.ioadb(),
                                                  &v.iocdb(),     &v.branddb(), &v.appdb()};
    for (int k = 0; k < SIM_COMPONENTS; k++) str_strlcpy(a->offered[k], offered[k]->c_str(), sizeof(a->offered[k]));
    emit_event(f, json_pack("{s:s,s:I,s:I,s:s,s:i,s:o,s:s}", "event", "notification", "agent", json_int_t(a->id),
                            "ver_type", json_int_t(m.ver_type()), "zone_id", m.zone_id().c_str(), "os", int(m.os()),
                            "offered", versions_json(a->offered), "answer", answer));
    if (b.kind == B_SILENT) {
        f.n.silent++;
        return;
    }
    if (b.kind == B_GARBAGE) {
        f.n.garbage++;
        f.n.failed++;
        std::string g = garbage_reply(a->id);
        send_response(f, bid, cmd, from, g.data(), g.size());
        return;
    }
    send_notification_reply(f, bid, cmd, from, *a, m);
    a->ver_type = m.ver_type();
    if (!m.zone_id().empty()) str_strlcpy(a->zone, m.zone_id().c_str(), sizeof(a->zone));
    if (b.kind == B_DELAY) {
        send_status(f, index, pb_ostupmgr::UPGRADE_STATUS_DELAY, nullptr);
        f.n.delayed++;
        return;
    }
    start_upgrade(f, index);
}

static void finish_upgrade(fleet_t& f, uint32_t index)
{
    agent_t& a = f.agents[index];
    const behaviour_t& b = f.behaviours[a.behaviour];
    a.upgrading = false;
    f.upgrading--;
    if (b.kind == B_ERROR) {
        send_status(f, index, pb_ostupmgr::UPGRADE_STATUS_ERROR, b.error.c_str());
        f.n.failed++;
        return;
    }
    // The components of the flag now run what was offered. The notification never names a brand
    // version: the brand package of the notified zone is what the agent installs.
    for (int k = 0; k < SIM_COMPONENTS; k++) {
        if (!(a.ver_type & (1u << k))) continue;
        std::string v = k == 5 ? sim_brand_version(a.zone) : a.offered[k];
        if (!v.empty()) str_strlcpy(a.version[k], v.c_str(), sizeof(a.version[k]));
    }
    send_status(f, index, pb_ostupmgr::UPGRADE_STATUS_SUCCESS, nullptr);
    f.n.succeeded++;
}

// A number in [0, n) (n > 0) from the fleet's xorshift generator.
static int64_t random_below(fleet_t& f, int64_t n)
{
    f.rng ^= f.rng << 13;
    f.rng ^= f.rng >> 7;
    f.rng ^= f.rng << 17;
    return int64_t(f.rng % uint64_t(n));
}

static void on_hello_reply(fleet_t& f, const pending_t& p, int result, const char* body, size_t len)
{
    agent_t& a = f.agents[p.agent];
    f.hellos_in_flight--;
    OstUpgradeMsg m;
    // With --hello-every, an idle agent that was heard says hello again after about that long
    // (0.5 to 1.5 times it, so that the fleet's hellos do not stay in one burst).
    if (result == 0 && f.hello_every_ms && a.phase == P_ONLINE && a.step == S_NONE && !a.upgrading)
        schedule(f, p.agent, S_HELLO_AGAIN, mono_ms() + f.hello_every_ms / 2 + random_below(f, f.hello_every_ms));
    if (result == 0 && sim_decode_frame(body, uint32_t(len), m) && m.cmd() == pb_ostupmgr::UPGRADE_CMD_HELLO &&
        m.agent_id() == a.id) {
        f.n.hellos_answered++;
    } else if (result == 0) {
        f.n.hellos_refused++;
    } else {
        f.n.hellos_failed++;
        // Nobody holds the service's address yet: an agent keeps saying hello until it is heard.
        if (result == LUM_ERR_NOADDR && a.phase == P_ONLINE && a.step == S_NONE)
            schedule(f, p.agent, S_HELLO, mono_ms() + HELLO_RETRY_MS);
    }
}

static void on_reply(fleet_t& f, uint32_t reqid, int result, const char* body, size_t len)
{
    auto it = f.pending.find(reqid);
    if (it == f.pending.end()) return;  // timed out already
    pending_t p = it->second;
    f.pending.erase(it);
    if (result == 0 || result == LUM_ERR_TIMEOUT)
        (p.kind == R_HELLO ? f.hello_latency : f.report_latency).add(mono_us() - p.sent_us);
    if (p.kind == R_STATUS) {
        (result == 0 ? f.n.reports_answered : f.n.reports_failed)++;
        return;
    }
    on_hello_reply(f, p, result, body, len);
}

static void on_primary_ack(fleet_t& f, int32_t result)
{
    f.primary_acked = true;
    if (result != 0) fleet_lost(f, std::string("the broker refused our name: ") + lum_ipc_strerror(result));
}

static void on_register_ack(fleet_t& f, uint32_t index, int32_t result)
{
    agent_t& a = f.agents[index];
    f.reg_outstanding--;
    if (result != 0) {
        f.n.register_failed++;
        a.phase = P_GONE;
        return;
    }
    f.n.registered++;
    f.online++;
    a.phase = P_ONLINE;
    if (f.stopping) {
        a.phase = P_LEAVING;
        send_addr_frame(f, LUM_FRAME_UNREGISTER, agent_addr(a.id), A_UNREGISTER, index);
        f.unreg_outstanding++;
    } else if (f.hello_every_ms) {
        // A steady stream from the start: first hellos spread over one interval, not one burst.
        schedule(f, index, S_HELLO_AGAIN, mono_ms() + random_below(f, f.hello_every_ms));
    } else {
        f.hello_queue.push_back(index);
    }
}

static void on_ack(fleet_t& f, uint32_t seq, int32_t result)
{
    auto it = f.acks.find(seq);
    if (it == f.acks.end()) return;
    ack_wait_t w = it->second;
    f.acks.erase(it);
    switch (w.kind) {
    case A_PRIMARY: on_primary_ack(f, result); break;
    case A_REGISTER: on_register_ack(f, w.agent, result); break;
    case A_UNREGISTER:
        f.unreg_outstanding--;
        if (result == 0) f.n.unregistered++;
        f.online--;
        f.agents[w.agent].phase = P_GONE;
        break;
    }
}

static void on_frame(fleet_t& f, const char* d, uint32_t size)
{
    lum_frame fr;
    if (!lum_frame_parse(d, size, &fr)) return;
    switch (fr.type) {
    case LUM_FRAME_ACK: on_ack(f, fr.id, fr.result); break;
    case LUM_FRAME_REQUEST: on_notification(f, fr.id, fr.cmd, fr.from, fr.to, fr.body, fr.body_len); break;
    case LUM_FRAME_RESPONSE: on_reply(f, fr.id, 0, fr.body, fr.body_len); break;
    case LUM_FRAME_ERROR:
        if (fr.ref_type == LUM_FRAME_REQUEST) {
            on_reply(f, fr.id, fr.result, nullptr, 0);
        } else if (fr.ref_type == 0) {
            fleet_lost(f, std::string("the broker closed the connection: ") + lum_ipc_strerror(fr.result));
        }
        break;
    default: break;  // one-way messages and anything newer: not for agents
    }
}

// Drops what has been consumed from the front of a buffer: all of it, or a large enough part.
static void compact(std::string& buf, size_t& off)
{
    if (off == buf.size()) {
        buf.clear();
        off = 0;
    } else if (off > (1u << 20)) {
        buf.erase(0, off);
        off = 0;
    }
}

static void receive_bytes(fleet_t& f)
{
    char buf[65536];
    for (int rounds = 0; rounds < 64; rounds++) {
        ssize_t n = recv(f.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            f.in.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        fleet_lost(f, n == 0 ? "the broker closed the connection" : strerror(errno));
        break;
    }
}

static void read_input(fleet_t& f)
{
    receive_bytes(f);
    for (;;) {
        const char* d = f.in.data() + f.in_off;
        long n = lum_frame_size(d, f.in.size() - f.in_off, nullptr);
        if (n == LUM_FRAME_INCOMPLETE) break;
        if (n < 0) {
            fleet_lost(f, "the broker sent an unreadable frame");
            return;
        }
        f.in_off += size_t(n);
        on_frame(f, d, uint32_t(n));
    }
    compact(f.in, f.in_off);
}

static void flush_output(fleet_t& f)
{
    while (!f.lost && f.out_off < f.out.size()) {
        ssize_t n = send(f.fd, f.out.data() + f.out_off, f.out.size() - f.out_off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) f.out_off += size_t(n);
        else if (n < 0 && errno == EINTR) continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        else fleet_lost(f, strerror(errno));
    }
    compact(f.out, f.out_off);
}

static size_t out_pending(const fleet_t& f)
{
    return f.out.size() - f.out_off;
}

// ---- output for people ----------------------------------------------------------------------

static void progress_line(const fleet_t& f, int64_t elapsed_ms)
{
    const latency_t& h = f.hello_latency;
    const latency_t& r = f.report_latency;
    fprintf(stderr,
            "agentsim fleet: %llds online %llu/%zu hellos %llu notified %llu upgrading %llu succeeded %llu "
            "failed %llu silent %llu delayed %llu hello ms p50 %.1f p99 %.1f max %.1f report ms p50 %.1f "
            "p99 %.1f max %.1f\n",
            (long long)(elapsed_ms / 1000), (unsigned long long)f.online, f.agents.size(),
            (unsigned long long)f.n.hellos_answered, (unsigned long long)f.n.notifications,
            (unsigned long long)f.upgrading, (unsigned long long)f.n.succeeded, (unsigned long long)f.n.failed,
            (unsigned long long)f.n.silent, (unsigned long long)f.n.delayed, h.percentile_ms(0.5),
            h.percentile_ms(0.99), h.max_us / 1000.0, r.percentile_ms(0.5), r.percentile_ms(0.99),
            r.max_us / 1000.0);
}

static json_t* latency_json(const latency_t& l)
{
    return json_pack("{s:I,s:f,s:f,s:f}", "count", json_int_t(l.us.size()), "p50_ms", l.percentile_ms(0.5), "p99_ms",
                     l.percentile_ms(0.99), "max_ms", l.max_us / 1000.0);
}

static void print_summary(const fleet_t& f, double seconds)
{
    json_t* beh = json_object();
    for (const behaviour_t& b : f.behaviours) json_object_set_new(beh, b.given.c_str(), json_integer(json_int_t(b.agents)));
    json_t* o = json_object();
    auto put = [&](const char* k, uint64_t v) { json_object_set_new(o, k, json_integer(json_int_t(v))); };
    const counters_t& n = f.n;
    put("agents", f.agents.size());
    put("registered", n.registered);
    put("register_failed", n.register_failed);
    put("unregistered", n.unregistered);
    put("from_database", n.from_database);
    put("hellos_sent", n.hellos_sent);
    put("hellos_answered", n.hellos_answered);
    put("hellos_refused", n.hellos_refused);
    put("hellos_failed", n.hellos_failed);
    put("hello_retries", n.hello_retries);
    put("notifications", n.notifications);
    put("notifications_invalid", n.notifications_invalid);
    put("replies", n.replies);
    put("silent", n.silent);
    put("garbage", n.garbage);
    put("progress_sent", n.progress_sent);
    put("succeeded", n.succeeded);
    put("failed", n.failed);
    put("delayed", n.delayed);
    put("reports_answered", n.reports_answered);
    put("reports_failed", n.reports_failed);
    put("upgrading", f.upgrading);
    put("unanswered_requests", f.pending.size());
    json_object_set_new(o, "latency", json_pack("{s:o,s:o}", "hello", latency_json(f.hello_latency), "report",
                                                latency_json(f.report_latency)));
    json_object_set_new(o, "behaviours", beh);
    json_object_set_new(o, "seconds", json_real(seconds));
    json_object_set_new(o, "connection_lost", json_boolean(f.lost));
    char* s = json_dumps(o, JSON_COMPACT | JSON_SORT_KEYS | JSON_REAL_PRECISION(6));
    if (s) printf("%s\n", s);
    fflush(stdout);
    free(s);
    json_decref(o);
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

static void install_signals(void)
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// The connection's own name first; the broker tells the manager's host id with its answer.
static void register_primary(fleet_t& f)
{
    char name[16];
    snprintf(name, sizeof(name), "flt%06d", int(getpid() % 1000000));
    lum_addr_st self{};
    memcpy(self.name, name, strlen(name));
    self.loc = LUM_LOC_MGR;
    send_addr_frame(f, LUM_FRAME_REGISTER, self, A_PRIMARY, 0);
}

// Every online agent leaves the bus; registering ones leave when their acknowledgement comes.
static void begin_stop(fleet_t& f, int64_t now)
{
    f.draining = false;
    f.stopping = true;
    f.stop_deadline = now + STOP_WAIT_MS;
    for (uint32_t i = 0; i < f.agents.size(); i++) {
        agent_t& a = f.agents[i];
        schedule(f, i, S_NONE, 0);
        if (a.phase != P_ONLINE) continue;
        a.phase = P_LEAVING;
        send_addr_frame(f, LUM_FRAME_UNREGISTER, agent_addr(a.id), A_UNREGISTER, i);
        f.unreg_outstanding++;
    }
}

// Stopping starts nothing new, waits a moment for the replies to requests in flight (so the
// summary counts a report the service is still answering), then leaves the bus. False when the
// loop is to end: the agents have left (or the wait is over), or a second signal came.
static bool advance_stop(fleet_t& f, int64_t now)
{
    if (!f.stopping && !f.draining && (s_signal || (f.end_at && now >= f.end_at))) {
        f.draining = true;
        s_signal = 0;
        f.drain_deadline = now + DRAIN_WAIT_MS;
    } else if ((f.draining || f.stopping) && s_signal) {
        return false;  // a second signal: leave at once
    }
    if (f.draining && (f.pending.empty() || now >= f.drain_deadline)) begin_stop(f, now);
    return !(f.stopping && ((f.unreg_outstanding == 0 && f.reg_outstanding == 0) || now >= f.stop_deadline));
}

static bool running(const fleet_t& f)
{
    return !f.stopping && !f.draining && f.primary_acked;
}

// Registrations and hellos, pipelined up to their windows while the socket keeps up.
static void start_traffic(fleet_t& f)
{
    while (f.next_reg < f.agents.size() && f.reg_outstanding < REGISTER_WINDOW && out_pending(f) < OUT_HIGH) {
        f.agents[f.next_reg].phase = P_REGISTERING;
        send_addr_frame(f, LUM_FRAME_REGISTER, agent_addr(f.agents[f.next_reg].id), A_REGISTER, f.next_reg);
        f.reg_outstanding++;
        f.next_reg++;
    }
    while (!f.hello_queue.empty() && f.hellos_in_flight < f.window && out_pending(f) < OUT_HIGH) {
        uint32_t i = f.hello_queue.front();
        f.hello_queue.pop_front();
        if (f.agents[i].phase == P_ONLINE) send_hello(f, i);
    }
}

// Hellos to try again, progress reports and results that are due.
static void run_due_steps(fleet_t& f, int64_t now)
{
    while (!f.steps.empty() && f.steps.begin()->first <= now) {
        uint32_t i = f.steps.begin()->second;
        step_t st = step_t(f.agents[i].step);
        schedule(f, i, S_NONE, 0);
        if (st == S_HELLO || st == S_HELLO_AGAIN) {
            if (st == S_HELLO) f.n.hello_retries++;
            f.hello_queue.push_back(i);
        } else if (st == S_PROGRESS) {
            send_status(f, i, pb_ostupmgr::UPGRADE_STATUS_UPD, nullptr);
            f.n.progress_sent++;
            schedule_upgrade(f, i, now);
        } else if (st == S_FINAL) {
            finish_upgrade(f, i);
        }
    }
}

static void expire_requests(fleet_t& f, int64_t now)
{
    while (!f.deadlines.empty() && f.deadlines.front().first <= now) {
        uint32_t reqid = f.deadlines.front().second;
        f.deadlines.pop_front();
        if (f.pending.count(reqid)) on_reply(f, reqid, LUM_ERR_TIMEOUT, nullptr, 0);
    }
}

static void maybe_progress(fleet_t& f, int64_t now)
{
    if (now < f.next_progress) return;
    progress_line(f, now - f.start);
    f.next_progress += 1000;
    if (f.next_progress <= now) f.next_progress = now + 1000;
}

// How long poll may sleep: until the next timed thing, at most a second, not at all while there
// is more to start as soon as the socket drains.
static int poll_timeout(const fleet_t& f, int64_t now)
{
    int64_t wake = f.next_progress;
    if (!f.steps.empty()) wake = std::min(wake, f.steps.begin()->first);
    if (!f.deadlines.empty()) wake = std::min(wake, f.deadlines.front().first);
    if (f.end_at && !f.stopping) wake = std::min(wake, f.end_at);
    if (f.stopping) wake = std::min(wake, f.stop_deadline);
    if (f.draining) wake = std::min(wake, f.drain_deadline);
    int timeout = int(std::max<int64_t>(0, std::min<int64_t>(wake - now, 1000)));
    bool more = running(f) && ((f.next_reg < f.agents.size() && f.reg_outstanding < REGISTER_WINDOW) ||
                               (!f.hello_queue.empty() && f.hellos_in_flight < f.window));
    if (more && out_pending(f) < OUT_HIGH) timeout = 0;
    return timeout;
}

static void poll_socket(fleet_t& f, int timeout)
{
    struct pollfd pfd {
        f.fd, short(POLLIN | (out_pending(f) ? POLLOUT : 0)), 0
    };
    int r = poll(&pfd, 1, timeout);
    if (r < 0 && errno != EINTR) {
        fleet_lost(f, strerror(errno));
    } else if (r > 0) {
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) read_input(f);
        if (pfd.revents & POLLOUT) flush_output(f);
    }
}

static void run_loop(fleet_t& f)
{
    while (!f.lost) {
        int64_t now = mono_ms();
        if (!f.primary_acked && now - f.start > PRIMARY_ACK_MS) {
            fleet_lost(f, "the broker did not acknowledge our name within 5 s");
            break;
        }
        if (!advance_stop(f, now)) break;
        if (running(f)) {
            start_traffic(f);
            run_due_steps(f, now);
        }
        expire_requests(f, now);
        maybe_progress(f, now);
        flush_output(f);
        poll_socket(f, poll_timeout(f, now));
    }
}

// ---- the command line -----------------------------------------------------------------------

// Global options (before the word "fleet") again: the bus socket and the time limit.
static bool parse_global_options(char** argv, int cmd_index, fleet_options& o)
{
    char sockbuf[4096];
    o.socket_path = lum_ipc_socket_path(sockbuf, sizeof(sockbuf)) ?: "";
    for (int i = 1; i < cmd_index; i++) {
        const char* a = argv[i];
        const char* val = nullptr;
        if (!strncmp(a, "--socket=", 9)) o.socket_path = a + 9;
        else if (!strcmp(a, "--socket") && i + 1 < cmd_index) o.socket_path = argv[++i];
        else if (!strncmp(a, "--timeout=", 10)) val = a + 10;
        else if (!strcmp(a, "--timeout") && i + 1 < cmd_index) val = argv[++i];
        else if (!strcmp(a, "--linger") && i + 1 < cmd_index) i++;
        uint64_t t;
        if (val) {
            if (!sim_parse_u64(val, 1, 3600, &t)) {
                fprintf(stderr, "agentsim: --timeout takes 1 to 3600 seconds\n");
                return false;
            }
            o.req_timeout_s = int(t);
        }
    }
    return true;
}

static const struct option FLEET_OPTS[] = {
    {"agents", required_argument, nullptr, 'n'},
    {"first-id", required_argument, nullptr, 'f'},
    {"behaviour", required_argument, nullptr, 'B'},
    {"mix", required_argument, nullptr, 'm'},
    {"upgrade-seconds", required_argument, nullptr, 'T'},
    {"duration", required_argument, nullptr, 'D'},
    {"window", required_argument, nullptr, 'w'},
    {"hello-every", required_argument, nullptr, 'H'},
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

// One option of `fleet` (getopt's character `c`, its argument in optarg). False: a bad value.
static bool set_fleet_option(int c, fleet_options& o)
{
    switch (c) {
    case 'n': return sim_parse_u64(optarg, 1, 1000000, &o.agents);
    case 'f': return sim_parse_u64(optarg, 1, UINT32_MAX, &o.first);
    case 'B':
    case 'm': o.mix = optarg; return true;
    case 'T': return sim_parse_seconds(optarg, 86400, &o.upgrade_s);
    case 'D': return sim_parse_seconds(optarg, 30 * 86400, &o.duration_s);
    case 'w': return sim_parse_u64(optarg, 1, 100000, &o.window);
    case 'H': return sim_parse_seconds(optarg, 86400, &o.hello_every_s);
    case 'u': o.uri = optarg; return true;
    case 'd': o.db = optarg; return true;
    case 'c': o.collection = optarg; return true;
    case 'p': o.platforms = optarg; return true;
    case 'b': o.behind = optarg; return true;
    case 'z': return sim_parse_u64(optarg, 1, 100000, &o.zones);
    case 'C': o.catalogue = optarg; return true;
    case 'e': o.events = true; return true;
    }
    return true;
}

// The options after the word "fleet". -1 to go on, else the exit code (help, a usage error).
static int parse_fleet_options(int argc, char** argv, int cmd_index, fleet_options& o)
{
    int rc = tool_getopt("agentsim", argc - cmd_index, argv + cmd_index, FLEET_OPTS, fleet_usage,
                         [&](int c) { return set_fleet_option(c, o); });
    if (rc >= 0) return rc;
    if (!o.agents) {
        fprintf(stderr, "agentsim: fleet needs --agents\n");
        fleet_usage(stderr);
        return EXIT_USAGE;
    }
    return sim_ids_fit(o.first, o.agents) ? -1 : EXIT_USAGE;
}

// The agents with their layout profiles and behaviours, and then the versions of their documents
// when a database is named. The exit code of a failure, else -1.
static int build_fleet(fleet_t& f, const fleet_options& o)
{
    sim_layout layout;
    if (!parse_mix(o.mix, f.behaviours) || !sim_parse_platforms(o.platforms, layout) ||
        !sim_parse_behind(o.behind, &layout.behind))
        return EXIT_USAGE;
    layout.zones = unsigned(o.zones);
    // The layout needs the catalogue; with the documents to read from, a missing one is no loss.
    if (!sim_load_catalogue(o.catalogue, &layout.catalogue, !o.uri.empty() && !o.catalogue) && o.uri.empty())
        return EXIT_USAGE;
    f.req_timeout_s = o.req_timeout_s;
    f.upgrade_ms = int64_t(o.upgrade_s * 1000);
    f.hello_every_ms = int64_t(o.hello_every_s * 1000);
    f.window = uint32_t(o.window);
    f.first = uint32_t(o.first);
    f.events = o.events;
    f.agents.resize(o.agents);
    for (uint32_t i = 0; i < o.agents; i++) {
        sim_profile p;
        sim_profile_make(layout, i, &p);
        agent_t& a = f.agents[i];
        a.id = f.first + i;
        a.os = uint8_t(p.plat->os);
        memcpy(a.zone, p.zone_id, sizeof(a.zone));
        memcpy(a.version, p.version, sizeof(a.version));
        memset(a.offered, 0, sizeof(a.offered));
    }
    assign_behaviours(f);
    if (!o.uri.empty() && !load_from_database(f, o)) return EXIT_BUS;
    return -1;
}

int agentsim_fleet(int argc, char** argv, int cmd_index)
{
    fleet_options o;
    if (!parse_global_options(argv, cmd_index, o)) return EXIT_USAGE;
    int rc = parse_fleet_options(argc, argv, cmd_index, o);
    if (rc >= 0) return rc;
    fleet_t f;
    if ((rc = build_fleet(f, o)) >= 0) return rc;

    f.fd = connect_bus(o.socket_path.c_str());
    if (f.fd < 0) return EXIT_BUS;
    install_signals();
    register_primary(f);
    f.start = mono_ms();
    f.next_progress = f.start + 1000;
    f.end_at = o.duration_s > 0 ? f.start + int64_t(o.duration_s * 1000) : 0;
    run_loop(f);

    if (f.lost) fprintf(stderr, "agentsim: %s\n", f.lost_why.c_str());
    int64_t elapsed = mono_ms() - f.start;
    progress_line(f, elapsed);
    close(f.fd);
    f.fd = -1;
    print_summary(f, double(elapsed) / 1000.0);
    return f.lost ? EXIT_BUS : EXIT_OK;
}
