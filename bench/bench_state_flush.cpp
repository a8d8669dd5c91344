// The batch writer's flush at a stop: how long db_set_upgrade_state_flush takes with Q agents just
// queued (their WAITING stored, NULL pending: Q - 5 of them, FAILED for 5 running) and a bulk of
// 500 other agents' WAITING in flight, whose NULL is pending behind it. Beside it, on the same
// documents, the floors of one bulk of 500 on one client: 500 per-agent updates (the writer's
// form) and one update_many with {agent_id: {$in: [500 ids]}} (the same writes grouped).
//
//   bench_state_flush [--agents N] [--queued Q] [--rounds R] [--age K] [--fastupdate on|off]
//                     [--uri URI [--pg-url URL]]
//
// Without --uri (or UPGRADED_BENCH_MONGO_URI) a private FerretDB over PostgreSQL is started with
// durable settings; the agent collection gets the GIN index on agent_id (scripts/pg_index.sh).
// With the PostgreSQL URL known, each round shows the GIN index's pending list (pgstatginindex,
// when the pgstattuple extension can be created); --age K first rewrites every agent document K
// times in SQL, as a day of hellos would, leaving each rewrite in that list until it is cleaned
// up; --fastupdate sets the index's fastupdate parameter before the rounds.
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_docs.h"
#include "cl_event.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "test_mongo.h"

namespace {

const uint32_t FIRST_ID = 3000000;
const uint32_t IN_FLIGHT = 500;
const uint32_t RUNNING = 5;  // of the queued agents, running: FAILED at the stop
const std::string DB = "bench_state_flush";

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string id_of(uint32_t i)
{
    return std::to_string(FIRST_ID + i);
}

// One SQL command through psql on `pg` (found as scripts/stack.sh finds it); its output, trimmed.
std::string psql(const std::string& pg, const std::string& sql)
{
    if (pg.empty()) return "";
    std::string stack = (std::filesystem::path(__FILE__).parent_path().parent_path() / "scripts/stack.sh").string();
    const char* script =
        "s=$1 pg=$2 q=$3; set --; source \"$s\"; \"$(stack_pg_bin)/psql\" -X -q -At -v ON_ERROR_STOP=1 \"$pg\" -c \"$q\"";
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 2);
        execlp("bash", "bash", "-c", script, "bench_state_flush", stack.c_str(), pg.c_str(), sql.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The agent collection's table and its GIN index on agent_id, qualified ("" when unknown).
struct PgNames {
    std::string table, gin;
};

PgNames pg_names(const std::string& pg)
{
    PgNames n;
    std::string t = psql(pg, "SELECT _jsonb->>'table' FROM " + DB +
                                 "._ferretdb_database_metadata WHERE _jsonb->>'_id' = 'agent_info'");
    if (t.empty()) return n;
    n.table = DB + "." + t;
    n.gin = psql(pg, "SELECT indexrelid::regclass FROM pg_index WHERE indrelid = '" + n.table +
                         "'::regclass AND indexrelid::regclass::text LIKE '%_gin'");
    return n;
}

std::string pending_list(const std::string& pg, const PgNames& n)
{
    if (n.gin.empty()) return "n/a";
    std::string r = psql(pg, "SELECT pending_pages || ' pages, ' || pending_tuples || ' entries' FROM pgstatginindex('" +
                                 n.gin + "')");
    return r.empty() ? "n/a" : r;
}

// One raw bulk on `client`: per-agent updates of agents [from, from + n), or one update_many with
// $in over them. Seconds; -1 on failure.
double raw_bulk(mongoc_client_t* client, uint32_t from, uint32_t n, int value, bool grouped)
{
    mongoc_collection_t* c = mongoc_client_get_collection(client, DB.c_str(), "agent_info");
    bson_t* update = BCON_NEW("$set", "{", "agent_upgrade_state", BCON_INT32(value), "}");
    bson_error_t err;
    bool ok = true;
    double t0 = now_s();
    if (grouped) {
        bson_t filter, in, ids;
        bson_init(&filter);
        bson_append_document_begin(&filter, "agent_id", -1, &in);
        bson_append_array_begin(&in, "$in", -1, &ids);
        for (uint32_t i = 0; i < n; i++) {
            std::string key = std::to_string(i), id = id_of(from + i);
            bson_append_utf8(&ids, key.c_str(), -1, id.c_str(), -1);
        }
        bson_append_array_end(&in, &ids);
        bson_append_document_end(&filter, &in);
        ok = mongoc_collection_update_many(c, &filter, update, nullptr, nullptr, &err);
        bson_destroy(&filter);
    } else {
        mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(c, nullptr);
        bson_t* opts = BCON_NEW("ordered", BCON_BOOL(false));
        for (uint32_t i = 0; i < n && ok; i++) {
            bson_t* filter = BCON_NEW("agent_id", BCON_UTF8(id_of(from + i).c_str()));
            ok = mongoc_bulk_operation_update_many_with_opts(bulk, filter, update, nullptr, &err);
            bson_destroy(filter);
        }
        bson_destroy(opts);
        ok = ok && mongoc_bulk_operation_execute(bulk, nullptr, &err);
        mongoc_bulk_operation_destroy(bulk);
    }
    double t = now_s() - t0;
    if (!ok) fprintf(stderr, "raw bulk failed: %s\n", err.message);
    bson_destroy(update);
    mongoc_collection_destroy(c);
    return ok ? t : -1;
}

// Agents [0, queued) are the queued ones, [queued, queued + 500) those of the bulk in flight.
int expected(uint32_t i, uint32_t queued)
{
    return i < RUNNING && i < queued ? UPGRADE_STATE_FAILED : UPGRADE_STATE_NULL;
}

size_t right_documents(mongoc_client_t* client, uint32_t queued)
{
    mongoc_collection_t* c = mongoc_client_get_collection(client, DB.c_str(), "agent_info");
    bson_t filter = BSON_INITIALIZER;
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, &filter, nullptr, nullptr);
    const bson_t* doc;
    size_t right = 0;
    while (mongoc_cursor_next(cur, &doc)) {
        bson_iter_t it;
        if (!bson_iter_init_find(&it, doc, "agent_id")) continue;
        uint32_t i = static_cast<uint32_t>(std::stoul(bson_iter_utf8(&it, nullptr))) - FIRST_ID;
        if (i >= queued + IN_FLIGHT) continue;
        right += bson_iter_init_find(&it, doc, "agent_upgrade_state") && bson_iter_int32(&it) == expected(i, queued);
    }
    mongoc_cursor_destroy(cur);
    mongoc_collection_destroy(c);
    return right;
}

}  // namespace

int main(int argc, char** argv)
{
    uint32_t agents = 10000, queued = 2000;
    int rounds = 3, age = 0;
    std::string uri, pg_url, fastupdate;
    if (const char* e = getenv("UPGRADED_BENCH_MONGO_URI")) uri = e;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--agents")) agents = static_cast<uint32_t>(atoi(argv[i + 1]));
        if (!strcmp(argv[i], "--queued")) queued = static_cast<uint32_t>(atoi(argv[i + 1]));
        if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--age")) age = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--fastupdate")) fastupdate = argv[i + 1];
        if (!strcmp(argv[i], "--uri")) uri = argv[i + 1];
        if (!strcmp(argv[i], "--pg-url")) pg_url = argv[i + 1];
    }
    if (agents < queued + IN_FLIGHT) agents = queued + IN_FLIGHT;
    FerretInstance fdb(false);
    if (!bench_database(fdb, uri, pg_url)) return 1;
    timer_init();
    mongoc_client_t* client = mongoc_client_new(uri.c_str());
    test_mongo_drop_db(DB, client);
    test_fill_agents(client, DB, agents, [](uint32_t i) {
        return BCON_NEW("agent_id", BCON_UTF8(id_of(i).c_str()), "deleted", BCON_INT32(0), "agent_upgrade_state",
                        BCON_INT32(UPGRADE_STATE_NULL), "virus_upgrade_state", BCON_INT32(UPGRADE_STATE_ED));
    });
    PgNames pg;
    if (!pg_url.empty()) {
        if (!test_pg_index(pg_url, DB, {"agent_info", "agent_id"})) return 1;
        psql(pg_url, "CREATE EXTENSION IF NOT EXISTS pgstattuple");
        pg = pg_names(pg_url);
        if (!fastupdate.empty() && !pg.gin.empty())
            psql(pg_url, "ALTER INDEX " + pg.gin + " SET (fastupdate = " + fastupdate + ")");
        for (int k = 0; k < age && !pg.table.empty(); k++) psql(pg_url, "UPDATE " + pg.table + " SET _jsonb = _jsonb");
    }
    if (store_test_open(uri, DB) != 0) {
        fprintf(stderr, "the store did not open on %s\n", uri.c_str());
        return 1;
    }
    printf("agents %u: %u queued (%u of them running) and a bulk of %u in flight; GIN fastupdate %s\n", agents,
           queued, RUNNING, IN_FLIGHT,
           pg.gin.empty() ? "n/a" : psql(pg_url, "SELECT coalesce(array_to_string(reloptions, ','), 'default') FROM pg_class WHERE oid = '" + pg.gin + "'::regclass").c_str());
    // Each changes every document it matches (FerretDB skips a write that changes nothing).
    double per_agent = raw_bulk(client, 0, IN_FLIGHT, UPGRADE_STATE_ING, false);
    double grouped = raw_bulk(client, 0, IN_FLIGHT, UPGRADE_STATE_WAITING, true);
    double again = raw_bulk(client, 0, IN_FLIGHT, UPGRADE_STATE_NULL, false);
    printf("one bulk of 500 on one client (s): per-agent %.3f, grouped ($in) %.3f, per-agent again %.3f\n",
           per_agent, grouped, again);

    for (int r = 0; r < rounds; r++) {
        // Earlier bulks stored the queued agents' WAITING.
        for (uint32_t i = 0; i < queued; i++) db_set_upgrade_state_4_agent_upgrade_state(FIRST_ID + i, UPGRADE_STATE_WAITING);
        db_set_upgrade_state_flush();
        // One change written at once (it restarts the count and the spacing), so that the 500th
        // change below is the one that submits.
        db_set_upgrade_state_4_virus_upgrade_state(FIRST_ID + agents - 1, UPGRADE_STATE_ED);
        db_state_wait_for_test();
        std::string list = pg.gin.empty() ? "n/a" : pending_list(pg_url, pg);
        // The last 500 queued go out as one bulk (the 500th change submits it).
        for (uint32_t i = queued; i < queued + IN_FLIGHT; i++)
            db_set_upgrade_state_4_agent_upgrade_state(FIRST_ID + i, UPGRADE_STATE_WAITING);
        size_t in_flight = db_set_upgrade_state_stats().in_flight;
        // The stop: every queued agent NULL, the running ones FAILED.
        for (uint32_t i = 0; i < queued + IN_FLIGHT; i++)
            db_set_upgrade_state_4_agent_upgrade_state(FIRST_ID + i, expected(i, queued));
        double t0 = now_s();
        db_set_upgrade_state_flush();
        double t = now_s() - t0;
        size_t right = right_documents(client, queued);
        printf("round %d: flush %.3f s (in flight at the stop: %zu; pending list before: %s); %zu of %u documents right\n",
               r + 1, t, in_flight, list.c_str(), right, queued + IN_FLIGHT);
    }
    store_test_close();
    test_mongo_drop_db(DB, client);
    mongoc_client_destroy(client);
    timer_uninit();
    return 0;
}
