// Store benchmark: the bulk agent reader against a bare driver cursor with the same filter and
// projection, and state changes through the batch writer against one raw unordered bulk update
// of the same documents. Prints both ratios and the peak memory of the process.
//
//   bench_store [--agents N] [--changes M] [--uri URI]
//
// N agent documents (default 100000) are read; M state changes are written, on a collection
// holding exactly those M documents. Without --uri (or UPGRADED_BENCH_MONGO_URI) a private
// FerretDB (SQLite) is started. FerretDB pushes only "_id" filters down to its storage, so every
// per-agent update scans the whole collection there, on top of a fixed cost per statement (about
// 0.2 s per update on 1,000 documents, 0.6 s on 20,000); an index on "agent_id" (createIndexes) is
// accepted but not used for these updates, so it does not help. On the private FerretDB M defaults
// to min(N, 1000); with --uri it defaults to N (point it at a MongoDB whose agent collection has
// an "agent_id" index).
#include <mongoc/mongoc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cl_event.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "test_mongo.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool fill(mongoc_client_t* client, const std::string& db, uint32_t n) {
    mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), "agent_info");
    bson_error_t err;
    mongoc_collection_drop(coll, &err);
    const uint32_t chunk = 5000;
    bool ok = true;
    for (uint32_t from = 0; from < n && ok; from += chunk) {
        uint32_t k = (n - from < chunk) ? n - from : chunk;
        bson_t** docs = new bson_t*[k];
        for (uint32_t i = 0; i < k; i++) {
            std::string id = std::to_string(1000000 + from + i);
            docs[i] = BCON_NEW("agent_id", BCON_UTF8(id.c_str()), "deleted", BCON_INT32(0), "zone_id", "OU-1",
                               "agent_version", "3.0.2.100", "virus_db_version", "2024.01.01", "patch_db_version",
                               "1.2.3", "ioa_db_version", "4.5", "ioc_db_version", "6.7", "brand_db_version", "1.0",
                               "app_db_version", "8.9", "sys_version", "Windows 10 Pro 22H2", "host_plat",
                               BCON_INT32(2), "host_type", BCON_INT32(0), "sys_machine", "x86_64",
                               "agent_upgrade_state", BCON_INT32(1), "virus_upgrade_state", BCON_INT32(1));
        }
        ok = mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs), k, nullptr, nullptr, &err);
        if (!ok) fprintf(stderr, "insert failed: %s\n", err.message);
        for (uint32_t i = 0; i < k; i++) bson_destroy(docs[i]);
        delete[] docs;
    }
    mongoc_collection_destroy(coll);
    return ok;
}

// The same filter and projection as the store's bulk reader, without filling records.
long bare_cursor(mongoc_client_t* client, const std::string& db) {
    const char* fields[DB_AGENT_FIELDS_MAX];
    size_t nfields = db_agent_fields(false, fields, DB_AGENT_FIELDS_MAX);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), "agent_info");
    bson_t* filter = BCON_NEW("deleted", "{", "$eq", BCON_INT32(0), "}");
    bson_t* opts = __build_query_opts(fields, static_cast<int>(nfields));
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
    const bson_t* doc;
    long n = 0;
    while (mongoc_cursor_next(cur, &doc)) n++;
    bson_error_t err;
    if (mongoc_cursor_error(cur, &err)) fprintf(stderr, "bare cursor: %s\n", err.message);
    mongoc_cursor_destroy(cur);
    bson_destroy(opts);
    bson_destroy(filter);
    mongoc_collection_destroy(coll);
    return n;
}

bool raw_bulk(mongoc_client_t* client, const std::string& db, uint32_t m, int state) {
    mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), "agent_info");
    bson_t* opts = BCON_NEW("ordered", BCON_BOOL(false));
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(coll, opts);
    bson_error_t err;
    for (uint32_t i = 0; i < m; i++) {
        std::string id = std::to_string(1000000 + i);
        bson_t* q = BCON_NEW("agent_id", BCON_UTF8(id.c_str()));
        bson_t* u = BCON_NEW("$set", "{", "agent_upgrade_state", BCON_INT32(state), "}");
        mongoc_bulk_operation_update_many_with_opts(bulk, q, u, nullptr, &err);
        bson_destroy(q);
        bson_destroy(u);
    }
    bson_t reply;
    bool ok = mongoc_bulk_operation_execute(bulk, &reply, &err) != 0;
    if (!ok) fprintf(stderr, "raw bulk: %s\n", err.message);
    bson_destroy(&reply);
    mongoc_bulk_operation_destroy(bulk);
    bson_destroy(opts);
    mongoc_collection_destroy(coll);
    return ok;
}

void drop_db(mongoc_client_t* client, const std::string& db) {
    mongoc_database_t* d = mongoc_client_get_database(client, db.c_str());
    bson_error_t err;
    mongoc_database_drop(d, &err);
    mongoc_database_destroy(d);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
    uint32_t agents = 100000;
    long changes = -1;
    std::string uri;
    if (const char* e = getenv("UPGRADED_BENCH_MONGO_URI")) uri = e;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--agents")) agents = static_cast<uint32_t>(atol(argv[i + 1]));
        else if (!strcmp(argv[i], "--changes")) changes = atol(argv[i + 1]);
        else if (!strcmp(argv[i], "--uri")) uri = argv[i + 1];
    }
    FerretInstance fdb;
    bool private_server = uri.empty();
    uint32_t m = changes >= 0 ? static_cast<uint32_t>(changes)
                              : (private_server ? (agents < 1000 ? agents : 1000) : agents);
    if (private_server) {
        if (!fdb.start()) {
            fprintf(stderr, "cannot start FerretDB\n");
            return 1;
        }
        uri = fdb.uri();
    }
    timer_init();
    mongoc_client_t* client = mongoc_client_new(uri.c_str());
    std::string db_read = "bench_store_read_" + std::to_string(getpid());
    std::string db_write = "bench_store_write_" + std::to_string(getpid());

    // ---- bulk reader ----
    auto t0 = std::chrono::steady_clock::now();
    if (!fill(client, db_read, agents)) return 1;
    printf("fixture: %u agent documents inserted in %.2f s\n", agents, seconds_since(t0));
    if (store_test_open(uri, db_read) != 0) {
        fprintf(stderr, "store did not open\n");
        return 1;
    }
    bare_cursor(client, db_read);  // warm the server's caches for both sides
    double best_store = 1e9, best_bare = 1e9;
    int got = 0;
    long bare_n = 0;
    const int rounds = agents > 20000 ? 1 : 3;  // best of three on small sets
    for (int round = 0; round < rounds; round++) {
        t0 = std::chrono::steady_clock::now();
        multi_agent_t* multi = nullptr;
        if (get_all_agent(&multi) != 0) {
            fprintf(stderr, "get_all_agent failed\n");
            return 1;
        }
        double s = seconds_since(t0);
        got = multi->count;
        free(multi);
        if (s < best_store) best_store = s;
        t0 = std::chrono::steady_clock::now();
        bare_n = bare_cursor(client, db_read);
        s = seconds_since(t0);
        if (s < best_bare) best_bare = s;
    }
    printf("get_all_agent: %d records in %.3f s; bare cursor: %ld documents in %.3f s; ratio %.2f\n", got,
           best_store, bare_n, best_bare, best_store / best_bare);
    t0 = std::chrono::steady_clock::now();
    int counted = get_agent_count();
    printf("  of which its count round trip (get_agent_count = %d): %.3f s\n", counted, seconds_since(t0));
    store_test_close();
    drop_db(client, db_read);

    // ---- batch writer ----
    if (!fill(client, db_write, m)) return 1;
    if (store_test_open(uri, db_write) != 0) return 1;
    t0 = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < m; i++) db_set_upgrade_state_4_agent_upgrade_state(1000000 + i, UPGRADE_STATE_WAITING);
    db_set_upgrade_state_flush();
    double writer = seconds_since(t0);
    store_test_close();
    t0 = std::chrono::steady_clock::now();
    raw_bulk(client, db_write, m, UPGRADE_STATE_ING);
    double raw = seconds_since(t0);
    printf("batch writer: %u changes in %.3f s; one raw unordered bulk: %.3f s; ratio %.2f\n", m, writer, raw,
           writer / raw);

    drop_db(client, db_write);
    mongoc_client_destroy(client);

    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("peak memory (max RSS): %.1f MiB\n", ru.ru_maxrss / 1024.0);
    timer_uninit();
    return 0;
}
