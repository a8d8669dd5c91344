// agentsim seed: writes the agent documents of a simulated fleet, as the management server's other
// services would have left them, and the agent_id index such a collection has.
#include <getopt.h>
#include <jansson.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "agentsim.h"
#include "tool_common.h"

// Fills a collection with one document per simulated agent, so that a fleet exists without real
// machines. Options are checked and turned into a sim_layout before a client is opened, so a usage
// error leaves the database untouched. write_fleet then deletes earlier documents with the same
// ids, inserts the new ones in batches and creates the index, stopping at the first step that
// fails. A seed_result collects the counts along the way, and the summary is printed from it even
// after a failed write, so the exit code is what tells success.
static void seed_usage(FILE* out)
{
    fprintf(out,
            "usage: agentsim seed --uri URI [--db DB] [--collection NAME] --agents N [--first-id K]\n"
            "                     [--mix PLATFORMS] [--behind COMPONENTS] [--zones N] [--catalogue PATH]\n"
            "  --mix        platforms in turn, with optional weights: win64,linux64:3 (default win64,linux64,mac,dom)\n"
            "               names: win32 win64 linux32 linux64 linuxo5 mac dom\n"
            "  --behind     components one version behind the catalogue: agent,virus,patch,ioa,ioc,brand,app,\n"
            "               all or none (default agent,virus,patch)\n"
            "  --zones      agents spread over zone-1 .. zone-N (default 4)\n"
            "  --catalogue  the manager's version file (default: the installation's config/plat_version.conf)\n"
            "Documents with the same agent ids are replaced. Prints a JSON summary.\n");
}

// Ids per delete and documents per insert batch: bounded requests, a handful of round trips.
static const uint32_t DELETE_CHUNK = 50000;
static const uint32_t INSERT_CHUNK = 1000;

// The id is written as text, in the same form sim_append_ids_in searches for; changing one without
// the other would leave old documents behind on a second seed. The component fields take their
// names from g_sim_components, and the state fields start at 0.
static void append_doc(bson_t* doc, uint32_t id, const sim_profile& p)
{
    char idtext[16];
    snprintf(idtext, sizeof(idtext), "%u", id);
    BSON_APPEND_UTF8(doc, "agent_id", idtext);
    BSON_APPEND_INT32(doc, "host_plat", p.plat->host_plat);
    BSON_APPEND_INT32(doc, "host_type", p.plat->host_type);
    BSON_APPEND_UTF8(doc, "sys_version", p.plat->sys_version);
    BSON_APPEND_UTF8(doc, "sys_machine", p.plat->sys_machine);
    BSON_APPEND_UTF8(doc, "zone_id", p.zone_id);
    for (int k = 0; k < SIM_COMPONENTS; k++) BSON_APPEND_UTF8(doc, g_sim_components[k].doc_field, p.version[k]);
    for (int k = 0; k < SIM_COMPONENTS; k++) BSON_APPEND_INT32(doc, g_sim_components[k].state_field, 0);
    BSON_APPEND_UTF8(doc, "error_msg", "");
    BSON_APPEND_INT32(doc, "deleted", 0);
}

// Removes the documents of ids [first, first + n); the number removed, or -1.
static int64_t delete_range(mongoc_collection_t* coll, uint32_t first, uint32_t n, bson_error_t* err)
{
    int64_t removed = 0;
    for (uint32_t at = 0; at < n; at += DELETE_CHUNK) {
        // The last chunk is cut to what remains: n of 120000 gives 0 to 50000, 50000 to 100000 and
        // 100000 to 120000, with end exclusive.
        uint32_t end = n - at < DELETE_CHUNK ? n : at + DELETE_CHUNK;
        bson_t filter = BSON_INITIALIZER;
        // An id takes at most 22 bytes in the list (type, key, length and ten digits with
        // terminator), so a full chunk is about 1.1 MB, far under MongoDB's 16 MB document limit.
        sim_append_ids_in(&filter, first + at, end - at);
        bson_t reply;
        bool ok = mongoc_collection_delete_many(coll, &filter, nullptr, &reply, err);
        bson_iter_t it;
        // The count may arrive as a 32-bit or 64-bit integer, and bson_iter_as_int64 reads either.
        if (ok && bson_iter_init_find(&it, &reply, "deletedCount")) removed += bson_iter_as_int64(&it);
        // The driver sets up reply even when the delete fails, so it is destroyed on both paths.
        bson_destroy(&reply);
        bson_destroy(&filter);
        // Chunks deleted before the failure stay deleted; only their count is lost.
        if (!ok) return -1;
    }
    return removed;
}

namespace {

// An empty uri and an agents value of 0 mean "not given", which parse_seed_options refuses. A null
// catalogue selects the installation's own version file. The plain pointers refer to literals or
// to argv, so nothing here frees them.
struct seed_options {
    std::string uri, db = "tervane_edr", collection = "agent_info";
    const char* catalogue = nullptr;
    const char* mix = "win64,linux64,mac,dom";
    const char* behind = "agent,virus,patch";
    uint64_t agents = 0, first = 1, zones = 4;
};

// What the seed wrote, for its summary.
struct seed_result {
    // Holds -1 after a failed delete, which the summary shows as 0.
    int64_t replaced = 0;
    uint64_t inserted = 0;
    std::map<std::string, uint64_t> per_platform;
};

}  // namespace

static const struct option SEED_OPTS[] = {
    {"uri", required_argument, nullptr, 'u'},
    {"db", required_argument, nullptr, 'd'},
    {"collection", required_argument, nullptr, 'c'},
    {"agents", required_argument, nullptr, 'n'},
    {"first-id", required_argument, nullptr, 'f'},
    {"mix", required_argument, nullptr, 'm'},
    {"behind", required_argument, nullptr, 'b'},
    {"zones", required_argument, nullptr, 'z'},
    {"catalogue", required_argument, nullptr, 'C'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// One option of seed (getopt's character `c`, its argument in optarg). False: a bad value.
static bool set_seed_option(int c, seed_options& o)
{
    switch (c) {
    case 'u': o.uri = optarg; return true;
    case 'd': o.db = optarg; return true;
    case 'c': o.collection = optarg; return true;
    // The minimum of 1 keeps 0 free as the mark of a missing option, and the upper limit keeps the
    // count within the 32 bits it is later cast to.
    case 'n': return sim_parse_u64(optarg, 1, 10000000, &o.agents);
    case 'f': return sim_parse_u64(optarg, 1, UINT32_MAX, &o.first);
    case 'm': o.mix = optarg; return true;
    case 'b': o.behind = optarg; return true;
    case 'z': return sim_parse_u64(optarg, 1, 100000, &o.zones);
    case 'C': o.catalogue = optarg; return true;
    }
    return true;
}

// The options and the layout they give. -1 to go on, else the exit code.
static int parse_seed_options(int argc, char** argv, seed_options& o, sim_layout& layout)
{
    int rc = tool_getopt("agentsim", argc, argv, SEED_OPTS, seed_usage, [&](int c) { return set_seed_option(c, o); });
    if (rc >= 0) return rc;
    if (o.uri.empty() || !o.agents || o.db.empty() || o.collection.empty()) {
        fprintf(stderr, "agentsim: seed needs --uri and --agents\n");
        seed_usage(stderr);
        return EXIT_USAGE;
    }
    // Must pass before write_fleet, which narrows first and first + i to 32 bits; an id beyond
    // that range would wrap round to a low one.
    if (!sim_ids_fit(o.first, o.agents)) return EXIT_USAGE;
    // On success this leaves at least one platform in the layout, which sim_profile_make needs for
    // its remainder.
    if (!sim_parse_platforms(o.mix, layout) || !sim_parse_behind(o.behind, &layout.behind)) return EXIT_USAGE;
    if (!sim_load_catalogue(o.catalogue, &layout.catalogue)) return EXIT_USAGE;
    layout.zones = static_cast<unsigned>(o.zones);
    return -1;
}

// The documents of agents at .. end - 1 in one unordered bulk. False after a message on stderr.
static bool insert_batch(mongoc_collection_t* coll, const seed_options& o, const sim_layout& layout, uint64_t at,
                         uint64_t end, seed_result& r)
{
    bson_t bopts = BSON_INITIALIZER;
    // Unordered, so the server goes on with the other documents of the batch when one is refused.
    BSON_APPEND_BOOL(&bopts, "ordered", false);
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(coll, &bopts);
    bson_destroy(&bopts);
    for (uint64_t i = at; i < end; i++) {
        sim_profile p;
        // The profile follows the index and not the id: with first 1000, index 5 becomes agent
        // 1005 but has the same platform and zone as agent 6 of a fleet that starts at 1.
        sim_profile_make(layout, static_cast<uint32_t>(i), &p);
        // Counted when the document is built, so after a failed batch these counts can add up to
        // more than inserted.
        r.per_platform[p.plat->name]++;
        bson_t doc = BSON_INITIALIZER;
        append_doc(&doc, static_cast<uint32_t>(o.first + i), p);
        mongoc_bulk_operation_insert_with_opts(bulk, &doc, nullptr, nullptr);
        // The bulk operation holds its own copy of the document by now.
        bson_destroy(&doc);
    }
    bson_t reply;
    bson_error_t err;
    bool ok = mongoc_bulk_operation_execute(bulk, &reply, &err);
    if (!ok) fprintf(stderr, "agentsim: insert failed: %s\n", err.message);
    bson_iter_t it;
    // Read even when the batch failed, because part of an unordered batch may have been written.
    if (bson_iter_init_find(&it, &reply, "nInserted")) r.inserted += static_cast<uint64_t>(bson_iter_as_int64(&it));
    bson_destroy(&reply);
    mongoc_bulk_operation_destroy(bulk);
    return ok;
}

// The index a management server's agent collection carries; creating it again is a no-op.
static bool create_index(mongoc_client_t* client, const seed_options& o)
{
    // Builds createIndexes with one entry, whose key is agent_id ascending and whose name is
    // agent_id_1. The four documents nest, so each is closed before the one around it, and cmd may
    // be sent only after the last close.
    bson_t cmd = BSON_INITIALIZER, indexes, index, key;
    BSON_APPEND_UTF8(&cmd, "createIndexes", o.collection.c_str());
    BSON_APPEND_ARRAY_BEGIN(&cmd, "indexes", &indexes);
    BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
    BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
    BSON_APPEND_INT32(&key, "agent_id", 1);
    bson_append_document_end(&index, &key);
    BSON_APPEND_UTF8(&index, "name", "agent_id_1");
    bson_append_document_end(&indexes, &index);
    bson_append_array_end(&cmd, &indexes);
    mongoc_database_t* mdb = mongoc_client_get_database(client, o.db.c_str());
    bson_error_t err;
    bool ok = mongoc_database_write_command_with_opts(mdb, &cmd, nullptr, nullptr, &err);
    if (!ok) fprintf(stderr, "agentsim: cannot create the agent_id index: %s\n", err.message);
    mongoc_database_destroy(mdb);
    bson_destroy(&cmd);
    return ok;
}

// Earlier documents of the same ids removed, the fleet inserted, the index made. The exit code.
static int write_fleet(mongoc_client_t* client, const seed_options& o, const sim_layout& layout, seed_result& r)
{
    bson_error_t err;
    mongoc_collection_t* coll = mongoc_client_get_collection(client, o.db.c_str(), o.collection.c_str());
    int rc = EXIT_OK;
    r.replaced = delete_range(coll, static_cast<uint32_t>(o.first), static_cast<uint32_t>(o.agents), &err);
    if (r.replaced < 0) {
        fprintf(stderr, "agentsim: cannot remove earlier documents: %s\n", err.message);
        rc = EXIT_BUS;
    }
    // rc is part of the condition, so a failed delete skips the inserts altogether and a failed
    // batch ends them. 2500 agents make batches of 1000, 1000 and 500.
    for (uint64_t at = 0; rc == EXIT_OK && at < o.agents; at += INSERT_CHUNK) {
        uint64_t end = o.agents - at < INSERT_CHUNK ? o.agents : at + INSERT_CHUNK;
        if (!insert_batch(coll, o, layout, at, end, r)) rc = EXIT_BUS;
    }
    // Coming after the inserts, the index of a new collection is built once instead of being
    // updated by every batch.
    if (rc == EXIT_OK && !create_index(client, o)) rc = EXIT_BUS;
    mongoc_collection_destroy(coll);
    return rc;
}

static void print_seed_summary(const seed_options& o, const sim_layout& layout, const seed_result& r, double secs)
{
    json_t* plats = json_object();
    for (const auto& kv : r.per_platform)
        json_object_set_new(plats, kv.first.c_str(), json_integer(json_int_t(kv.second)));
    json_t* behind_list = json_array();
    for (int k = 0; k < SIM_COMPONENTS; k++)
        if (layout.behind & (1u << k)) json_array_append_new(behind_list, json_string(g_sim_components[k].name));
    // The "o" entries hand plats and behind_list over to out, so the one json_decref below
    // releases all three. "I" reads a json_int_t from the variable arguments, which is why each
    // count is cast.
    json_t* out = json_pack("{s:s,s:s,s:I,s:I,s:I,s:I,s:o,s:o,s:f}", "database", o.db.c_str(), "collection",
                            o.collection.c_str(), "first_id", json_int_t(o.first), "agents", json_int_t(o.agents),
                            "inserted", json_int_t(r.inserted), "replaced", json_int_t(r.replaced < 0 ? 0 : r.replaced),
                            "platforms", plats, "behind", behind_list, "seconds", secs);
    // Limits the seconds to six significant digits.
    char* text = json_dumps(out, JSON_COMPACT | JSON_SORT_KEYS | JSON_REAL_PRECISION(6));
    if (text) printf("%s\n", text);
    free(text);
    json_decref(out);
}

int agentsim_seed(int argc, char** argv, int cmd_index)
{
    seed_options o;
    sim_layout layout;
    // Shifts the arguments so that the command word sits where getopt expects the program name,
    // and parsing starts with the option after it.
    int rc = parse_seed_options(argc - cmd_index, argv + cmd_index, o, layout);
    if (rc >= 0) return rc;
    // Timing starts after the options and the catalogue are read, so the summary's seconds cover
    // the database work. The steady clock is not affected by changes to the system time.
    auto t0 = std::chrono::steady_clock::now();
    mongoc_client_t* client = sim_client_open(o.uri.c_str(), "agentsim-seed");
    // A null client means a malformed URI, hence the usage exit code; sim_client_open has already
    // cleaned up the driver.
    if (!client) return EXIT_USAGE;
    seed_result r;
    rc = write_fleet(client, o, layout, r);
    // The client must be gone before mongoc_cleanup shuts the driver down.
    mongoc_client_destroy(client);
    mongoc_cleanup();
    print_seed_summary(o, layout, r, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return rc;
}
