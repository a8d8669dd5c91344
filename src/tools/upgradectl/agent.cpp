// upgradectl agent ID: one agent as the upgrade service sees it. Per component: the version the
// agent runs (its document), the manager's (the installation's catalogue, the brand of its zone),
// the stored state and error text, and whether the scheduler holds it queued (its place in the
// dispatch order, since when) or running (since when, what it was told); and how often it was
// queued in the frequency window. The scheduler's part comes from the service (control command 22).
#include <getopt.h>
#include <jansson.h>
#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "ctl.h"
#include "protocol/protocol.h"
#include "str_util.h"
#include "tool_catalogue.h"
#include "tool_common.h"
#include "upgrade_types.h"

namespace {

// Gathers three views of one agent and prints them side by side, as a table or as JSON. The
// options are parsed first, then the database and catalogue paths are settled; the agent's
// document is read next, because its platform, CPU and zone select the manager's versions. The
// service is asked last, and its failure does not stop the output. The table of components ties
// the views together: its index addresses the version, error and state arrays, and its bit tests
// the scheduler's masks.
struct component_t {
    const char* key;    // JSON key
    const char* label;  // table row
    uint32_t bit;       // VERSION_*
    const char* version_field;
    const char* state_field;
    const char* error_field;
};

// The order is fixed by manager_versions, which fills its results by number: a row moved or added
// here needs the same change there. The first three rows read the same error field, so one stored
// "error_msg" shows up against agent, virus and patch alike.
const component_t COMPONENTS[] = {
    {"agent", "agent", VERSION_AGENT, "agent_version", "agent_upgrade_state", "error_msg"},
    {"virus", "virus", VERSION_VIRUS, "virus_db_version", "virus_upgrade_state", "error_msg"},
    {"patch", "patch", VERSION_PATCH, "patch_db_version", "patch_upgrade_state", "error_msg"},
    {"ioa", "IOA", VERSION_IOA, "ioa_db_version", "ioa_upgrade_state", "ioa_error_msg"},
    {"ioc", "IOC", VERSION_IOC, "ioc_db_version", "ioc_upgrade_state", "ioc_error_msg"},
    {"brand", "brand", VERSION_BRAND, "brand_db_version", "brand_upgrade_state", "brand_error_msg"},
    {"app", "app rules", VERSION_APP, "app_db_version", "app_upgrade_state", "app_error_msg"},
};
const int NCOMP = sizeof(COMPONENTS) / sizeof(COMPONENTS[0]);

// The agent document's part the command shows.
struct agent_doc_t {
    bool found = false;
    int host_plat = 0, host_type = 0;
    bool live = false;  // "deleted" 0
    std::string zone_id, sys_version, sys_machine;
    std::string version[NCOMP], error[NCOMP];
    // Set only by read_document, so test `found` before reading it.
    long long state[NCOMP];  // -1: no state field
};

// The scheduler's view (the reply to command 22); `known` false when the service did not answer.
struct sched_view_t {
    bool known = false;
    // Masks of VERSION_* bits, one bit per component.
    uint32_t waiting = 0, running = 0;
    // `since` is the start of the running upgrade and `queued` the time of the last queueing, both
    // in seconds since the epoch; `position` is shared by all waiting components.
    long long position = 0, since = 0, queued = 0;
    // True when the reply carried "count"; without it `queued` holds no usable time.
    bool counters = false;
    long long count = 0, brand_count = 0;
    // The reply's own text, which print_json embeds whole.
    std::string raw;
};

struct agent_options {
    ctl_db_target target;
    std::string catalogue;
    uint32_t agent = 0;
    bool as_json = false;
};

void usage(FILE* out)
{
    fprintf(out,
            "usage: upgradectl [--socket PATH] [--timeout S] agent ID [--config PATH] [--uri URI] [--db DB]\n"
            "                  [--collection NAME] [--catalogue PATH] [--json]\n"
            "  One agent per component: its version, the manager's, the stored state and error text,\n"
            "  and what the service holds for it (queued: place and time; running: since when, what\n"
            "  was sent; how often it was queued lately).\n"
            "  --config PATH     the installation's mongodb.ini (default @/../config/mongodb.ini); the\n"
            "                    catalogue is plat_version.conf beside it unless --catalogue names one\n"
            "  --json            one JSON object\n");
}

// A missing field and one that is not a string both give an empty text. The result is a copy, so
// it outlives the document.
std::string text_of(const bson_t* doc, const char* key)
{
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
    return "";
}

// Accepts 32-bit, 64-bit and floating-point numbers, so a state stored as 2.0 reads as 2. A
// missing field or another type gives `def`.
long long number_of(const bson_t* doc, const char* key, long long def)
{
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
    return def;
}

// Copies everything out, since `doc` belongs to the cursor and is gone once load_document destroys
// it.
void read_document(const bson_t* doc, agent_doc_t& d)
{
    d.found = true;
    d.host_plat = int(number_of(doc, "host_plat", 0));
    d.host_type = int(number_of(doc, "host_type", 0));
    // The default of -1 makes an agent without a "deleted" field count as not live.
    d.live = number_of(doc, "deleted", -1) == 0;
    d.zone_id = text_of(doc, "zone_id");
    d.sys_version = text_of(doc, "sys_version");
    d.sys_machine = text_of(doc, "sys_machine");
    for (int k = 0; k < NCOMP; k++) {
        d.version[k] = text_of(doc, COMPONENTS[k].version_field);
        d.error[k] = text_of(doc, COMPONENTS[k].error_field);
        d.state[k] = number_of(doc, COMPONENTS[k].state_field, -1);
    }
}

// The agent's document, by its id as the service stores it (decimal text). False on a database error.
bool load_document(const agent_options& o, agent_doc_t& d)
{
    mongoc_client_t* client = ctl_db_open(o.target, "upgradectl-agent");
    if (!client) return false;
    mongoc_collection_t* coll = mongoc_client_get_collection(client, o.target.db.c_str(), o.target.coll.c_str());
    char id[16];
    // The filter compares strings, so the number has to be turned into text first; the largest id
    // has ten digits and fits.
    snprintf(id, sizeof(id), "%u", o.agent);
    bson_t filter = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&filter, "agent_id", id);
    bson_t* opts = BCON_NEW("limit", BCON_INT64(1));
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, &filter, opts, nullptr);
    const bson_t* doc;
    // No match is not an error: `found` stays false and the function still returns true.
    if (mongoc_cursor_next(cur, &doc)) read_document(doc, d);
    bson_error_t err;
    // mongoc_cursor_next returns false both at the end of the results and on failure; only this
    // call tells them apart.
    bool ok = !mongoc_cursor_error(cur, &err);
    if (!ok) fprintf(stderr, "upgradectl: cannot read the agent's document: %s\n", err.message);
    // The cursor and the collection depend on the client, so they go first; ctl_db_close then also
    // shuts the driver down.
    mongoc_cursor_destroy(cur);
    bson_destroy(opts);
    bson_destroy(&filter);
    mongoc_collection_destroy(coll);
    ctl_db_close(client);
    return ok;
}

// A missing or non-integer member reads as 0, so a caller that must tell absence from zero has to
// look the key up itself, as load_view does for "count".
long long member(json_t* o, const char* key)
{
    json_t* v = json_object_get(o, key);
    return json_is_integer(v) ? (long long)json_integer_value(v) : 0;
}

// Asks the service for its view of the agent. The exit code of the request (EXIT_OK when it answered).
int load_view(const agent_options& o, unsigned long timeout, sched_view_t& v)
{
    std::string reply;
    int rc = upgradectl_request(CTRL_CMD_AGENT_VIEW, std::to_string(o.agent), timeout, &reply);
    // `v` keeps its defaults here, with `known` false, and both printers can still use it.
    if (rc != EXIT_OK) return rc;
    json_t* doc = json_loadb(reply.data(), reply.size(), 0, nullptr);
    // A reply that is not JSON leaves `doc` null and fails the first test. The echoed id must
    // match, so that another agent's view is not shown under this one.
    if (!json_is_object(doc) || member(doc, "agent") != (long long)o.agent) {
        fprintf(stderr, "upgradectl: the service's reply is not a view of agent %u\n", o.agent);
        json_decref(doc);
        return EXIT_BUS;
    }
    v.known = true;
    v.raw = reply;
    v.waiting = uint32_t(member(doc, "waiting"));
    v.position = member(doc, "position");
    v.running = uint32_t(member(doc, "running"));
    v.since = member(doc, "since");
    // Presence decides, not the value: a count of 0 still means that the service holds counters
    // for this agent.
    v.counters = json_object_get(doc, "count") != nullptr;
    v.count = member(doc, "count");
    v.brand_count = member(doc, "brand_count");
    v.queued = member(doc, "queued");
    json_decref(doc);
    return EXIT_OK;
}

// The manager's version of each component for this agent; empty where the catalogue is unknown.
void manager_versions(const agent_options& o, const agent_doc_t& d, std::string out[NCOMP])
{
    version_info_t c;
    if (!tool_read_catalogue(o.catalogue.c_str(), &c)) {
        fprintf(stderr, "upgradectl: cannot read the manager's version file %s (pass --catalogue PATH)\n",
                o.catalogue.c_str());
        // Leaves all of `out` empty, the brand included, and the command goes on without the
        // manager's column.
        return;
    }
    // The indices follow the rows of COMPONENTS.
    out[0] = tool_catalogue_agent(c, d.host_plat, d.sys_machine.c_str());
    out[1] = c.virus;
    out[2] = c.patch;
    out[3] = c.ioa_engine;
    out[4] = c.ioc_engine;
    out[5] = tool_brand_version(d.zone_id.c_str());
    out[6] = c.app_version;
}

const char* state_name(long long s)
{
    switch (s) {
    // The value number_of gave for a missing state field, not a stored state.
    case -1: return "missing";
    case UPGRADE_STATE_NULL: return "NULL";
    case UPGRADE_STATE_ED: return "ED";
    case UPGRADE_STATE_ING: return "ING";
    case UPGRADE_STATE_WAITING: return "WAITING";
    case UPGRADE_STATE_FAILED: return "FAILED";
    default: return "other";
    }
}

// Local time of day without the date, so a time from yesterday looks like one from today; the
// cells add the age in seconds beside it.
std::string clock_text(long long t)
{
    char buf[32];
    time_t tt = time_t(t);
    struct tm tm;
    localtime_r(&tt, &tm);
    strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
    return buf;
}

// What the scheduler holds for one component: "queued #3 since 05:01:02 (40 s)", "running since
// ... (sent flag 7)", "-", or "?" without the service.
std::string scheduler_cell(const sched_view_t& v, uint32_t bit)
{
    if (!v.known) return "?";
    char buf[96];
    long long now = (long long)time(nullptr);
    // Waiting is tested before running, so a component with both bits set is shown as queued.
    if (v.waiting & bit) {
        if (v.counters)
            snprintf(buf, sizeof(buf), "queued #%lld since %s (%lld s)", v.position, clock_text(v.queued).c_str(),
                     now - v.queued);
        else snprintf(buf, sizeof(buf), "queued #%lld", v.position);
        return buf;
    }
    if (v.running & bit) {
        // The flag printed is the whole running mask, not this row's bit: with a mask of 7, every
        // row whose bit is in it says "sent flag 7".
        snprintf(buf, sizeof(buf), "running since %s (%lld s, sent flag %u)", clock_text(v.since).c_str(),
                 now - v.since, v.running);
        return buf;
    }
    return "-";
}

const char* platform_name(int host_plat)
{
    static const char* const names[] = {"none", "win32", "win64", "linux32", "linux64", "linuxo5", "mac", "retired", "dom"};
    // Indexed by the stored platform number, so the order of the names matters; 4 gives "linux64",
    // while 9 or a negative number gives "unknown".
    return host_plat >= 0 && host_plat <= 8 ? names[host_plat] : "unknown";
}

void print_table(const agent_options& o, const agent_doc_t& d, const std::string mgr[NCOMP], const sched_view_t& v)
{
    if (d.found)
        printf("agent %u in %s.%s: %s (host_plat %d, %s), zone %s, system %s %s%s\n", o.agent, o.target.db.c_str(),
               o.target.coll.c_str(), platform_name(d.host_plat), d.host_plat, d.host_type ? "server" : "PC",
               d.zone_id.c_str(), d.sys_version.c_str(), d.sys_machine.c_str(), d.live ? "" : ", not live");
    else printf("agent %u: no document in %s.%s\n", o.agent, o.target.db.c_str(), o.target.coll.c_str());
    printf("%-10s %-14s %-14s %-8s %-44s %s\n", "component", "agent's", "manager's", "state", "scheduler", "error");
    for (int k = 0; k < NCOMP; k++) {
        // The table shows the escaped text, while print_json passes the stored text to jansson,
        // which does its own quoting.
        std::string shown = str_escape(d.error[k].data(), d.error[k].size());
        printf("%-10s %-14s %-14s %-8s %-44s %s\n", COMPONENTS[k].label, d.version[k].c_str(), mgr[k].c_str(),
               d.found ? state_name(d.state[k]) : "", scheduler_cell(v, COMPONENTS[k].bit).c_str(), shown.c_str());
    }
    // An unanswered request and an answer without counters are kept apart, since only the second
    // says anything about how often the agent was queued.
    if (!v.known) printf("scheduler: no reply from the service\n");
    else if (!v.counters) printf("frequency: not queued since the counters were last cleared (every 12 h)\n");
    else
        printf("frequency: queued %lld time%s in the window (brand %lld; refused above 10; cleared every 12 h), "
               "last at %s\n",
               v.count, v.count == 1 ? "" : "s", v.brand_count, clock_text(v.queued).c_str());
}

void print_json(const agent_options& o, const agent_doc_t& d, const std::string mgr[NCOMP], const sched_view_t& v)
{
    json_t* comps = json_object();
    for (int k = 0; k < NCOMP; k++) {
        // Without a reply both masks are 0, so "waiting" and "running" come out false; a null
        // "scheduler" in the same output tells that case from an idle agent.
        json_t* c = json_pack("{s:s,s:s,s:s,s:b,s:b}", "version", d.version[k].c_str(), "manager", mgr[k].c_str(),
                              "error", d.error[k].c_str(), "waiting", (v.waiting & COMPONENTS[k].bit) != 0, "running",
                              (v.running & COMPONENTS[k].bit) != 0);
        // Null stands for a missing document as well as for a missing state field, so the internal
        // -1 never reaches the output.
        json_object_set_new(c, "state", d.found && d.state[k] >= 0 ? json_integer(d.state[k]) : json_null());
        json_object_set_new(comps, COMPONENTS[k].key, c);
    }
    // The "o" format hands the reference to `comps` over to `out`, so only `out` is released at
    // the end.
    json_t* out = json_pack("{s:I,s:s,s:s,s:b,s:o}", "agent", json_int_t(o.agent), "database", o.target.db.c_str(),
                            "collection", o.target.coll.c_str(), "document", d.found, "components", comps);
    if (d.found) {
        json_object_set_new(out, "host_plat", json_integer(d.host_plat));
        json_object_set_new(out, "zone_id", json_string(d.zone_id.c_str()));
        json_object_set_new(out, "live", json_boolean(d.live));
    }
    // Parsing the raw reply again keeps members that sched_view_t has no field for.
    json_object_set_new(out, "scheduler", v.known ? json_loads(v.raw.c_str(), 0, nullptr) : json_null());
    char* s = json_dumps(out, JSON_COMPACT | JSON_SORT_KEYS);
    if (s) printf("%s\n", s);
    free(s);
    json_decref(out);
}

// -1 to go on, else the exit code.
int parse_options(int argc, char** argv, agent_options& o)
{
    static const struct option opts[] = {
        {"uri", required_argument, nullptr, 'u'},       {"db", required_argument, nullptr, 'd'},
        {"collection", required_argument, nullptr, 'c'}, {"config", required_argument, nullptr, 'C'},
        {"catalogue", required_argument, nullptr, 'K'}, {"json", no_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},            {nullptr, 0, nullptr, 0},
    };
    int c;
    // The id may stand before or after the options; 0 makes getopt forget main's "+" (stop at
    // the first word) and start again at argv[1].
    optind = 0;
    while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (c) {
        case 'u': o.target.uri = optarg; break;
        case 'd': o.target.db = optarg; break;
        case 'c': o.target.coll = optarg; break;
        case 'C': o.target.config = optarg; break;
        case 'K': o.catalogue = optarg; break;
        case 'j': o.as_json = true; break;
        case 'h': usage(stdout); return EXIT_OK;
        default: usage(stderr); return EXIT_USAGE;
        }
    }
    unsigned long id = 0;
    // getopt_long has moved the options to the front, so exactly one word may remain. For "agent
    // 42 --json" argc is 3 and optind ends at 2, which leaves "42". A missing id, a second word or
    // a number above UINT32_MAX ends in the usage text.
    if (optind + 1 != argc || !parse_uint(argv[optind], UINT32_MAX, &id)) {
        usage(stderr);
        return EXIT_USAGE;
    }
    o.agent = uint32_t(id);
    return -1;
}

}  // namespace

int upgradectl_agent(int argc, char** argv, unsigned long timeout)
{
    agent_options o;
    int rc = parse_options(argc, argv, o);
    if (rc >= 0) return rc;
    // Must precede the catalogue default, which is built from the configuration path this call
    // fills in.
    if (!ctl_db_resolve(o.target)) return EXIT_BUS;
    if (o.catalogue.empty()) o.catalogue = ctl_config_dir(o.target) + "/plat_version.conf";

    agent_doc_t d;
    // Only a database failure stops here; an agent without a document goes on, because the service
    // may still hold something for it.
    if (!load_document(o, d)) return EXIT_BUS;
    std::string mgr[NCOMP];
    manager_versions(o, d, mgr);
    sched_view_t v;
    // The code is kept rather than returned, so the document and the versions are printed even
    // when the service is silent.
    rc = load_view(o, timeout, v);
    if (o.as_json) print_json(o, d, mgr, v);
    else print_table(o, d, mgr, v);
    // A missing document turns success into EXIT_BUS, but an earlier failure such as EXIT_NOREPLY
    // keeps its own code.
    if (rc == EXIT_OK && !d.found) rc = EXIT_BUS;
    return rc;
}
