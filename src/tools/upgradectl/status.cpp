// upgradectl status: a table per component of how many live agents are NULL, WAITING, ING, ED or
// FAILED, read from the database the installation is configured for. Each refresh is one
// aggregation on the server: agents grouped by the combination of their seven state fields, which
// the tool then adds up per component. That is one round trip, and the result holds one group per
// combination of states that occurs, not one line per agent (FerretDB, the development database,
// has no $cond for counting each state in a single group).
#include "status.h"

#include <getopt.h>
#include <jansson.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "business.h"
#include "dirutils.h"
#include "ini_file.h"
#include "protocol/protocol.h"
#include "tool_common.h"

namespace {

struct component_t {
    const char* key;    // JSON key
    const char* label;  // table row
    const char* field;  // state field of the agent document
};

const component_t COMPONENTS[] = {
    {"agent", "agent", "agent_upgrade_state"}, {"virus", "virus", "virus_upgrade_state"},
    {"patch", "patch", "patch_upgrade_state"}, {"ioa", "IOA", "ioa_upgrade_state"},
    {"ioc", "IOC", "ioc_upgrade_state"},       {"brand", "brand", "brand_upgrade_state"},
    {"app", "app rules", "app_upgrade_state"},
};
const int NCOMP = sizeof(COMPONENTS) / sizeof(COMPONENTS[0]);

// Columns in the order an operator reads a cycle: nothing pending, queued, told, done, failed.
enum { C_NULL, C_WAITING, C_ING, C_ED, C_FAILED, C_MISSING, C_OTHER, NCOL };
const char* const COLUMNS[NCOL] = {"NULL", "WAITING", "ING", "ED", "FAILED", "missing", "other"};

struct tally_t {
    int64_t agents = 0;
    int64_t n[NCOMP][NCOL] = {};
};

volatile sig_atomic_t s_stop = 0;

void on_signal(int)
{
    s_stop = 1;
}

void quiet_log(mongoc_log_level_t level, const char* domain, const char* message, void*)
{
    if (level <= MONGOC_LOG_LEVEL_ERROR) fprintf(stderr, "upgradectl: %s: %s\n", domain, message);
}

int column_of(const bson_iter_t* it)
{
    if (BSON_ITER_HOLDS_NULL(it) || BSON_ITER_HOLDS_UNDEFINED(it)) return C_MISSING;
    if (!BSON_ITER_HOLDS_NUMBER(it)) return C_OTHER;
    switch (bson_iter_as_int64(it)) {
    case 0: return C_NULL;
    case 1: return C_ED;
    case 2: return C_ING;
    case 3: return C_WAITING;
    case 4: return C_FAILED;
    default: return C_OTHER;
    }
}

// One aggregation: live agents grouped by their seven states.
bool query(mongoc_collection_t* coll, tally_t& t, bson_error_t* err)
{
    bson_t pipeline = BSON_INITIALIZER, stages, match, m, group, g, id, count;
    BSON_APPEND_ARRAY_BEGIN(&pipeline, "pipeline", &stages);
    BSON_APPEND_DOCUMENT_BEGIN(&stages, "0", &match);
    BSON_APPEND_DOCUMENT_BEGIN(&match, "$match", &m);
    BSON_APPEND_INT32(&m, "deleted", 0);
    bson_append_document_end(&match, &m);
    bson_append_document_end(&stages, &match);
    BSON_APPEND_DOCUMENT_BEGIN(&stages, "1", &group);
    BSON_APPEND_DOCUMENT_BEGIN(&group, "$group", &g);
    BSON_APPEND_DOCUMENT_BEGIN(&g, "_id", &id);
    for (const component_t& c : COMPONENTS) BSON_APPEND_UTF8(&id, c.field, (std::string("$") + c.field).c_str());
    bson_append_document_end(&g, &id);
    BSON_APPEND_DOCUMENT_BEGIN(&g, "n", &count);
    BSON_APPEND_INT32(&count, "$sum", 1);
    bson_append_document_end(&g, &count);
    bson_append_document_end(&group, &g);
    bson_append_document_end(&stages, &group);
    bson_append_array_end(&pipeline, &stages);

    t = tally_t{};
    mongoc_cursor_t* cur = mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, &pipeline, nullptr, nullptr);
    const bson_t* doc;
    while (mongoc_cursor_next(cur, &doc)) {
        bson_iter_t it, ids;
        if (!bson_iter_init_find(&it, doc, "n") || !BSON_ITER_HOLDS_NUMBER(&it)) continue;
        int64_t n = bson_iter_as_int64(&it);
        t.agents += n;
        bool have_id = bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_DOCUMENT(&it);
        for (int k = 0; k < NCOMP; k++) {
            int col = C_MISSING;  // a field the document lacks is left out of the group key
            if (have_id && bson_iter_recurse(&it, &ids) && bson_iter_find(&ids, COMPONENTS[k].field))
                col = column_of(&ids);
            t.n[k][col] += n;
        }
    }
    bool ok = !mongoc_cursor_error(cur, err);
    mongoc_cursor_destroy(cur);
    bson_destroy(&pipeline);
    return ok;
}

std::string now_text(void)
{
    char buf[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

void print_json(const tally_t& t, const std::string& db, const std::string& coll)
{
    json_t* comps = json_object();
    for (int k = 0; k < NCOMP; k++) {
        json_t* row = json_object();
        for (int c = 0; c < NCOL; c++) json_object_set_new(row, COLUMNS[c], json_integer(t.n[k][c]));
        json_object_set_new(comps, COMPONENTS[k].key, row);
    }
    json_t* o = json_pack("{s:s,s:s,s:s,s:I,s:o}", "time", now_text().c_str(), "database", db.c_str(), "collection",
                          coll.c_str(), "agents", json_int_t(t.agents), "components", comps);
    char* s = json_dumps(o, JSON_COMPACT | JSON_SORT_KEYS);
    if (s) printf("%s\n", s);
    free(s);
    json_decref(o);
}

void print_table(const tally_t& t, const std::string& db, const std::string& coll)
{
    printf("upgrade states of %lld agents in %s.%s at %s\n", (long long)t.agents, db.c_str(), coll.c_str(),
           now_text().c_str());
    printf("%-10s", "component");
    for (int c = 0; c < NCOL; c++) printf(" %9s", COLUMNS[c]);
    printf("\n");
    for (int k = 0; k < NCOMP; k++) {
        printf("%-10s", COMPONENTS[k].label);
        for (int c = 0; c < NCOL; c++) printf(" %9lld", (long long)t.n[k][c]);
        printf("\n");
    }
}

// The rollout brake as the service reports it (control command 21 with an empty body).
void print_brake(void)
{
    std::string text = "unknown (the service does not answer)";
    if (lum_ipc_st* ipc = tool_bus_connect("upgradectl", "ustb")) {
        lum_addr_st* to = lum_addr_create("mgr_um", LUM_LOC_MGR, 2);
        bus_reply st;
        if (lum_ipc_make_request(ipc, to, CTRL_CMD_RESUME, "", 0, on_bus_reply, &st, 1) == 0) wait_bus_reply(st);
        if (st.done && st.result == 0) text = st.body;
        lum_addr_destroy(to);
        lum_ipc_destroy(ipc);
        timer_uninit();
    }
    printf("rollout brake: %s\n", text.c_str());
}

void usage(FILE* out)
{
    fprintf(out,
            "usage: upgradectl status [--uri URI] [--db DB] [--collection NAME] [--config PATH]\n"
            "                         [--watch [SECONDS]] [--json]\n"
            "  Counts the live agents (\"deleted\" 0) per component and upgrade state.\n"
            "  --config PATH   the installation's database settings (default @/../config/mongodb.ini:\n"
            "                  [config] url, [db] name, [table] agent; without a url, the business\n"
            "                  store's default URI, as the service reads them)\n"
            "  --uri/--db/--collection   override those settings\n"
            "  --watch [S]     refresh every S seconds (default 2) until Ctrl-C\n"
            "  --json          one JSON object per refresh\n");
}

bool is_number(const char* s)
{
    if (!s || !*s) return false;
    for (; *s; s++)
        if (!isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

}  // namespace

int upgradectl_status(int argc, char** argv)
{
    static const struct option opts[] = {
        {"uri", required_argument, nullptr, 'u'},
        {"db", required_argument, nullptr, 'd'},
        {"collection", required_argument, nullptr, 'c'},
        {"config", required_argument, nullptr, 'C'},
        {"watch", optional_argument, nullptr, 'w'},
        {"json", no_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string uri, db, coll_name, config;
    unsigned long interval = 0;
    bool watch = false, as_json = false;
    int c;
    optind = 1;
    while ((c = getopt_long(argc, argv, "+", opts, nullptr)) != -1) {
        switch (c) {
        case 'u': uri = optarg; break;
        case 'd': db = optarg; break;
        case 'c': coll_name = optarg; break;
        case 'C': config = optarg; break;
        case 'w': {
            watch = true;
            // "--watch 5" as well as "--watch=5": a number right after it is its period.
            const char* v = optarg;
            if (!v && optind < argc && is_number(argv[optind])) v = argv[optind++];
            if (v && (!parse_uint(v, 3600, &interval) || interval == 0)) {
                fprintf(stderr, "upgradectl: --watch takes 1 to 3600 seconds\n");
                return EXIT_USAGE;
            }
            break;
        }
        case 'j': as_json = true; break;
        case 'h': usage(stdout); return EXIT_OK;
        default: usage(stderr); return EXIT_USAGE;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "upgradectl: unexpected argument '%s'\n", argv[optind]);
        usage(stderr);
        return EXIT_USAGE;
    }
    if (watch && !interval) interval = 2;

    // The installation's settings, read as the service reads them; options win.
    if (config.empty()) {
        char path[4096];
        if (dirutils_path_transform("@/../config/mongodb.ini", path, sizeof(path)) == 0) config = path;
    }
    ini_file* ini = config.empty() ? nullptr : ini_file_load(config.c_str());
    auto setting = [&](std::string& v, const char* section, const char* key, const char* def) {
        const char* s = ini ? ini_file_get(ini, section, key) : nullptr;
        if (v.empty()) v = s ? s : def;
    };
    setting(uri, "config", "url", "");
    setting(db, "db", "name", "tervane_edr");
    setting(coll_name, "table", "agent", "agent_info");
    if (ini) ini_file_free(ini);
    if (uri.empty()) {
        char buf[129] = {0};
        if (get_business_value("mongo", "default_mongodb_url", 0, 1, buf, 128) >= 0) uri = buf;
    }
    if (uri.empty()) {
        fprintf(stderr, "upgradectl: no database URI in %s nor in the business store; pass --uri\n",
                config.empty() ? "mongodb.ini" : config.c_str());
        return EXIT_BUS;
    }

    mongoc_log_set_handler(quiet_log, nullptr);
    mongoc_init();
    bson_error_t err;
    mongoc_uri_t* muri = mongoc_uri_new_with_error(uri.c_str(), &err);
    if (!muri) {
        // The driver's message names the part it could not parse, never the password.
        fprintf(stderr, "upgradectl: bad database URI: %s\n", err.message);
        mongoc_cleanup();
        return EXIT_USAGE;
    }
    // An operator's command should say soon that the database is not there.
    if (!mongoc_uri_has_option(muri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS))
        mongoc_uri_set_option_as_int32(muri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 5000);
    mongoc_client_t* client = mongoc_client_new_from_uri(muri);
    mongoc_uri_destroy(muri);
    mongoc_client_set_appname(client, "upgradectl-status");
    mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), coll_name.c_str());

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    bool tty = isatty(STDOUT_FILENO) && !as_json;

    int rc = EXIT_OK;
    while (!s_stop) {
        // Refreshes start every `interval` seconds; a query slower than that is followed at once.
        struct timespec started;
        clock_gettime(CLOCK_MONOTONIC, &started);
        tally_t t;
        if (!query(coll, t, &err)) {
            fprintf(stderr, "upgradectl: status query failed: %s\n", err.message);
            if (!watch) {
                rc = EXIT_BUS;
                break;
            }
        } else {
            if (watch && tty) printf("\033[H\033[2J");
            if (as_json) print_json(t, db, coll_name);
            else {
                print_table(t, db, coll_name);
                print_brake();
            }
            if (watch && tty) printf("refreshing every %lu s, Ctrl-C to stop\n", interval);
            else if (watch && !as_json) printf("\n");
            fflush(stdout);
        }
        if (!watch) break;
        // Sleep in short steps so that Ctrl-C ends the watch at once.
        for (;;) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long waited = (now.tv_sec - started.tv_sec) * 1000LL + (now.tv_nsec - started.tv_nsec) / 1000000;
            if (s_stop || waited >= (long long)interval * 1000) break;
            usleep(100000);
        }
    }
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(client);
    mongoc_cleanup();
    return rc;
}
