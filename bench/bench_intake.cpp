// Hello intake throughput in process, on the loop's thread, on the production path: framed hellos
// through recv_request_msg (frame checks, decoding, the reply encoded and framed, the report
// handed to the scheduler, which reads the agent's document, writes its six versions back, reads
// it again and reconciles the stored states; the reply's send is not part of it: there is no bus
// handle), with the store on a database of seeded agents that are current on every component, as
// most hellos of a running fleet are. So the records a hello writes are those of production: at
// level 3, eight for such an agent's hello with seven versions (the hello line, the report line,
// two of the update flag and one per component the reconciliation compares), three (one of them a
// warning) for a hello with no versions. The bench prints them for one hello and counts the
// records per hello of every round.
//
//   bench_intake [--hellos N] [--uri URI [--pg-url URL]]
//
// Without --uri (or UPGRADED_BENCH_MONGO_URI) a private FerretDB over PostgreSQL is started with
// durable settings; on FerretDB the look-ups by agent_id need the GIN index (created when the
// PostgreSQL URL is known). For two shapes of hello (all seven versions, as a running agent sends
// them; id and OS only, which the scheduler leaves at the report line) prints hellos per second for:
//   parse floor                       OstUpgradeMsg::ParseFromArray into a fresh message (no database)
//   intake, log level 2               warnings only: none on this path
//   intake, log level 3, file log     the production records, written to the file
//   the same, loop and writer on 1 CPU  both threads pinned to one CPU together
// with the ratio to the floor, the CPU time of the loop thread and of the whole process per hello
// (the writer thread's share is their difference) and the records per hello; level 3
// against level 2 is what the logging costs a hello. Then one hello line alone, back to back.
// A round ends when the file holds every record. The configurations take turns round by round
// and the best round of each counts, so a busy machine disturbs them alike. The database's round
// trips (milliseconds) set the rate of the intake; the parse floor and the record alone show
// what the loop itself could do.
#include <mongoc/mongoc.h>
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

#include "agent_docs.h"
#include "autolog.h"
#include "core/core.h"
#include "log_capture.h"
#include "ostupdatemgr.pb.h"
#include "protocol/protocol.h"
#include "rules/rules.h"
#include "rules/rules_internal.h"
#include "scheduler/scheduler.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "test_mongo.h"

using clock_type = std::chrono::steady_clock;

static const int k_floor_frames = 1000000;  // hellos per round of the parse floor and the record alone
static int s_frames = 2000;                 // hellos per round of the intake (each one is three round trips)
static const int k_agents = 1000;
static const uint32_t k_first_id = 100000;
static const int k_rounds = 5;

struct figures {
    double per_second = 0;   // best round
    double loop_cpu_ns = 0;  // CPU of the calling thread per hello (best round)
    double proc_cpu_ns = 0;  // CPU of the whole process per hello (best round)
    double records = 0;      // records produced per hello (best round)
};

static double cpu_seconds(int who)
{
    struct rusage ru;
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The manager's catalogue, and what every seeded agent runs and reports.
static const char* const k_agent_version = "3.6.1";
static const char* const k_virus = "20261201";
static const char* const k_patch = "20261201";
static const char* const k_ioa = "100";
static const char* const k_ioc = "1.0";
static const char* const k_app = "10";

static void catalogue(void)
{
    version_info_t& v = g_agent_version;
    memset(&v, 0, sizeof(v));
    strcpy(v.agent_linux64, k_agent_version);
    strcpy(v.virus, k_virus);
    strcpy(v.patch, k_patch);
    strcpy(v.ioa_engine, k_ioa);
    strcpy(v.ioc_engine, k_ioc);
    strcpy(v.app_version, k_app);
}

// k_agents Linux agents current on every component and stored up to date: their hello changes
// nothing.
static bool seed(mongoc_client_t* client, const std::string& db)
{
    return test_fill_agents(client, db, k_agents, [](uint32_t i) {
        std::string id = std::to_string(k_first_id + i);
        bson_t* doc = BCON_NEW("agent_id", BCON_UTF8(id.c_str()), "deleted", BCON_INT32(0), "zone_id", "",
                               "agent_version", k_agent_version, "virus_db_version", k_virus, "patch_db_version",
                               k_patch, "ioa_db_version", k_ioa, "ioc_db_version", k_ioc, "brand_db_version", "",
                               "app_db_version", k_app, "sys_version", "5.15", "host_plat",
                               BCON_INT32(PLAT_AGENT_LINUX64), "host_type", BCON_INT32(1), "sys_machine", "x86_64");
        for (const upgrade_component_info_t& c : UPGRADE_COMPONENTS)
            BSON_APPEND_INT32(doc, c.state_key, UPGRADE_STATE_ED);
        return doc;
    });
}

// Records produced during a round (the files rotate as in production, so they cannot be counted
// there).
static void count_record(int, const char*, int, const char*, void* data)
{
    ++*static_cast<long*>(data);
}

// Hellos of k_agents agents, framed as on the wire.
static std::vector<std::string> make_frames(bool versions)
{
    std::vector<std::string> frames;
    for (int i = 0; i < k_agents; i++) {
        pb_ostupmgr::OstUpgradeMsg m;
        m.set_cmd(pb_ostupmgr::UPGRADE_CMD_HELLO);
        m.set_agent_id(k_first_id + static_cast<uint32_t>(i));
        m.set_os(pb_ostupmgr::OS_LINUX_x64);
        if (versions) {
            pb_ostupmgr::OstUpgVersion* v = m.mutable_version();
            v->set_component(k_agent_version);
            v->set_virsudb(k_virus);
            v->set_patchdb(k_patch);
            v->set_ioadb(k_ioa);
            v->set_iocdb(k_ioc);
            v->set_branddb("");
            v->set_appdb(k_app);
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
    int frames;  // hellos per round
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
    long records = 0;
    autolog_set_hook(count_record, &records);
    if (c.file_log) autolog_init(log_dir.c_str(), 5);
    for (int i = 0; i < c.frames; i++) c.one(i);
    if (c.file_log) autolog_uninit();
    autolog_set_hook(nullptr, nullptr);
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    double loop = cpu_seconds(RUSAGE_THREAD) - loop0, proc = cpu_seconds(RUSAGE_SELF) - proc0;
    if (c.one_cpu) sched_setaffinity(0, sizeof(all), &all);
    double rate = c.frames / secs;
    if (rate > c.best.per_second)
        c.best = {rate, loop * 1e9 / c.frames, proc * 1e9 / c.frames, static_cast<double>(records) / c.frames};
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
        sender.hostid = k_first_id + static_cast<uint32_t>(i % k_agents);
        recv_request_msg(nullptr, &sender, static_cast<uint32_t>(i), 0, f.data(), static_cast<uint32_t>(f.size()),
                         nullptr);
    };
    // A fresh message per hello, as the intake decodes each one.
    auto parse = [&](int i) {
        const std::string& b = bodies[static_cast<size_t>(i % k_agents)];
        pb_ostupmgr::OstUpgradeMsg m;
        m.ParseFromArray(b.data(), static_cast<int>(b.size()));
    };
    // The records of one hello at level 3, as production writes them.
    {
        s_log_level = 3;
        LogCapture cap(3);
        intake(0);
        printf("%s: %zu records at level 3\n", name, cap.records().size());
        for (const auto& [level, text] : cap.records()) printf("    [%d] %s\n", level, text.c_str());
    }
    // A hello without versions goes no further than the report line: no database, so full rounds.
    const int per_round = versions ? s_frames : k_floor_frames;
    config configs[] = {
        {"parse floor", 2, false, false, parse, k_floor_frames, {}},
        {"intake, log level 2", 2, true, false, intake, per_round, {}},
        {"intake, log level 3, file log", 3, true, false, intake, per_round, {}},
        {"  same, loop and writer on 1 CPU", 3, true, true, intake, per_round, {}},
    };
    for (int r = 0; r < k_rounds; r++)
        for (config& c : configs) run_round(c, log_dir);

    const figures& floor = configs[0].best;
    const figures& level2 = configs[1].best;
    const figures& level3 = configs[2].best;
    printf("%s (%zu-byte frames; intake %d hellos, floor %d per round)\n", name, frames[0].size(),
           configs[1].frames, k_floor_frames);
    for (const config& c : configs) {
        const figures& f = c.best;
        printf("  %-34s: %9.0f hellos/s", c.name, f.per_second);
        if (&c != &configs[0]) printf("  %.2g of the floor", f.per_second / floor.per_second);
        printf("  (CPU per hello: loop %.0f ns, process %.0f ns)", f.loop_cpu_ns, f.proc_cpu_ns);
        if (&c != &configs[0]) printf("  %.2f records/hello", f.records);
        printf("\n");
    }
    printf("  level 3 adds %.0f ns of loop CPU per hello (%.1f %% of it) and costs %.1f %% of the rate\n",
           level3.loop_cpu_ns - level2.loop_cpu_ns, 100 * (level3.loop_cpu_ns - level2.loop_cpu_ns) / level3.loop_cpu_ns,
           100 * (1 - level3.per_second / level2.per_second));
}

// The hello's log line alone, back to back: what a record costs the loop, and how many records a
// second the writer takes (the loop outruns it here and waits for room).
static void run_records(const std::string& log_dir)
{
    auto line = [](int i) { LOG_OUT(ET_INFO, "agentid %u hello.", k_first_id + static_cast<unsigned>(i % k_agents)); };
    config configs[] = {
        {"record formatted, no file", 3, false, false, line, k_floor_frames, {}},
        {"record to the file log", 3, true, false, line, k_floor_frames, {}},
    };
    for (int r = 0; r < k_rounds; r++)
        for (config& c : configs) run_round(c, log_dir);
    printf("the log line alone\n");
    for (const config& c : configs)
        printf("  %-34s: %9.0f records/s  (CPU per record: loop %.0f ns, process %.0f ns)\n", c.name, c.best.per_second,
               c.best.loop_cpu_ns, c.best.proc_cpu_ns);
}

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string uri, pg_url;
    if (const char* e = getenv("UPGRADED_BENCH_MONGO_URI")) uri = e;
    for (int i = 1; i < argc; i++) {
        bool has_value = i + 1 < argc;
        if (!strcmp(argv[i], "--hellos") && has_value) s_frames = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--uri") && has_value) uri = argv[++i];
        else if (!strcmp(argv[i], "--pg-url") && has_value) pg_url = argv[++i];
        else s_frames = 0;
    }
    if (s_frames <= 0) {
        fprintf(stderr, "usage: bench_intake [--hellos N] [--uri URI [--pg-url URL]]\n");
        return 2;
    }
    FerretInstance fdb(false);
    if (!bench_database(fdb, uri, pg_url)) return 1;
    const std::string db = "bench_intake_" + std::to_string(getpid());
    mongoc_client_t* client = mongoc_client_new(uri.c_str());
    if (!client || !seed(client, db) || (!pg_url.empty() && !test_pg_index(pg_url, db, {"agent_info", "agent_id"}))) {
        fprintf(stderr, "fixture failed\n");
        return 1;
    }
    if (store_test_open(uri, db) != 0) {
        fprintf(stderr, "store did not open\n");
        return 1;
    }
    catalogue();
    init_col_list();  // the settings at start: automatic update on, no gray release

    char tmpl[] = "/tmp/bench_intake_XXXXXX";
    std::string root = mkdtemp(tmpl);
    if (!test_rdb_online(root + "/rdb", k_first_id, k_agents)) {
        fprintf(stderr, "runtime agent table failed\n");
        return 1;
    }
    printf("%d agents current on every component; GIN index on agent_id: %s; best of %d rounds\n", k_agents,
           pg_url.empty() ? "no" : "yes", k_rounds);
    run_shape("hello with seven versions", true, root + "/log");
    run_shape("hello with id and OS only", false, root + "/log");
    run_records(root + "/log");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    store_test_close();
    test_mongo_drop_db(db, client);
    mongoc_client_destroy(client);
    return 0;
}
