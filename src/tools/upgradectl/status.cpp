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
#include <cmath>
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
#include "ctl.h"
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
    int64_t queued = 0;   // agents with a component WAITING
    int64_t running = 0;  // agents with a component ING
};

// The options of one status command.
struct status_options {
    ctl_db_target target;
    unsigned long interval = 0;  // seconds between refreshes; 0 without --watch
    bool watch = false, as_json = false;
};

// The forecast of the rollout's end: the rate the configured limits allow, and in a watch the
// rate seen since the first refresh.
struct forecast_t {
    ctl_limits limits;
    double allowed_per_min = 0;
    long long eta_s = -1;  // -1: nothing will drain the queue
    bool observed = false;
    double observed_per_min = 0;
    long long observed_eta_s = -1;
};

// The refresh of a watch with the longest queue so far: where the observed rate is measured from.
struct watch_base_t {
    bool set = false;
    int64_t queued = 0;
    double at = 0;  // monotonic seconds
};

volatile sig_atomic_t s_stop = 0;

void on_signal(int)
{
    s_stop = 1;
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

// {$match: {deleted: 0}}, {$group: {_id: {<the seven state fields>}, n: {$sum: 1}}}
void group_pipeline(bson_t* pipeline)
{
    bson_t stages, match, m, group, g, id, count;
    BSON_APPEND_ARRAY_BEGIN(pipeline, "pipeline", &stages);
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
    bson_append_array_end(pipeline, &stages);
}

// One group of the result: its agents added to the column of each component's state.
void add_group(const bson_t* doc, tally_t& t)
{
    bson_iter_t it, ids;
    if (!bson_iter_init_find(&it, doc, "n") || !BSON_ITER_HOLDS_NUMBER(&it)) return;
    int64_t n = bson_iter_as_int64(&it);
    t.agents += n;
    bool have_id = bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_DOCUMENT(&it);
    bool waiting = false, ing = false;
    for (int k = 0; k < NCOMP; k++) {
        int col = C_MISSING;  // a field the document lacks is left out of the group key
        if (have_id && bson_iter_recurse(&it, &ids) && bson_iter_find(&ids, COMPONENTS[k].field))
            col = column_of(&ids);
        t.n[k][col] += n;
        waiting = waiting || col == C_WAITING;
        ing = ing || col == C_ING;
    }
    if (waiting) t.queued += n;
    if (ing) t.running += n;
}

// One aggregation: live agents grouped by their seven states.
bool query(mongoc_collection_t* coll, tally_t& t, bson_error_t* err)
{
    bson_t pipeline = BSON_INITIALIZER;
    group_pipeline(&pipeline);
    t = tally_t{};
    mongoc_cursor_t* cur = mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, &pipeline, nullptr, nullptr);
    const bson_t* doc;
    while (mongoc_cursor_next(cur, &doc)) add_group(doc, t);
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

double mono_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The allowed rate: a pass releases up to `per_pass` agents while fewer than `concurrency` run,
// one pass every `interval_s`. The time to an empty queue assumes every upgrade succeeds within a
// pass, so the running set never holds a pass back; slower upgrades bring the rate down towards
// concurrency / their duration. In a watch, the observed rate is how fast the queue has shrunk
// since it was longest.
forecast_t forecast(const tally_t& t, const ctl_limits& limits, watch_base_t& base, bool watch)
{
    forecast_t f;
    f.limits = limits;
    const uint32_t per_pass = std::min(limits.per_pass, limits.concurrency);
    if (limits.auto_update && per_pass) {
        f.allowed_per_min = 60.0 * per_pass / limits.interval_s;
        f.eta_s = (long long)((t.queued + per_pass - 1) / per_pass) * limits.interval_s;
    }
    if (!watch) return f;
    // Measured from the longest the queue has been: while it still grows, nothing drains it yet.
    double now = mono_s();
    f.observed = true;
    if (!base.set || t.queued >= base.queued) {
        base = watch_base_t{true, t.queued, now};
        f.observed_eta_s = t.queued == 0 ? 0 : -1;
        return f;
    }
    double minutes = (now - base.at) / 60.0;
    f.observed_per_min = minutes > 0 ? double(base.queued - t.queued) / minutes : 0;
    if (t.queued == 0) f.observed_eta_s = 0;
    else if (f.observed_per_min > 0) f.observed_eta_s = (long long)std::ceil(t.queued / f.observed_per_min * 60.0);
    return f;
}

// "4 min 10 s", "35 s", "-" for never.
std::string duration_text(long long s)
{
    if (s < 0) return "-";
    char buf[48];
    if (s >= 3600) snprintf(buf, sizeof(buf), "%lld h %lld min", s / 3600, (s % 3600) / 60);
    else if (s >= 60) snprintf(buf, sizeof(buf), "%lld min %lld s", s / 60, s % 60);
    else snprintf(buf, sizeof(buf), "%lld s", s);
    return buf;
}

void print_forecast(const tally_t& t, const forecast_t& f)
{
    const ctl_limits& l = f.limits;
    printf("forecast: %lld agents queued, %lld running; limits allow %u per pass every %u s, %u at once "
           "(%s, P2P %s%s) = %.0f/min; queue empty in %s if every upgrade succeeds",
           (long long)t.queued, (long long)t.running, l.per_pass, l.interval_s, l.concurrency,
           l.conf_read ? "agent_upgrade.conf" : "no agent_upgrade.conf: service start values", l.p2p ? "on" : "off",
           l.auto_update ? "" : ", auto update off", f.allowed_per_min, duration_text(f.eta_s).c_str());
    if (f.observed)
        printf("; observed %.1f/min, empty in %s", f.observed_per_min, duration_text(f.observed_eta_s).c_str());
    printf("\n");
}

json_t* forecast_json(const tally_t& t, const forecast_t& f)
{
    const ctl_limits& l = f.limits;
    json_t* o = json_pack("{s:I,s:I,s:i,s:i,s:i,s:b,s:b,s:s,s:f,s:I}", "queued", json_int_t(t.queued), "running",
                          json_int_t(t.running), "per_pass", int(l.per_pass), "interval_s", int(l.interval_s),
                          "concurrency", int(l.concurrency), "p2p", l.p2p, "auto_update", l.auto_update,
                          "limits_from", l.conf_read ? "agent_upgrade.conf" : "defaults", "allowed_per_min",
                          f.allowed_per_min, "eta_s", json_int_t(f.eta_s));
    if (f.observed) {
        json_object_set_new(o, "observed_per_min", json_real(f.observed_per_min));
        json_object_set_new(o, "observed_eta_s", json_integer(f.observed_eta_s));
    }
    return o;
}

void print_json(const tally_t& t, const forecast_t& f, const ctl_db_target& target)
{
    json_t* comps = json_object();
    for (int k = 0; k < NCOMP; k++) {
        json_t* row = json_object();
        for (int c = 0; c < NCOL; c++) json_object_set_new(row, COLUMNS[c], json_integer(t.n[k][c]));
        json_object_set_new(comps, COMPONENTS[k].key, row);
    }
    json_t* o = json_pack("{s:s,s:s,s:s,s:I,s:o,s:o}", "time", now_text().c_str(), "database", target.db.c_str(),
                          "collection", target.coll.c_str(), "agents", json_int_t(t.agents), "components", comps,
                          "forecast", forecast_json(t, f));
    char* s = json_dumps(o, JSON_COMPACT | JSON_SORT_KEYS);
    if (s) printf("%s\n", s);
    free(s);
    json_decref(o);
}

void print_table(const tally_t& t, const forecast_t& f, const ctl_db_target& target)
{
    printf("upgrade states of %lld agents in %s.%s at %s\n", (long long)t.agents, target.db.c_str(),
           target.coll.c_str(), now_text().c_str());
    printf("%-10s", "component");
    for (int c = 0; c < NCOL; c++) printf(" %9s", COLUMNS[c]);
    printf("\n");
    for (int k = 0; k < NCOMP; k++) {
        printf("%-10s", COMPONENTS[k].label);
        for (int c = 0; c < NCOL; c++) printf(" %9lld", (long long)t.n[k][c]);
        printf("\n");
    }
    print_forecast(t, f);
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
            "  Counts the live agents (\"deleted\" 0) per component and upgrade state, and forecasts\n"
            "  when the queue is empty under the configured limits.\n"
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

// -1 to go on, else the exit code (help, a usage error).
int parse_options(int argc, char** argv, status_options& o)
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
    int c;
    optind = 1;
    while ((c = getopt_long(argc, argv, "+", opts, nullptr)) != -1) {
        switch (c) {
        case 'u': o.target.uri = optarg; break;
        case 'd': o.target.db = optarg; break;
        case 'c': o.target.coll = optarg; break;
        case 'C': o.target.config = optarg; break;
        case 'w': {
            o.watch = true;
            // "--watch 5" as well as "--watch=5": a number right after it is its period.
            const char* v = optarg;
            if (!v && optind < argc && is_number(argv[optind])) v = argv[optind++];
            if (v && (!parse_uint(v, 3600, &o.interval) || o.interval == 0)) {
                fprintf(stderr, "upgradectl: --watch takes 1 to 3600 seconds\n");
                return EXIT_USAGE;
            }
            break;
        }
        case 'j': o.as_json = true; break;
        case 'h': usage(stdout); return EXIT_OK;
        default: usage(stderr); return EXIT_USAGE;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "upgradectl: unexpected argument '%s'\n", argv[optind]);
        usage(stderr);
        return EXIT_USAGE;
    }
    if (o.watch && !o.interval) o.interval = 2;
    return -1;
}

void install_signals(void)
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// One refresh: the query and its output. False when the query failed (reported on stderr).
bool refresh(mongoc_collection_t* coll, const status_options& o, const ctl_limits& limits, watch_base_t& base)
{
    bson_error_t err;
    tally_t t;
    if (!query(coll, t, &err)) {
        fprintf(stderr, "upgradectl: status query failed: %s\n", err.message);
        return false;
    }
    bool tty = isatty(STDOUT_FILENO) && !o.as_json;
    forecast_t f = forecast(t, limits, base, o.watch);
    if (o.watch && tty) printf("\033[H\033[2J");
    if (o.as_json) print_json(t, f, o.target);
    else {
        print_table(t, f, o.target);
        print_brake();
    }
    if (o.watch && tty) printf("refreshing every %lu s, Ctrl-C to stop\n", o.interval);
    else if (o.watch && !o.as_json) printf("\n");
    fflush(stdout);
    return true;
}

// Until `interval` seconds have passed since `started` (monotonic), in short steps so that
// Ctrl-C ends the watch at once.
void sleep_until_next(double started, unsigned long interval)
{
    while (!s_stop && mono_s() - started < double(interval)) usleep(100000);
}

}  // namespace

int upgradectl_status(int argc, char** argv)
{
    status_options o;
    int rc = parse_options(argc, argv, o);
    if (rc >= 0) return rc;
    if (!ctl_db_resolve(o.target)) return EXIT_BUS;
    const ctl_limits limits = ctl_read_limits(ctl_config_dir(o.target));
    mongoc_client_t* client = ctl_db_open(o.target, "upgradectl-status");
    if (!client) return EXIT_USAGE;
    mongoc_collection_t* coll = mongoc_client_get_collection(client, o.target.db.c_str(), o.target.coll.c_str());
    install_signals();

    rc = EXIT_OK;
    watch_base_t base;
    while (!s_stop) {
        // Refreshes start every `interval` seconds; a query slower than that is followed at once.
        double started = mono_s();
        if (!refresh(coll, o, limits, base) && !o.watch) {
            rc = EXIT_BUS;
            break;
        }
        if (!o.watch) break;
        sleep_until_next(started, o.interval);
    }
    mongoc_collection_destroy(coll);
    ctl_db_close(client);
    return rc;
}
