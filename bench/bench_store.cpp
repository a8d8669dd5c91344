// Store benchmark: the database operations the service makes per agent and per pass, at several
// collection sizes, each through the bare driver and through the store's own function:
//   find by agent_id     median of single look-ups (driver find, limit 1 / db_get_agent_info)
//   update by agent_id   median of single updates (driver update_one / db_set_agent_info)
//   bulk of 500          one unordered bulk of 500 updates by agent_id / 500 changes through the
//                        state batch writer, flushed
//   full cursor          every live document with the bulk reader's filter and projection /
//                        get_all_agent (which counts the collection first; that round trip is
//                        shown on its own below the row)
// and the peak memory of the process.
//
//   bench_store [--sizes 1000,10000,100000] [--repeat K] [--no-index] [--uri URI [--pg-url URL]]
//
// Without --uri (or UPGRADED_BENCH_MONGO_URI) a private FerretDB over PostgreSQL is started (with
// durable settings, as a server would run it). On FerretDB every look-up by a field needs the GIN
// index scripts/pg_index.sh creates; the bench creates it after filling unless --no-index (to see
// the difference) or when it has no PostgreSQL URL (--uri pointing at a MongoDB: give that
// collection an ordinary index on agent_id yourself).
#include <mongoc/mongoc.h>
#include <sys/resource.h>
#include <unistd.h>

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

const uint32_t FIRST_ID = 1000000;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median_ms(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2] * 1000.0;
}

bool fill(mongoc_client_t* client, const std::string& db, uint32_t n)
{
    return test_fill_agents(client, db, n, [](uint32_t i) {
        std::string id = std::to_string(FIRST_ID + i);
        return BCON_NEW("agent_id", BCON_UTF8(id.c_str()), "deleted", BCON_INT32(0), "zone_id", "OU-1", "agent_version",
                        "3.0.2.100", "virus_db_version", "2024.01.01", "patch_db_version", "1.2.3", "ioa_db_version",
                        "4.5", "ioc_db_version", "6.7", "brand_db_version", "1.0", "app_db_version", "8.9",
                        "sys_version", "Windows 10 Pro 22H2", "host_plat", BCON_INT32(2), "host_type", BCON_INT32(0),
                        "sys_machine", "x86_64", "agent_upgrade_state", BCON_INT32(1), "virus_upgrade_state",
                        BCON_INT32(1));
    });
}

// Agent ids spread over the whole collection, the same for every size's measurements.
std::vector<uint32_t> sample_ids(uint32_t n, int k)
{
    std::vector<uint32_t> ids;
    uint32_t step = n / static_cast<uint32_t>(k) ? n / static_cast<uint32_t>(k) : 1;
    for (int i = 0; i < k; i++) ids.push_back(FIRST_ID + (static_cast<uint32_t>(i) * step + 7) % n);
    return ids;
}

// Median in milliseconds of `op(id)` over the ids, each timed on its own.
template <class Op>
double median_ms_of(const std::vector<uint32_t>& ids, Op op)
{
    std::vector<double> t;
    for (uint32_t id : ids) {
        auto t0 = std::chrono::steady_clock::now();
        op(id);
        t.push_back(seconds_since(t0));
    }
    return median_ms(t);
}

double driver_find(mongoc_collection_t* coll, const std::vector<uint32_t>& ids)
{
    bson_t* opts = BCON_NEW("limit", BCON_INT64(1));
    double ms = median_ms_of(ids, [&](uint32_t id) {
        std::string s = std::to_string(id);
        bson_t* q = BCON_NEW("agent_id", BCON_UTF8(s.c_str()));
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, q, opts, nullptr);
        const bson_t* doc;
        int got = 0;
        while (mongoc_cursor_next(cur, &doc)) got++;
        if (got != 1) fprintf(stderr, "find %u: %d documents\n", id, got);
        mongoc_cursor_destroy(cur);
        bson_destroy(q);
    });
    bson_destroy(opts);
    return ms;
}

double driver_update(mongoc_collection_t* coll, const std::vector<uint32_t>& ids)
{
    return median_ms_of(ids, [&](uint32_t id) {
        std::string s = std::to_string(id);
        bson_t* q = BCON_NEW("agent_id", BCON_UTF8(s.c_str()));
        bson_t* u = BCON_NEW("$set", "{", "patch_db_version", "1.2.4", "}");
        bson_error_t err;
        if (!mongoc_collection_update_one(coll, q, u, nullptr, nullptr, &err))
            fprintf(stderr, "update: %s\n", err.message);
        bson_destroy(q);
        bson_destroy(u);
    });
}

double store_find(const std::vector<uint32_t>& ids)
{
    return median_ms_of(ids, [](uint32_t id) {
        agent_info_t a;
        memset(&a, 0, sizeof(a));
        if (db_get_agent_info(id, &a) != 0) fprintf(stderr, "db_get_agent_info %u failed\n", id);
    });
}

double store_update(const std::vector<uint32_t>& ids)
{
    agent_info_t a;
    memset(&a, 0, sizeof(a));
    strcpy(a.agent_version, "3.0.2.101");
    strcpy(a.virus_version, "2024.01.02");
    strcpy(a.patch_version, "1.2.4");
    strcpy(a.ioa_version, "4.6");
    strcpy(a.ioc_version, "6.8");
    strcpy(a.app_version, "9.0");
    return median_ms_of(ids, [&](uint32_t id) {
        if (db_set_agent_info(id, &a) != 0) fprintf(stderr, "db_set_agent_info %u failed\n", id);
    });
}

double driver_bulk(mongoc_collection_t* coll, uint32_t n, uint32_t m, int state)
{
    bson_t* opts = BCON_NEW("ordered", BCON_BOOL(false));
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(coll, opts);
    bson_error_t err;
    for (uint32_t i = 0; i < m; i++) {
        std::string id = std::to_string(FIRST_ID + (i * 7919u) % n);
        bson_t* q = BCON_NEW("agent_id", BCON_UTF8(id.c_str()));
        bson_t* u = BCON_NEW("$set", "{", "agent_upgrade_state", BCON_INT32(state), "}");
        mongoc_bulk_operation_update_many_with_opts(bulk, q, u, nullptr, &err);
        bson_destroy(q);
        bson_destroy(u);
    }
    bson_t reply;
    auto t0 = std::chrono::steady_clock::now();
    if (!mongoc_bulk_operation_execute(bulk, &reply, &err)) fprintf(stderr, "bulk: %s\n", err.message);
    double s = seconds_since(t0);
    bson_destroy(&reply);
    mongoc_bulk_operation_destroy(bulk);
    bson_destroy(opts);
    return s;
}

double writer_bulk(uint32_t n, uint32_t m, int state)
{
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < m; i++) db_set_upgrade_state_4_virus_upgrade_state(FIRST_ID + (i * 7919u) % n, state);
    db_set_upgrade_state_flush();
    return seconds_since(t0);
}

// The same filter and projection as the store's bulk reader, without filling records.
double driver_cursor(mongoc_collection_t* coll, long* count)
{
    const char* fields[DB_AGENT_FIELDS_MAX];
    size_t nfields = db_agent_fields(false, fields, DB_AGENT_FIELDS_MAX);
    bson_t* filter = BCON_NEW("deleted", "{", "$eq", BCON_INT32(0), "}");
    bson_t* opts = __build_query_opts(fields, static_cast<int>(nfields));
    auto t0 = std::chrono::steady_clock::now();
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
    const bson_t* doc;
    long n = 0;
    while (mongoc_cursor_next(cur, &doc)) n++;
    double s = seconds_since(t0);
    bson_error_t err;
    if (mongoc_cursor_error(cur, &err)) fprintf(stderr, "cursor: %s\n", err.message);
    mongoc_cursor_destroy(cur);
    bson_destroy(opts);
    bson_destroy(filter);
    *count = n;
    return s;
}

double store_cursor(int* count)
{
    auto t0 = std::chrono::steady_clock::now();
    multi_agent_t* multi = nullptr;
    if (get_all_agent(&multi) != 0) {
        fprintf(stderr, "get_all_agent failed\n");
        *count = -1;
        return 0;
    }
    double s = seconds_since(t0);
    *count = multi->count;
    free(multi);
    return s;
}

std::vector<uint32_t> parse_sizes(const char* text)
{
    std::vector<uint32_t> out;
    std::string s = text;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t comma = s.find(',', pos);
        if (comma == std::string::npos) comma = s.size();
        long v = atol(s.substr(pos, comma - pos).c_str());
        if (v > 0) out.push_back(static_cast<uint32_t>(v));
        pos = comma + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
    std::vector<uint32_t> sizes = {1000, 10000, 100000};
    int repeat = 200;
    bool index = true;
    std::string uri, pg_url;
    if (const char* e = getenv("UPGRADED_BENCH_MONGO_URI")) uri = e;
    for (int i = 1; i < argc; i++) {
        bool has_value = i + 1 < argc;
        if (!strcmp(argv[i], "--sizes") && has_value) sizes = parse_sizes(argv[++i]);
        else if (!strcmp(argv[i], "--repeat") && has_value) repeat = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--uri") && has_value) uri = argv[++i];
        else if (!strcmp(argv[i], "--pg-url") && has_value) pg_url = argv[++i];
        else if (!strcmp(argv[i], "--no-index")) index = false;
        else {
            fprintf(stderr,
                    "usage: bench_store [--sizes N,N..] [--repeat K] [--no-index] [--uri URI [--pg-url URL]]\n");
            return 2;
        }
    }
    FerretInstance fdb(false);
    if (!bench_database(fdb, uri, pg_url)) return 1;
    if (pg_url.empty()) index = false;
    timer_init();
    mongoc_client_t* client = mongoc_client_new(uri.c_str());
    printf("server %s, GIN index on agent_id: %s, medians of %d single operations\n", uri.c_str(), index ? "yes" : "no",
           repeat);
    printf("%9s | %-24s | %-24s | %-26s | %-28s\n", "documents", "find ms (driver / store)",
           "update ms (driver / store)", "bulk 500 s (driver / writer)", "full cursor s (driver / store)");

    for (uint32_t n : sizes) {
        std::string db = "bench_store_" + std::to_string(getpid()) + "_" + std::to_string(n);
        auto t0 = std::chrono::steady_clock::now();
        if (!fill(client, db, n)) return 1;
        double fill_s = seconds_since(t0);
        if (index && !test_pg_index(pg_url, db, {"agent_info", "agent_id"})) return 1;
        if (store_test_open(uri, db) != 0) {
            fprintf(stderr, "store did not open\n");
            return 1;
        }
        mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), "agent_info");
        std::vector<uint32_t> ids = sample_ids(n, repeat);
        double f_drv = driver_find(coll, ids);
        double f_st = store_find(ids);
        double u_drv = driver_update(coll, ids);
        double u_st = store_update(ids);
        uint32_t m = n < 500 ? n : 500;
        double b_drv = driver_bulk(coll, n, m, UPGRADE_STATE_ING);
        double b_wr = writer_bulk(n, m, UPGRADE_STATE_WAITING);
        long c_drv_n = 0;
        int c_st_n = 0;
        double c_drv = driver_cursor(coll, &c_drv_n);
        double c_st = store_cursor(&c_st_n);
        auto tc = std::chrono::steady_clock::now();
        int counted = get_agent_count();
        double count_s = seconds_since(tc);
        printf("%9u | %10.2f / %-11.2f | %10.2f / %-11.2f | %12.3f / %-11.3f | %13.2f / %-12.2f\n", n, f_drv, f_st,
               u_drv, u_st, b_drv, b_wr, c_drv, c_st);
        if (c_drv_n != n || c_st_n != static_cast<int>(n))
            fprintf(stderr, "  cursor counts %ld / %d, expected %u\n", c_drv_n, c_st_n, n);
        printf("%9s   (fixture: %u documents inserted in %.1f s; get_all_agent's count round trip, %d: %.2f s)\n", "",
               n, fill_s, counted, count_s);
        mongoc_collection_destroy(coll);
        store_test_close();
        test_mongo_drop_db(db, client);
    }
    mongoc_client_destroy(client);

    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("peak memory (max RSS): %.1f MiB\n", ru.ru_maxrss / 1024.0);
    timer_uninit();
    return 0;
}
