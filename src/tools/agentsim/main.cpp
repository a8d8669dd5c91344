// agentsim: simulated agents on the bus.
//   agentsim [--socket PATH] [--timeout S] [--linger MS] hello  --agent ID --os N [--versions JSON]
//   agentsim [--socket PATH] [--timeout S] [--linger MS] status --agent ID --os N --ver-type N --status N
//                                                              [--versions JSON] [--error TEXT]
//   agentsim [--socket PATH] [--timeout S] raw --agent ID [--cmd N] [--oneway] --hex HEX
//   agentsim seed ... and agentsim [--socket PATH] fleet ...: a simulated fleet (docs/tools.md)
// The agent takes its bus address ("agt_upd" at the agent location with its id as host id), sends
// one request to the upgrade service and prints the reply as one line of JSON. Update
// notifications that arrive meanwhile (or during --linger) are answered with a framed reply and
// printed as {"notification": ...}. Exit 0 when a reply came, 3 when none came in time, 1 on a
// bus error, 2 on a usage error.
#include <getopt.h>
#include <jansson.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agentsim.h"
#include "cl_event.h"
#include "lum_ipc.h"
#include "ostupdatemgr.pb.h"
#include "protocol/protocol.h"
#include "tool_common.h"

using pb_ostupmgr::OstUpgradeMsg;

static void usage(FILE* out)
{
    fprintf(out,
            "usage: agentsim [--socket PATH] [--timeout S] [--linger MS] COMMAND OPTIONS\n"
            "  hello  --agent ID --os N [--versions JSON]\n"
            "  status --agent ID --os N --ver-type N --status N [--versions JSON] [--error TEXT]\n"
            "  raw    --agent ID [--cmd N] [--oneway] --hex HEX   send HEX bytes as they are\n"
            "  seed   ...   write a simulated fleet's agent documents (agentsim seed --help)\n"
            "  fleet  ...   run a simulated fleet on the bus (agentsim fleet --help)\n"
            "JSON versions: {\"component\":..,\"virsudb\":..,\"patchdb\":..,\"ioadb\":..,\"iocdb\":..,\n"
            "                \"branddb\":..,\"appdb\":..}\n"
            "exit status: 0 reply received, 3 no reply in time, 1 bus error, 2 usage error\n");
}

static bool parse_hex(const char* s, std::string& out)
{
    out.clear();
    size_t n = strlen(s);
    if (n % 2) return false;
    for (size_t i = 0; i < n; i += 2) {
        char b[3] = {s[i], s[i + 1], 0};
        char* end = nullptr;
        long v = strtol(b, &end, 16);
        if (!end || *end) return false;
        out.push_back(static_cast<char>(v));
    }
    return true;
}

static std::string to_hex(const void* p, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++) {
        s.push_back(digits[b[i] >> 4]);
        s.push_back(digits[b[i] & 15]);
    }
    return s;
}

static json_t* message_json(const OstUpgradeMsg& m)
{
    json_t* o = json_object();
    json_object_set_new(o, "cmd", json_integer(m.cmd()));
    json_object_set_new(o, "agent_id", json_integer(m.agent_id()));
    json_object_set_new(o, "ver_type", json_integer(m.ver_type()));
    json_object_set_new(o, "os", json_integer(m.os()));
    json_object_set_new(o, "status", json_integer(m.status()));
    json_object_set_new(o, "error_msg", json_string(m.error_msg().c_str()));
    json_object_set_new(o, "mgr_id", json_integer(m.mgr_id()));
    json_object_set_new(o, "zone_id", json_string(m.zone_id().c_str()));
    if (m.has_version()) {
        const pb_ostupmgr::OstUpgVersion& v = m.version();
        json_t* vo = json_object();
        json_object_set_new(vo, "component", json_string(v.component().c_str()));
        json_object_set_new(vo, "virsudb", json_string(v.virsudb().c_str()));
        json_object_set_new(vo, "patchdb", json_string(v.patchdb().c_str()));
        json_object_set_new(vo, "ioadb", json_string(v.ioadb().c_str()));
        json_object_set_new(vo, "iocdb", json_string(v.iocdb().c_str()));
        json_object_set_new(vo, "branddb", json_string(v.branddb().c_str()));
        json_object_set_new(vo, "appdb", json_string(v.appdb().c_str()));
        json_object_set_new(o, "version", vo);
    }
    return o;
}

static bool set_versions(const char* text, OstUpgradeMsg& m)
{
    json_error_t err;
    json_t* o = json_loads(text, 0, &err);
    if (!o || !json_is_object(o)) {
        fprintf(stderr, "agentsim: --versions must be a JSON object: %s\n", o ? "not an object" : err.text);
        json_decref(o);
        return false;
    }
    pb_ostupmgr::OstUpgVersion* v = m.mutable_version();
    const char* key;
    json_t* val;
    json_object_foreach(o, key, val)
    {
        if (!json_is_string(val)) {
            fprintf(stderr, "agentsim: version '%s' must be a string\n", key);
            json_decref(o);
            return false;
        }
        const char* s = json_string_value(val);
        if (!strcmp(key, "component")) v->set_component(s);
        else if (!strcmp(key, "virsudb")) v->set_virsudb(s);
        else if (!strcmp(key, "patchdb")) v->set_patchdb(s);
        else if (!strcmp(key, "ioadb")) v->set_ioadb(s);
        else if (!strcmp(key, "iocdb")) v->set_iocdb(s);
        else if (!strcmp(key, "branddb")) v->set_branddb(s);
        else if (!strcmp(key, "appdb")) v->set_appdb(s);
        else {
            fprintf(stderr, "agentsim: unknown version key '%s'\n", key);
            json_decref(o);
            return false;
        }
    }
    json_decref(o);
    return true;
}

struct sim_state : bus_reply {
    uint32_t agent = 0;
    int os = 0;
};

// The options before the command word.
struct global_options {
    unsigned long timeout = 5, linger = 0;
};

// One agent's request: what the options of hello, status and raw say.
struct agent_request {
    std::string command;
    OstUpgradeMsg m;
    unsigned long agent = 0, os = 0, ver_type = 0, status = 0, bus_cmd = 0;
    bool have_agent = false, have_status = false, have_ver_type = false, have_hex = false, oneway = false;
    std::string raw;
};

// An update notification from the service: print it and answer with a framed reply.
static void on_request(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t reqid, uint32_t cmd, const void* msg,
                       uint32_t size, void* ud)
{
    sim_state* st = static_cast<sim_state*>(ud);
    OstUpgradeMsg m;
    json_t* o = json_object();
    if (sim_decode_frame(msg, size, m)) json_object_set_new(o, "notification", message_json(m));
    else json_object_set_new(o, "notification_raw", json_string(to_hex(msg, size).c_str()));
    sim_print_json(o);

    OstUpgradeMsg reply;
    reply.set_cmd(m.cmd());
    reply.set_agent_id(st->agent);
    reply.set_os(static_cast<pb_ostupmgr::OstUpgOSType>(st->os));
    std::string frame = sim_frame(reply);
    if (!frame.empty()) lum_ipc_response(ipc, sender, reqid, cmd, frame.data(), static_cast<uint32_t>(frame.size()));
}

static void on_linger_done(cl_timer* t)
{
    *static_cast<bool*>(cl_timer_data(t)) = true;
}

// -1 to go on, else the exit code. optind is left at the command word.
static int parse_global_options(int argc, char** argv, global_options& g)
{
    static const struct option global_opts[] = {
        {"socket", required_argument, nullptr, 's'},
        {"timeout", required_argument, nullptr, 't'},
        {"linger", required_argument, nullptr, 'L'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "+s:t:L:h", global_opts, nullptr)) != -1) {
        switch (c) {
        case 's': lum_ipc_set_socket(optarg); break;
        case 't':
            if (!parse_uint(optarg, 3600, &g.timeout) || !g.timeout) {
                fprintf(stderr, "agentsim: --timeout takes 1 to 3600 seconds\n");
                return EXIT_USAGE;
            }
            break;
        case 'L':
            if (!parse_uint(optarg, 3600000, &g.linger)) {
                fprintf(stderr, "agentsim: --linger takes 0 to 3600000 ms\n");
                return EXIT_USAGE;
            }
            break;
        case 'h': usage(stdout); return EXIT_OK;
        default: usage(stderr); return EXIT_USAGE;
        }
    }
    if (optind >= argc) {
        usage(stderr);
        return EXIT_USAGE;
    }
    return -1;
}

static const struct option CMD_OPTS[] = {
    {"agent", required_argument, nullptr, 'a'},    {"os", required_argument, nullptr, 'o'},
    {"versions", required_argument, nullptr, 'v'}, {"ver-type", required_argument, nullptr, 'T'},
    {"status", required_argument, nullptr, 'S'},   {"error", required_argument, nullptr, 'e'},
    {"cmd", required_argument, nullptr, 'c'},      {"oneway", no_argument, nullptr, 'w'},
    {"hex", required_argument, nullptr, 'x'},      {nullptr, 0, nullptr, 0},
};

// One option of hello, status or raw (getopt's character `c`, its argument in optarg). False: a bad value.
static bool set_command_option(int c, agent_request& r)
{
    bool ok = true;
    switch (c) {
    case 'a': ok = r.have_agent = parse_uint(optarg, UINT32_MAX, &r.agent); break;
    case 'o': ok = parse_uint(optarg, 7, &r.os); break;
    case 'v': ok = set_versions(optarg, r.m); break;
    case 'T': ok = r.have_ver_type = parse_uint(optarg, UINT32_MAX, &r.ver_type); break;
    case 'S': ok = r.have_status = parse_uint(optarg, 3, &r.status); break;
    case 'e': r.m.set_error_msg(optarg); break;
    case 'c': ok = parse_uint(optarg, UINT32_MAX, &r.bus_cmd); break;
    case 'w': r.oneway = true; break;
    case 'x': ok = r.have_hex = parse_hex(optarg, r.raw); break;
    }
    return ok;
}

// The options after the command word. -1 to go on, else the exit code.
static int parse_command_options(int argc, char** argv, agent_request& r)
{
    int rc = tool_getopt("agentsim", argc, argv, CMD_OPTS, usage, [&](int c) { return set_command_option(c, r); });
    if (rc >= 0) return rc;
    if (!r.have_agent || (r.command == "status" && (!r.have_status || !r.have_ver_type)) ||
        (r.command == "raw" && !r.have_hex)) {
        fprintf(stderr, "agentsim: missing options for '%s'\n", r.command.c_str());
        usage(stderr);
        return EXIT_USAGE;
    }
    return -1;
}

// The bytes to send: the hex of raw as it is, else the framed hello or status report (empty when
// it cannot be framed).
static std::string request_body(agent_request& r)
{
    if (r.command == "raw") return r.raw;
    r.m.set_cmd(r.command == "hello" ? pb_ostupmgr::UPGRADE_CMD_HELLO : pb_ostupmgr::UPGRADE_CMD_STATUS);
    r.m.set_agent_id(static_cast<uint32_t>(r.agent));
    r.m.set_os(static_cast<pb_ostupmgr::OstUpgOSType>(r.os));
    if (r.command == "status") {
        r.m.set_ver_type(static_cast<uint32_t>(r.ver_type));
        r.m.set_status(static_cast<pb_ostupmgr::OstUpgStatus>(r.status));
    }
    return sim_frame(r.m);
}

// The reply as one line of JSON: empty, a decoded agent message, or its bytes in hex.
static void print_reply(const std::string& body)
{
    OstUpgradeMsg reply;
    json_t* o;
    if (body.empty()) o = json_pack("{s:b}", "empty", 1);
    else if (sim_decode_frame(body.data(), static_cast<uint32_t>(body.size()), reply)) o = message_json(reply);
    else o = json_pack("{s:s}", "raw", to_hex(body.data(), body.size()).c_str());
    sim_print_json(o);
}

// A request from the agent to the service, its reply awaited and printed. The exit code.
static int send_and_wait(lum_ipc_st* ipc, const lum_addr_st* from, const lum_addr_st* to, uint32_t cmd,
                         const std::string& body, sim_state& st, unsigned long timeout)
{
    int r = lum_ipc_make_request_from(ipc, from, to, cmd, body.data(), static_cast<uint32_t>(body.size()),
                                      on_bus_reply, static_cast<bus_reply*>(&st), static_cast<int>(timeout));
    if (r != 0) {
        fprintf(stderr, "agentsim: %s\n", lum_ipc_strerror(r));
        return EXIT_BUS;
    }
    wait_bus_reply(st);
    if (st.result == LUM_ERR_TIMEOUT) {
        fprintf(stderr, "agentsim: no reply within %lu s\n", timeout);
        return EXIT_NOREPLY;
    }
    if (st.result != 0) {
        fprintf(stderr, "agentsim: %s\n", lum_ipc_strerror(st.result));
        return EXIT_BUS;
    }
    print_reply(st.body);
    return EXIT_OK;
}

// Notifications that come meanwhile are still answered.
static void linger_for(unsigned long ms)
{
    if (!ms) return;
    bool over = false;
    cl_timer_start(ms, on_linger_done, &over);
    while (!over) cl_event_loop_once();
}

// The agent takes its address, sends its one message (a request, or one-way) and lingers.
static int run_agent(const agent_request& r, const std::string& body, const global_options& g)
{
    lum_ipc_st* ipc = tool_bus_connect("agentsim", "asim");
    if (!ipc) return EXIT_BUS;
    sim_state st;
    st.agent = static_cast<uint32_t>(r.agent);
    st.os = static_cast<int>(r.os);
    lum_ipc_on_request(ipc, on_request, &st);
    if (lum_ipc_add_addr(ipc, "agt_upd", LUM_LOC_AGNT, st.agent) != 0) {
        fprintf(stderr, "agentsim: cannot take the address of agent %u\n", st.agent);
        lum_ipc_destroy(ipc);
        timer_uninit();
        return EXIT_BUS;
    }
    lum_addr_st* from = lum_addr_create2("agt_upd", LUM_LOC_AGNT, st.agent, 0);
    lum_addr_st* to = lum_addr_create("mgr_um", LUM_LOC_MGR, 2);
    const uint32_t bus_cmd = r.command == "raw" ? static_cast<uint32_t>(r.bus_cmd) : 0;
    int rc;
    if (r.oneway) {
        int sent = lum_ipc_send_msg(ipc, from, to, bus_cmd, body.data(), static_cast<uint32_t>(body.size()));
        rc = sent == 0 ? EXIT_OK : EXIT_BUS;
        sim_print_json(json_pack("{s:i}", "sent", sent));
    } else {
        rc = send_and_wait(ipc, from, to, bus_cmd, body, st, g.timeout);
    }
    linger_for(g.linger);
    lum_addr_destroy(from);
    lum_addr_destroy(to);
    lum_ipc_destroy(ipc);
    timer_uninit();
    return rc;
}

int main(int argc, char** argv)
{
    global_options g;
    int rc = parse_global_options(argc, argv, g);
    if (rc >= 0) return rc;
    agent_request r;
    r.command = argv[optind];
    if (r.command == "seed") return agentsim_seed(argc, argv, optind);
    if (r.command == "fleet") return agentsim_fleet(argc, argv, optind);
    if (r.command != "hello" && r.command != "status" && r.command != "raw") {
        fprintf(stderr, "agentsim: unknown command '%s'\n", r.command.c_str());
        return EXIT_USAGE;
    }
    if ((rc = parse_command_options(argc - optind, argv + optind, r)) >= 0) return rc;
    std::string body = request_body(r);
    if (body.empty() && r.command != "raw") return EXIT_BUS;
    return run_agent(r, body, g);
}
