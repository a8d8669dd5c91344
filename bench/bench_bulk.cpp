// Bulk re-evaluation benchmark: load_agent_waiting_list and reset_upgrade_state over N seeded
// agents, half of them behind on the agent program, every agent online, against the floor measured
// in the same run on the same documents: a bare cursor with the service's filter and projection,
// plus one raw unordered bulk of the same state writes (one update per agent, as the batch writer
// sends them). Prints both times, their ratio, the CPU time this process spent in each (the
// service's own work; the rest is the database's) and the peak memory of each pass.
//
//   bench_bulk [--agents N] [--uri URI [--pg-url URL]]
//
// Without --uri (or UPGRADED_BENCH_MONGO_URI) a private FerretDB over PostgreSQL is started with
// durable settings, as a server would run it; N defaults to 10,000. On FerretDB the look-ups by
// agent_id need the GIN index scripts/pg_index.sh creates, and the dead rows each pass leaves are
// vacuumed between measurements so that each starts from the same table: both need the PostgreSQL
// URL (given with --pg-url when --uri names a FerretDB of your own; against a MongoDB give the
// collection an ordinary index on agent_id yourself). The fixture: all seven states ED (1), the
// catalogue's versions, half the agents (odd ids) one agent-program version behind. The waiting
// list then queues the behind half (WAITING for the agent program); the repair at start writes
// NULL for them. Log level 3 with the file log on, as in production.
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_docs.h"
#include "autolog.h"
#include "cl_event.h"
#include "rdb.h"
#include "rules/rules.h"
#include "rules/rules_internal.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "test_mongo.h"

namespace {

const uint32_t FIRST_ID = 1000000;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool behind(uint32_t i)
{
    return i % 2 == 1;
}

void catalogue(void)
{
    version_info_t& v = g_agent_version;
    memset(&v, 0, sizeof(v));
    strcpy(v.agent_linux64, "3.6.1");
    strcpy(v.agent_win64, "3.6.1");
    strcpy(v.virus, "20261201");
    strcpy(v.patch, "20261201");
    strcpy(v.ioa_engine, "100");
    strcpy(v.ioc_engine, "1.0");
    strcpy(v.app_version, "10");
    strcpy(v.mgr_version, "3.6.0");
}

bool seed(mongoc_client_t* client, const std::string& db, uint32_t n)
{
    return test_fill_agents(client, db, n, [](uint32_t i) {
        std::string id = std::to_string(FIRST_ID + i);
        bson_t* doc = BCON_NEW("agent_id", BCON_UTF8(id.c_str()), "deleted", BCON_INT32(0), "zone_id", "",
                               "agent_version", behind(i) ? "3.6.0" : "3.6.1", "virus_db_version", "20261201",
                               "patch_db_version", "20261201", "ioa_db_version", "100", "ioc_db_version", "1.0",
                               "brand_db_version", "", "app_db_version", "", "sys_version", "5.15", "host_plat",
                               BCON_INT32(PLAT_AGENT_LINUX64), "host_type", BCON_INT32(1), "sys_machine", "x86_64");
        for (const upgrade_component_info_t& c : UPGRADE_COMPONENTS)
            BSON_APPEND_INT32(doc, c.state_key, UPGRADE_STATE_ED);
        return doc;
    });
}

// Runs one SQL statement on the PostgreSQL database behind FerretDB (psql, the URL as an argument).
bool pg(const std::string& pg_url, const std::string& sql)
{
    const char* psql =
        access("/usr/lib/postgresql/15/bin/psql", X_OK) == 0 ? "/usr/lib/postgresql/15/bin/psql" : "psql";
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execlp(psql, psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", pg_url.c_str(), "-c", sql.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// User and system CPU time of this process so far, in seconds.
double cpu_seconds(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The floor: the service's find, then one unordered bulk of `state` for the behind half. The time
// of each step goes to *read_s and *write_s when given.
long floor_pass(mongoc_client_t* client, const std::string& db, uint32_t n, int state, double* read_s = nullptr,
                double* write_s = nullptr)
{
    auto t0 = std::chrono::steady_clock::now();
    const char* fields[DB_AGENT_FIELDS_MAX];
    size_t nfields = db_agent_fields(false, fields, DB_AGENT_FIELDS_MAX);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), "agent_info");
    bson_t* filter = BCON_NEW("deleted", "{", "$eq", BCON_INT32(0), "}");
    bson_t* opts = __build_query_opts(fields, static_cast<int>(nfields));
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
    const bson_t* doc;
    long seen = 0;
    while (mongoc_cursor_next(cur, &doc)) seen++;
    bson_error_t err;
    if (mongoc_cursor_error(cur, &err)) fprintf(stderr, "bare cursor: %s\n", err.message);
    mongoc_cursor_destroy(cur);
    bson_destroy(opts);
    bson_destroy(filter);
    if (read_s) *read_s = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();

    if (n < 2) {
        mongoc_collection_destroy(coll);
        return seen;
    }
    bson_t* bopts = BCON_NEW("ordered", BCON_BOOL(false));
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(coll, bopts);
    for (uint32_t i = 0; i < n; i++) {
        if (!behind(i)) continue;
        std::string id = std::to_string(FIRST_ID + i);
        bson_t* q = BCON_NEW("agent_id", BCON_UTF8(id.c_str()));
        bson_t* u = BCON_NEW("$set", "{", "agent_upgrade_state", BCON_INT32(state), "}");
        mongoc_bulk_operation_update_many_with_opts(bulk, q, u, nullptr, &err);
        bson_destroy(q);
        bson_destroy(u);
    }
    bson_t reply;
    if (!mongoc_bulk_operation_execute(bulk, &reply, &err)) fprintf(stderr, "raw bulk: %s\n", err.message);
    bson_destroy(&reply);
    mongoc_bulk_operation_destroy(bulk);
    bson_destroy(bopts);
    mongoc_collection_destroy(coll);
    if (write_s) *write_s = seconds_since(t0);
    return seen;
}

// Back to the fixture's states (every state ED), and an empty scheduler. On PostgreSQL the dead
// rows the writes left are vacuumed, so each measurement starts from the same table.
void restore(mongoc_client_t* client, const std::string& db, const std::string& pg_url)
{
    scheduler_reset_for_test();
    mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), "agent_info");
    bson_t* q = BCON_NEW("agent_upgrade_state", "{", "$ne", BCON_INT32(UPGRADE_STATE_ED), "}");
    bson_t* u = BCON_NEW("$set", "{", "agent_upgrade_state", BCON_INT32(UPGRADE_STATE_ED), "}");
    bson_error_t err;
    if (!mongoc_collection_update_many(coll, q, u, nullptr, nullptr, &err))
        fprintf(stderr, "restore: %s\n", err.message);
    bson_destroy(q);
    bson_destroy(u);
    mongoc_collection_destroy(coll);
    if (!pg_url.empty() && !pg(pg_url, "VACUUM ANALYZE")) fprintf(stderr, "restore: VACUUM failed\n");
}

long count_state(mongoc_client_t* client, const std::string& db, int state)
{
    mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), "agent_info");
    bson_t* q = BCON_NEW("agent_upgrade_state", BCON_INT32(state));
    bson_error_t err;
    int64_t n = mongoc_collection_count_documents(coll, q, nullptr, nullptr, nullptr, &err);
    bson_destroy(q);
    mongoc_collection_destroy(coll);
    return static_cast<long>(n);
}

// Peak resident memory since the last reset (VmHWM), in MiB; the reset itself.
double peak_mib(void)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return atof(line.c_str() + 6) / 1024.0;
    return 0;
}

void reset_peak(void)
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct result {
    double seconds;
    double cpu;
    double peak;
    double held_ms = 0;  // the longest the loop went without turning during the pass
};

// The loop's longest hold while a walk is in flight: a 1 ms repeating timer notes the longest gap
// between two of its runs (less its period), which is the longest stretch the loop spent in one
// callback or between two polls.
std::chrono::steady_clock::time_point s_last_tick;
double s_max_gap_ms = 0;
void tick(cl_timerplus*)
{
    auto now = std::chrono::steady_clock::now();
    double gap = std::chrono::duration<double, std::milli>(now - s_last_tick).count() - 1.0;
    if (gap > s_max_gap_ms) s_max_gap_ms = gap;
    s_last_tick = now;
}

// Runs the walk `start` asks for to its end on the loop; the longest hold in ms.
double run_walk(void (*start)(void))
{
    s_max_gap_ms = 0;
    s_last_tick = std::chrono::steady_clock::now();
    cl_timerplus* t = cl_timerplus_start(1, 1, tick, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    start();
    // The call itself is part of the hold (it only asks for the walk).
    double call_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    s_last_tick = std::chrono::steady_clock::now();
    while (bulk_pass_busy()) cl_event_loop_once();
    cl_timerplus_close(t);
    return std::max(call_ms, s_max_gap_ms);
}

template <typename F>
result measure(F pass)
{
    reset_peak();
    const double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    pass();
    return {seconds_since(t0), cpu_seconds() - c0, peak_mib()};
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    long agents = 10000;
    std::string uri, pg_url;
    if (const char* e = getenv("UPGRADED_BENCH_MONGO_URI")) uri = e;
    for (int i = 1; i < argc; i++) {
        bool has_value = i + 1 < argc;
        if (!strcmp(argv[i], "--agents") && has_value) agents = atol(argv[++i]);
        else if (!strcmp(argv[i], "--uri") && has_value) uri = argv[++i];
        else if (!strcmp(argv[i], "--pg-url") && has_value) pg_url = argv[++i];
        else agents = 0;
    }
    if (agents <= 0) {
        fprintf(stderr, "usage: bench_bulk [--agents N] [--uri URI [--pg-url URL]]\n");
        return 2;
    }
    FerretInstance fdb(false);
    if (!bench_database(fdb, uri, pg_url)) return 1;
    const uint32_t n = static_cast<uint32_t>(agents);

    char tmpl[] = "/tmp/bench_bulk_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    timer_init();
    s_log_level = 3;
    autolog_init((dir + "/log").c_str(), 5);
    catalogue();
    // The floor sends its writes as one bulk, and the restore as one update: FerretDB runs such a
    // command for minutes at 100,000 agents, longer than the driver's default 5-minute socket limit.
    const char* sep = uri.find('?') != std::string::npos ? "&" : uri.back() == '/' ? "?" : "/?";
    const std::string floor_uri = uri + sep + "socketTimeoutMS=7200000";
    mongoc_client_t* client = mongoc_client_new(floor_uri.c_str());
    const std::string db = "bench_bulk_" + std::to_string(getpid());

    auto t0 = std::chrono::steady_clock::now();
    if (!seed(client, db, n)) return 1;
    if (!pg_url.empty() && !test_pg_index(pg_url, db, {"agent_info", "agent_id"})) return 1;
    if (!test_rdb_online(dir + "/rdb", FIRST_ID, n)) {
        fprintf(stderr, "runtime agent table failed\n");
        return 1;
    }
    printf("fixture: %u agents (%u behind), all online, in %.1f s; GIN index on agent_id: %s\n", n, n / 2,
           seconds_since(t0), pg_url.empty() ? "no" : "yes");
    if (store_test_open(uri, db) != 0) {
        fprintf(stderr, "store did not open\n");
        return 1;
    }
    floor_pass(client, db, 0, 0);  // warm the server's caches for both sides

    // Each round measures both sides, in turns of order; the best of each counts.
    const int rounds = n > 20000 ? 1 : 2;
    struct phase_t {
        const char* name;
        int state;
        void (*pass)(void);
    } phases[] = {{"load_agent_waiting_list", UPGRADE_STATE_WAITING, load_agent_waiting_list},
                  {"reset_upgrade_state", UPGRADE_STATE_NULL, reset_upgrade_state}};
    for (const phase_t& ph : phases) {
        result floor{1e18, 0, 0}, service{1e18, 0, 0};
        double peak = 0;
        long stored = 0;
        size_t queued = 0;
        for (int r = 0; r < rounds; r++) {
            for (int side = 0; side < 2; side++) {
                restore(client, db, pg_url);
                if ((side + r) % 2 == 0) {
                    result res = measure([&] { floor_pass(client, db, n, ph.state); });
                    if (res.seconds < floor.seconds) floor = res;
                } else {
                    double held = 0;
                    result res = measure([&] {
                        held = run_walk(ph.pass);
                        db_set_upgrade_state_flush();
                    });
                    res.held_ms = held;
                    if (res.seconds < service.seconds) service = res;
                    peak = std::max(peak, res.peak);
                    queued = s_waiting_map.size();
                    stored = count_state(client, db, ph.state);
                }
            }
        }
        printf(
            "%s: %.2f s (CPU %.2f s; %zu queued, %ld stored as %d); floor %.2f s (CPU %.2f s); ratio %.2f; peak RSS "
            "%.1f MiB; loop held at most %.1f ms\n",
            ph.name, service.seconds, service.cpu, queued, stored, ph.state, floor.seconds, floor.cpu,
            service.seconds / floor.seconds, peak, service.held_ms);
    }

    // The start of a manager update with the behind half queued: the queue emptied on the loop,
    // NULL recorded for each (the writes themselves go to the writer's worker).
    restore(client, db, pg_url);
    run_walk(load_agent_waiting_list);
    const size_t was_queued = s_waiting_map.size();
    auto tq = std::chrono::steady_clock::now();
    manager_updating();
    const double updating_ms = seconds_since(tq) * 1000;
    db_set_upgrade_state_flush();
    printf("manager_updating with %zu queued: loop held %.1f ms\n", was_queued, updating_ms);
    s_mgr_updating = 0;

    // Where the time goes: the store's reader (its count, then its cursor) against the bare
    // cursor, and the batch writer against the raw bulk, for the same NULL writes as the repair.
    restore(client, db, pg_url);
    double read_floor = 0, write_floor = 0;
    floor_pass(client, db, n, UPGRADE_STATE_NULL, &read_floor, &write_floor);
    restore(client, db, pg_url);
    // Only its time is the figure, as for the read below.
    result count = measure([] { (void)get_agent_count(); });
    result read = measure([] {
        multi_agent_t* all = nullptr;
        if (get_all_agent(&all) == 0) free(all);
    });
    result write = measure([n] {
        for (uint32_t i = 0; i < n; i++)
            if (behind(i)) db_set_upgrade_state(UPGRADE_COMPONENT_AGENT, FIRST_ID + i, UPGRADE_STATE_NULL);
        db_set_upgrade_state_flush();
    });
    printf(
        "  reading: get_all_agent %.2f s (CPU %.2f s; its count alone %.2f s), bare cursor %.2f s; writing %u "
        "states: batch writer %.2f s (CPU %.2f s), raw bulk %.2f s\n",
        read.seconds, read.cpu, count.seconds, read_floor, n / 2, write.seconds, write.cpu, write_floor);

    store_test_close();
    test_mongo_drop_db(db, client);
    mongoc_client_destroy(client);
    agent_table_detach();
    autolog_uninit();
    timer_uninit();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
