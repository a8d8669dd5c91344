// Batch writer benchmark: how long the event loop is held per bulk of 500 state changes. The loop
// is held by the 500 recorder calls (the 500th starts the submit) and by the turn that applies the
// bulk's acknowledgement; the time the bulk itself spends on the database is shown beside it.
//
//   bench_state_writer [--agents N] [--bulks K] [--uri URI [--pg-url URL]]
//
// Without --uri (or UPGRADED_BENCH_MONGO_URI) a private FerretDB over PostgreSQL is started with
// durable settings; the agent collection gets the GIN index on agent_id.
#include <mongoc/mongoc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent_docs.h"
#include "cl_event.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "test_mongo.h"

namespace {

const uint32_t FIRST_ID = 2000000;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of the calling thread: a loop turn that waits for the worker costs none.
double thread_cpu_s()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double pct(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))] * 1000.0;
}

}  // namespace

int main(int argc, char** argv)
{
    uint32_t agents = 10000;
    int bulks = 20;
    std::string uri, pg_url;
    if (const char* e = getenv("UPGRADED_BENCH_MONGO_URI")) uri = e;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--agents")) agents = static_cast<uint32_t>(atoi(argv[i + 1]));
        if (!strcmp(argv[i], "--bulks")) bulks = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--uri")) uri = argv[i + 1];
        if (!strcmp(argv[i], "--pg-url")) pg_url = argv[i + 1];
    }
    FerretInstance fdb(false);
    if (!bench_database(fdb, uri, pg_url)) return 1;
    timer_init();
    const std::string db = "bench_state_writer";
    mongoc_client_t* client = mongoc_client_new(uri.c_str());
    test_mongo_drop_db(db, client);
    test_fill_agents(client, db, agents, [](uint32_t i) {
        std::string id = std::to_string(FIRST_ID + i);
        return BCON_NEW("agent_id", BCON_UTF8(id.c_str()), "deleted", BCON_INT32(0));
    });
    if (!pg_url.empty()) test_pg_index(pg_url, db, {"agent_info", "agent_id"});
    if (store_test_open(uri, db) != 0) {
        fprintf(stderr, "the store did not open on %s\n", uri.c_str());
        return 1;
    }

    // The first change after a quiet spell is written at once: that one goes first, so in every
    // round below it is the 500th change that submits.
    db_set_upgrade_state_4_agent_upgrade_state(FIRST_ID, UPGRADE_STATE_NULL);
    db_set_upgrade_state_flush();
    std::vector<double> record_s, ack_s, bulk_s;
    for (int k = 0; k < bulks; k++) {
        const int state = k % 2 ? UPGRADE_STATE_WAITING : UPGRADE_STATE_ING;
        double t0 = now_s();
        for (uint32_t i = 0; i < 500; i++)
            db_set_upgrade_state_4_virus_upgrade_state(FIRST_ID + (k * 500 + i * 7919u) % agents, state);
        double t1 = now_s();
        record_s.push_back(t1 - t0);
        double cpu = 0;
        while (db_set_upgrade_state_stats().pending > 0) {
            double c0 = thread_cpu_s();
            cl_event_loop_once();
            cpu += thread_cpu_s() - c0;
        }
        ack_s.push_back(cpu);
        bulk_s.push_back(now_s() - t0);
    }
    printf("agents %u, %d bulks of 500 changes (p50 / max, ms)\n", agents, bulks);
    printf("  loop held by the 500 recorder calls:   %8.2f / %8.2f\n", pct(record_s, 0.5), pct(record_s, 1.0));
    printf("  loop held applying the acknowledgement: %7.2f / %8.2f\n", pct(ack_s, 0.5), pct(ack_s, 1.0));
    printf("  change of the 1st to acknowledged:      %7.2f / %8.2f\n", pct(bulk_s, 0.5), pct(bulk_s, 1.0));
    store_test_close();
    test_mongo_drop_db(db, client);
    mongoc_client_destroy(client);
    timer_uninit();
    return 0;
}
