// Scheduler benchmark: the memory a full waiting queue costs, and the time of the two periodic
// passes over it. The scheduler runs in this process on the real store (a database of its own on
// the server named by --uri), as in the service.
//
//   bench_scheduler --uri URI [--queued N] [--running R] [--repeat K]
//
// 1. Resident memory before and after queueing N agents (default 100,000) through
//    insert_waiting_map and entering R more (default 35, the most that may run at once) through
//    insert_running_map, every one of them with frequency counters. The WAITING and ING states
//    go through the batch writer to the database as in the service; the queued agents have no
//    documents (their state updates match nothing), the running ones have one each.
// 2. A dispatch pass (transfer_w2r) with the queue full and R running: the limit is reached, so the
//    pass stops at once; microseconds per pass over K passes (default 1,000).
// 3. A timeout pass (agent_update_timeout) with nothing expired, K passes; then passes in which
//    all R running upgrades are an hour and a second old, each settled against its document (one
//    read, the FAILED/ED states, the error text), the running set refilled before each.
//
// The database is not started here: pass --uri (or set UPGRADED_BENCH_MONGO_URI or
// UPGRADED_TEST_MONGO_URI); bench/README-scheduler.md says how to start one.
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cl_event.h"
#include "protocol/protocol.h"
#include "rules/rules.h"
#include "rules/rules_internal.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "store/store.h"
#include "str_util.h"
#include "test_mongo.h"

using clock_type = std::chrono::steady_clock;

static const uint32_t FIRST_QUEUED = 1000000;
static const uint32_t FIRST_RUNNING = 5000000;
static const uint32_t FLAG = VERSION_AGENT | VERSION_VIRUS | VERSION_PATCH;

static double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Resident set size of this process in KiB (VmRSS), 0 when unreadable.
static long rss_kib(void)
{
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kib = 0;
    while (fgets(line, sizeof(line), f))
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    fclose(f);
    return kib;
}

static void fill_catalogue(void)
{
    version_info_t& v = g_agent_version;
    memset(&v, 0, sizeof(v));
    str_strlcpy(v.agent_linux64, "3.6.1", sizeof(v.agent_linux64));
    str_strlcpy(v.virus, "20261201", sizeof(v.virus));
    str_strlcpy(v.patch, "20261201", sizeof(v.patch));
    str_strlcpy(v.ioa_engine, "100", sizeof(v.ioa_engine));
    str_strlcpy(v.ioc_engine, "1.0", sizeof(v.ioc_engine));
    str_strlcpy(v.app_version, "10", sizeof(v.app_version));
}

// Documents of the running agents: Linux, behind on the program and the virus database (so the
// expired pass writes FAILED and error texts for them), current on the patch database.
static bool insert_running_docs(mongoc_client_t* client, const std::string& db, uint32_t running)
{
    mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), "agent_info");
    bson_t** docs = new bson_t*[running ? running : 1];
    for (uint32_t i = 0; i < running; i++) {
        std::string id = std::to_string(FIRST_RUNNING + i);
        docs[i] = BCON_NEW("agent_id", BCON_UTF8(id.c_str()), "deleted", BCON_INT32(0), "host_plat",
                           BCON_INT32(PLAT_AGENT_LINUX64), "host_type", BCON_INT32(1), "agent_version", "3.6.0",
                           "virus_db_version", "20261200", "patch_db_version", "20261201", "ioa_db_version", "100",
                           "ioc_db_version", "1.0", "app_db_version", "10", "zone_id", "zone-1");
    }
    bson_error_t err;
    bool ok = running == 0 ||
              mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs), running, nullptr, nullptr, &err);
    if (!ok) fprintf(stderr, "insert failed: %s\n", err.message);
    for (uint32_t i = 0; i < running; i++) bson_destroy(docs[i]);
    delete[] docs;
    mongoc_collection_destroy(coll);
    return ok;
}

static void run_agents(uint32_t running)
{
    for (uint32_t i = 0; i < running; i++) {
        increase_update_count(FIRST_RUNNING + i, FLAG);
        insert_running_map(FIRST_RUNNING + i, FLAG);
    }
}

// Mean microseconds of `k` calls of `pass`.
template <typename F>
static double us_per_pass(F pass, int k)
{
    auto t0 = clock_type::now();
    for (int i = 0; i < k; i++) pass();
    return seconds_since(t0) * 1e6 / k;
}

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
    uint32_t queued = 100000, running = 35;
    int repeat = 1000;
    std::string uri;
    if (const char* e = getenv("UPGRADED_BENCH_MONGO_URI")) uri = e;
    else if (const char* t = getenv("UPGRADED_TEST_MONGO_URI")) uri = t;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--uri")) uri = argv[i + 1];
        else if (!strcmp(argv[i], "--queued")) queued = static_cast<uint32_t>(atol(argv[i + 1]));
        else if (!strcmp(argv[i], "--running")) running = static_cast<uint32_t>(atol(argv[i + 1]));
        else if (!strcmp(argv[i], "--repeat")) repeat = std::max(1, atoi(argv[i + 1]));
    }
    if (uri.empty() || running > 1000) {
        fprintf(stderr,
                "usage: bench_scheduler --uri URI [--queued N] [--running R (at most 1000)] [--repeat K]\n"
                "  (or UPGRADED_BENCH_MONGO_URI / UPGRADED_TEST_MONGO_URI; see bench/README-scheduler.md)\n");
        return 2;
    }

    timer_init();
    const std::string db = "bench_sched_" + std::to_string(getpid());
    mongoc_init();
    mongoc_client_t* client = mongoc_client_new(uri.c_str());
    if (!client || !insert_running_docs(client, db, running)) return 1;
    if (store_test_open(uri, db) != 0) {
        fprintf(stderr, "store did not open on %s\n", db.c_str());
        return 1;
    }
    static const sched_hooks_t hooks = {notify_agent_update, nullptr};
    sched_set_hooks(&hooks);
    init_col_list();
    fill_catalogue();
    // No limit of the administrator's own: the service's cap of 35 at once is the one that holds.
    s_conn_limits = 0;

    // ---- memory ----
    const long before = rss_kib();
    auto t0 = clock_type::now();
    for (uint32_t i = 0; i < queued; i++) insert_waiting_map(FIRST_QUEUED + i, FLAG);
    const double fill_s = seconds_since(t0);
    run_agents(running);
    db_set_upgrade_state_flush();
    const long after = rss_kib();
    const double grown_mib = (after - before) / 1024.0;
    printf(
        "memory: %zu queued, %zu running, %zu with counters; resident %.1f -> %.1f MiB, grown %.1f MiB "
        "(%.0f bytes per agent; limit 100 MiB)\n",
        s_waiting_map.size(), s_running_map.size(), s_update_map.size(), before / 1024.0, after / 1024.0, grown_mib,
        (after - before) * 1024.0 / (queued + running));
    printf("  queueing through insert_waiting_map, states written by the batch writer: %.1f s, %.1f us per agent\n",
           fill_s, fill_s * 1e6 / std::max<uint32_t>(queued, 1));

    // ---- dispatch pass ----
    const size_t waiting_before = s_waiting_list.size();
    const double dispatch_us = us_per_pass(transfer_w2r, repeat);
    printf("dispatch pass, %zu queued and %zu running (limit reached): %.3f us per pass over %d passes%s\n",
           waiting_before, s_running_map.size(), dispatch_us, repeat,
           s_waiting_list.size() == waiting_before ? "" : " (the queue changed: not at the limit)");

    // ---- timeout pass ----
    const double idle_us = us_per_pass(agent_update_timeout, repeat);
    printf("timeout pass, %zu running, none expired: %.3f us per pass over %d passes\n", s_running_map.size(), idle_us,
           repeat);
    const int expired_rounds = 5;
    double expired_s = 0;
    size_t settled = 0;
    for (int r = 0; r < expired_rounds; r++) {
        if (s_running_map.empty()) run_agents(running);
        db_set_upgrade_state_flush();  // the ING of the refill is not part of the pass
        cl_clock_shift_loop(3601 * 1000LL);
        const size_t n = s_running_map.size();
        t0 = clock_type::now();
        agent_update_timeout();
        expired_s += seconds_since(t0);
        settled += n - s_running_map.size();
    }
    printf(
        "timeout pass, %u running, all expired: %.0f us per pass (%.0f us per settled agent, %zu settled in "
        "%d passes)\n",
        running, expired_s * 1e6 / expired_rounds, settled ? expired_s * 1e6 / settled : 0.0, settled, expired_rounds);

    // The containers are left to the process exit: clearing them would write NULL for every queued
    // agent, which is not what is measured here.
    store_test_close();
    test_mongo_drop_db(db, client);
    mongoc_client_destroy(client);
    timer_uninit();
    return grown_mib < 100.0 ? 0 : 3;
}
