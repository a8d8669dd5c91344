// The hello storm's database floor, and what the service's hello path really issues.
//
//   bench_hello_storm --uri URI --db DB --agents N [--first-id K] [--install DIR] [--check-only]
//
// With --install (an installation laid out by scripts/install_tree.sh, whose catalogue and brand
// file the seeded agents were made from), the hello handler of the service runs in this process,
// on the real store, for the first four agents (one per platform of seed's default mix), with the
// driver's command monitoring counting what it sends: one JSON line per agent ("path").
//
// Then, unless --check-only: the floor. For agents K .. K+N-1 in turn, the database operations of
// one hello issued directly with the driver, one at a time as the service issues them: the
// agent's document read with the store's filter and projection, its six version fields written
// back, the document read again. One JSON line ("floor") with the seconds and hellos per second.
// hello_storm.py runs this before and after the service's storm on the same documents.
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "cl_event.h"
#include "dirutils.h"
#include "rules/rules.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "str_util.h"
#include "test_mongo.h"

using clock_type = std::chrono::steady_clock;

static std::map<std::string, int> s_commands;

static void on_command(const mongoc_apm_command_started_t* ev)
{
    s_commands[mongoc_apm_command_started_get_command_name(ev)]++;
}

// The report the protocol makes of a hello carrying the versions the agent runs.
static resp_update_t hello_of(uint32_t agent, const agent_info_t& doc)
{
    resp_update_t r;
    memset(&r, 0, sizeof(r));
    r.agent = agent;
    r.status = UPGRADE_STATUS_HELLO;
    str_strlcpy(r.agent_version, doc.agent_version, sizeof(r.agent_version));
    str_strlcpy(r.virus_version, doc.virus_version, sizeof(r.virus_version));
    str_strlcpy(r.patch_version, doc.patch_version, sizeof(r.patch_version));
    str_strlcpy(r.ioa_version, doc.ioa_version, sizeof(r.ioa_version));
    str_strlcpy(r.ioc_version, doc.ioc_version, sizeof(r.ioc_version));
    str_strlcpy(r.brand_version, doc.brand_version, sizeof(r.brand_version));
    str_strlcpy(r.app_version, doc.app_version, sizeof(r.app_version));
    return r;
}

// The commands the hello handler sends for each of the first agents. 0, or -1 when the store did
// not open.
static int check_hello_path(const std::string& uri, const std::string& db, const std::string& install, uint32_t first,
                            uint32_t agents)
{
    dirutils_set_exe_dir((install + "/install/bin").c_str());
    dirutils_set_sysroot((install + "/root").c_str());
    if (store_test_open(uri, db) != 0) return -1;
    init_col_list();  // the settings at start: automatic update on, no gray release
    get_mgr_path();
    mongoc_apm_callbacks_t* cbs = mongoc_apm_callbacks_new();
    mongoc_apm_set_command_started_cb(cbs, on_command);
    mongoc_client_set_apm_callbacks(db_client(), cbs, nullptr);

    for (uint32_t agent = first; agent < first + 4 && agent < first + agents; agent++) {
        agent_info_t doc;
        memset(&doc, 0, sizeof(doc));
        // Unread, the hello carries the zeroed record: still a hello the service must handle.
        (void)db_get_agent_info(agent, &doc);
        resp_update_t hello = hello_of(agent, doc);
        s_commands.clear();
        agent_update_status(&hello);
        int find = s_commands["find"], update = s_commands["update"], other = 0;
        for (const auto& [name, n] : s_commands)
            if (name != "find" && name != "update") other += n;
        printf(
            "{\"path\": {\"agent\": %u, \"host_plat\": %d, \"find\": %d, \"update\": %d, \"other\": %d, "
            "\"pending_states\": %zu, \"queued\": %zu}}\n",
            agent, doc.host_plat, find, update, other, db_set_upgrade_state_pending(), s_waiting_map.size());
    }
    mongoc_client_set_apm_callbacks(db_client(), nullptr, nullptr);
    mongoc_apm_callbacks_destroy(cbs);
    store_test_close();
    dirutils_set_exe_dir(nullptr);
    dirutils_set_sysroot(nullptr);
    return 0;
}

// One read as the store's single-agent reader makes it; the document's version texts into `out`.
static bool read_agent(mongoc_collection_t* coll, const bson_t* filter, const bson_t* opts, std::string out[6])
{
    static const char* const keys[6] = {"agent_version",  "virus_db_version", "patch_db_version",
                                        "ioa_db_version", "ioc_db_version",   "app_db_version"};
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
    const bson_t* doc;
    bool found = false;
    while (mongoc_cursor_next(cur, &doc)) {
        found = true;
        bson_iter_t it;
        for (int k = 0; k < 6; k++)
            if (bson_iter_init_find(&it, doc, keys[k]) && BSON_ITER_HOLDS_UTF8(&it))
                out[k] = bson_iter_utf8(&it, nullptr);
    }
    bson_error_t err;
    if (mongoc_cursor_error(cur, &err)) {
        fprintf(stderr, "find: %s\n", err.message);
        found = false;
    }
    mongoc_cursor_destroy(cur);
    return found;
}

static int floor_run(const std::string& uri, const std::string& db, uint32_t first, uint32_t agents)
{
    mongoc_client_t* client = mongoc_client_new(uri.c_str());
    if (!client) return -1;
    mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), "agent_info");
    const char* fields[DB_AGENT_FIELDS_MAX];
    size_t nfields = db_agent_fields(true, fields, DB_AGENT_FIELDS_MAX);
    bson_t* opts = __build_query_opts(fields, static_cast<int>(nfields));

    uint32_t missing = 0;
    // Seconds in each of the three operations, over all agents.
    double in_find = 0, in_update = 0, in_find_again = 0;
    auto t0 = clock_type::now();
    for (uint32_t agent = first; agent < first + agents; agent++) {
        char id[16];
        str_snprintf(id, sizeof(id), "%u", agent);
        bson_t* filter = BCON_NEW("agent_id", BCON_UTF8(id));
        std::string v[6];
        auto a = clock_type::now();
        if (!read_agent(coll, filter, opts, v)) missing++;
        auto b = clock_type::now();
        bson_t* update =
            BCON_NEW("$set", "{", "agent_version", BCON_UTF8(v[0].c_str()), "virus_db_version", BCON_UTF8(v[1].c_str()),
                     "patch_db_version", BCON_UTF8(v[2].c_str()), "ioa_db_version", BCON_UTF8(v[3].c_str()),
                     "ioc_db_version", BCON_UTF8(v[4].c_str()), "app_db_version", BCON_UTF8(v[5].c_str()), "}");
        bson_error_t err;
        if (!mongoc_collection_update_one(coll, filter, update, nullptr, nullptr, &err))
            fprintf(stderr, "update: %s\n", err.message);
        auto c = clock_type::now();
        read_agent(coll, filter, opts, v);
        auto d = clock_type::now();
        in_find += std::chrono::duration<double>(b - a).count();
        in_update += std::chrono::duration<double>(c - b).count();
        in_find_again += std::chrono::duration<double>(d - c).count();
        bson_destroy(update);
        bson_destroy(filter);
    }
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    printf(
        "{\"floor\": {\"agents\": %u, \"seconds\": %.3f, \"per_second\": %.1f, \"missing\": %u, \"find_ms\": %.3f, "
        "\"update_ms\": %.3f, \"find_again_ms\": %.3f}}\n",
        agents, s, agents / s, missing, in_find * 1e3 / agents, in_update * 1e3 / agents, in_find_again * 1e3 / agents);
    bson_destroy(opts);
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(client);
    return 0;
}

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string uri, db, install;
    uint32_t agents = 0, first = 1;
    bool check_only = false;
    for (int i = 1; i < argc; i++) {
        const std::string opt = argv[i];
        if (opt == "--check-only") {
            check_only = true;
            continue;
        }
        if (i + 1 >= argc) break;
        const char* value = argv[++i];
        if (opt == "--uri") uri = value;
        else if (opt == "--db") db = value;
        else if (opt == "--install") install = value;
        else if (opt == "--agents") agents = static_cast<uint32_t>(atol(value));
        else if (opt == "--first-id") first = static_cast<uint32_t>(atol(value));
    }
    if (uri.empty() || db.empty() || agents == 0) {
        fprintf(stderr,
                "usage: bench_hello_storm --uri URI --db DB --agents N [--first-id K] [--install DIR] "
                "[--check-only]\n");
        return 2;
    }
    timer_init();
    mongoc_init();
    int rc = 0;
    if (!install.empty() && check_hello_path(uri, db, install, first, agents) != 0) {
        fprintf(stderr, "the store did not open on %s\n", db.c_str());
        rc = 1;
    }
    if (rc == 0 && !check_only && floor_run(uri, db, first, agents) != 0) rc = 1;
    timer_uninit();
    return rc;
}
