// Hello intake throughput in process, on the loop's thread: framed hellos through
// recv_request_msg (frame checks, decoding, the reply encoded and framed, the report handed to the
// scheduler; the reply's send is not part of it: there is no bus handle), against the floor of
// decoding the same hellos with protobuf alone.
//
// For two shapes of hello (all seven versions, as a running agent sends them; id and OS only)
// prints hellos per second for:
//   parse floor                       OstUpgradeMsg::ParseFromArray into a fresh message
//   intake, log level 2               no log line produced
//   intake, log level 3, file log     one "agentid N hello." line per hello, written to the file
//   the same, loop and writer on 1 CPU  both threads pinned to one CPU together
// with the ratio to the floor and the CPU time of the loop thread and of the whole process per
// hello (the writer thread's share is their difference); then the log line alone, back to back.
// A round ends when the file holds every record. The configurations take turns round by round
// and the best round of each counts, so a busy machine disturbs them alike. Goal: at least 1 M
// hellos per second per core at level 3.
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "autolog.h"
#include "core/core.h"
#include "ostupdatemgr.pb.h"
#include "protocol/protocol.h"

using clock_type = std::chrono::steady_clock;

static const int k_frames = 1000000;
static const int k_agents = 10000;
static const int k_rounds = 7;

struct figures {
    double per_second = 0;   // best round
    double loop_cpu_ns = 0;  // CPU of the calling thread per hello (best round)
    double proc_cpu_ns = 0;  // CPU of the whole process per hello (best round)
};

static double cpu_seconds(int who)
{
    struct rusage ru;
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Hellos of k_agents agents, framed as on the wire.
static std::vector<std::string> make_frames(bool versions)
{
    std::vector<std::string> frames;
    for (int i = 0; i < k_agents; i++) {
        pb_ostupmgr::OstUpgradeMsg m;
        m.set_cmd(pb_ostupmgr::UPGRADE_CMD_HELLO);
        m.set_agent_id(static_cast<uint32_t>(100000 + i));
        m.set_os(pb_ostupmgr::OS_LINUX_x64);
        if (versions) {
            pb_ostupmgr::OstUpgVersion* v = m.mutable_version();
            v->set_component("3.6.0.1234");
            v->set_virsudb("20240101");
            v->set_patchdb("20240201");
            v->set_ioadb("500");
            v->set_iocdb("2.0");
            v->set_branddb("B2.0");
            v->set_appdb("30");
        }
        std::string body;
        m.SerializeToString(&body);
        char* frame = nullptr;
        int32_t n = build_module_msg(body.data(), static_cast<uint32_t>(body.size()), &frame);
        frames.emplace_back(frame, static_cast<size_t>(n));
        free(frame);
    }
    return frames;
}

struct config {
    const char* name;
    int level;      // s_log_level during the round
    bool file_log;  // autolog_init before, autolog_uninit (everything written) before the clock stops
    bool one_cpu;   // loop and writer pinned to one CPU
    std::function<void(int)> one;
    figures best;
};

static void run_round(config& c, const std::string& log_dir)
{
    cpu_set_t all, one;
    if (c.one_cpu) {
        sched_getaffinity(0, sizeof(all), &all);
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof(one), &one);  // before autolog_init: the writer inherits it
    }
    std::filesystem::remove_all(log_dir);
    s_log_level = c.level;
    double loop0 = cpu_seconds(RUSAGE_THREAD), proc0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = clock_type::now();
    if (c.file_log) autolog_init(log_dir.c_str(), 5);
    for (int i = 0; i < k_frames; i++) c.one(i);
    if (c.file_log) autolog_uninit();
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    double loop = cpu_seconds(RUSAGE_THREAD) - loop0, proc = cpu_seconds(RUSAGE_SELF) - proc0;
    if (c.one_cpu) sched_setaffinity(0, sizeof(all), &all);
    double rate = k_frames / secs;
    if (rate > c.best.per_second) c.best = {rate, loop * 1e9 / k_frames, proc * 1e9 / k_frames};
}

static void run_shape(const char* name, bool versions, const std::string& log_dir)
{
    std::vector<std::string> frames = make_frames(versions);
    std::vector<std::string> bodies;
    for (const std::string& f : frames) bodies.push_back(f.substr(MODULE_HEADER_LEN));

    lum_addr_st sender;
    memset(&sender, 0, sizeof(sender));
    memcpy(sender.name, "agt_upd", 7);
    sender.loc = LUM_LOC_AGNT;
    auto intake = [&](int i) {
        const std::string& f = frames[static_cast<size_t>(i % k_agents)];
        sender.hostid = static_cast<uint32_t>(100000 + i % k_agents);
        recv_request_msg(nullptr, &sender, static_cast<uint32_t>(i), 0, f.data(), static_cast<uint32_t>(f.size()),
                         nullptr);
    };
    // A fresh message per hello, as the intake decodes each one.
    auto parse = [&](int i) {
        const std::string& b = bodies[static_cast<size_t>(i % k_agents)];
        pb_ostupmgr::OstUpgradeMsg m;
        m.ParseFromArray(b.data(), static_cast<int>(b.size()));
    };
    config configs[] = {
        {"parse floor", 2, false, false, parse, {}},
        {"intake, log level 2", 2, false, false, intake, {}},
        {"intake, log level 3, file log", 3, true, false, intake, {}},
        {"  same, loop and writer on 1 CPU", 3, true, true, intake, {}},
    };
    for (int r = 0; r < k_rounds; r++)
        for (config& c : configs) run_round(c, log_dir);

    const figures& floor = configs[0].best;
    printf("%s (%zu-byte frames)\n", name, frames[0].size());
    for (const config& c : configs) {
        const figures& f = c.best;
        printf("  %-34s: %9.0f hellos/s", c.name, f.per_second);
        if (&c != &configs[0]) printf("  %.2f of the floor", f.per_second / floor.per_second);
        printf("  (CPU per hello: loop %.0f ns, process %.0f ns)", f.loop_cpu_ns, f.proc_cpu_ns);
        printf("\n");
    }
}

// The hello's log line alone, back to back: what a record costs the loop, and how many records a
// second the writer takes (the loop outruns it here and waits for room).
static void run_records(const std::string& log_dir)
{
    auto line = [](int i) { LOG_OUT(ET_INFO, "agentid %u hello.", static_cast<unsigned>(100000 + i % k_agents)); };
    config configs[] = {
        {"record formatted, no file", 3, false, false, line, {}},
        {"record to the file log", 3, true, false, line, {}},
    };
    for (int r = 0; r < k_rounds; r++)
        for (config& c : configs) run_round(c, log_dir);
    printf("the log line alone\n");
    for (const config& c : configs)
        printf("  %-34s: %9.0f records/s  (CPU per record: loop %.0f ns, process %.0f ns)\n", c.name, c.best.per_second,
               c.best.loop_cpu_ns, c.best.proc_cpu_ns);
}

int main(void)
{
    char tmpl[] = "/tmp/bench_intake_XXXXXX";
    std::string root = mkdtemp(tmpl);
    printf("%d hellos per round, best of %d rounds\n", k_frames, k_rounds);
    run_shape("hello with seven versions", true, root + "/log");
    run_shape("hello with id and OS only", false, root + "/log");
    run_records(root + "/log");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
