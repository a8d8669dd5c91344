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
        uint32_t end = n - at < DELETE_CHUNK ? n : at + DELETE_CHUNK;
        bson_t filter = BSON_INITIALIZER, cond, list;
        BSON_APPEND_DOCUMENT_BEGIN(&filter, "agent_id", &cond);
        BSON_APPEND_ARRAY_BEGIN(&cond, "$in", &list);
        for (uint32_t i = at; i < end; i++) {
            char key[16], idtext[16];
            const char* k;
            bson_uint32_to_string(i - at, &k, key, sizeof(key));
            snprintf(idtext, sizeof(idtext), "%u", first + i);
            bson_append_utf8(&list, k, -1, idtext, -1);
        }
        bson_append_array_end(&cond, &list);
        bson_append_document_end(&filter, &cond);
        bson_t reply;
        bool ok = mongoc_collection_delete_many(coll, &filter, nullptr, &reply, err);
        bson_iter_t it;
        if (ok && bson_iter_init_find(&it, &reply, "deletedCount")) removed += bson_iter_as_int64(&it);
        bson_destroy(&reply);
        bson_destroy(&filter);
        if (!ok) return -1;
    }
    return removed;
}

int agentsim_seed(int argc, char** argv, int cmd_index)
{
    static const struct option opts[] = {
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
    std::string uri, db = "tervane_edr", collection = "agent_info";
    const char* catalogue = nullptr;
    const char* mix = "win64,linux64,mac,dom";
    const char* behind = "agent,virus,patch";
    uint64_t agents = 0, first = 1, zones = 4;
    sim_layout layout;
    int c, li = 0;
    optind = 1;
    while ((c = getopt_long(argc - cmd_index, argv + cmd_index, "", opts, &li)) != -1) {
        bool ok = true;
        switch (c) {
        case 'u': uri = optarg; break;
        case 'd': db = optarg; break;
        case 'c': collection = optarg; break;
        case 'n': ok = sim_parse_u64(optarg, 1, 10000000, &agents); break;
        case 'f': ok = sim_parse_u64(optarg, 1, UINT32_MAX, &first); break;
        case 'm': mix = optarg; break;
        case 'b': behind = optarg; break;
        case 'z': ok = sim_parse_u64(optarg, 1, 100000, &zones); break;
        case 'C': catalogue = optarg; break;
        case 'h': seed_usage(stdout); return EXIT_OK;
        default: seed_usage(stderr); return EXIT_USAGE;
        }
        if (!ok) {
            fprintf(stderr, "agentsim: bad value for --%s: '%s'\n", opts[li].name, optarg);
            return EXIT_USAGE;
        }
    }
    if (uri.empty() || !agents || db.empty() || collection.empty()) {
        fprintf(stderr, "agentsim: seed needs --uri and --agents\n");
        seed_usage(stderr);
        return EXIT_USAGE;
    }
    if (!sim_ids_fit(first, agents)) return EXIT_USAGE;
    if (!sim_parse_platforms(mix, layout) || !sim_parse_behind(behind, &layout.behind)) return EXIT_USAGE;
    if (!sim_load_catalogue(catalogue, &layout.catalogue)) return EXIT_USAGE;
    layout.zones = static_cast<unsigned>(zones);

    auto t0 = std::chrono::steady_clock::now();
    mongoc_client_t* client = sim_client_open(uri.c_str(), "agentsim-seed");
    if (!client) return EXIT_USAGE;
    bson_error_t err;
    mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), collection.c_str());

    int rc = EXIT_OK;
    int64_t replaced = delete_range(coll, static_cast<uint32_t>(first), static_cast<uint32_t>(agents), &err);
    std::map<std::string, uint64_t> per_platform;
    uint64_t inserted = 0;
    if (replaced < 0) {
        fprintf(stderr, "agentsim: cannot remove earlier documents: %s\n", err.message);
        rc = EXIT_BUS;
    }
    for (uint64_t at = 0; rc == EXIT_OK && at < agents; at += INSERT_CHUNK) {
        uint64_t end = agents - at < INSERT_CHUNK ? agents : at + INSERT_CHUNK;
        bson_t bopts = BSON_INITIALIZER;
        BSON_APPEND_BOOL(&bopts, "ordered", false);
        mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(coll, &bopts);
        bson_destroy(&bopts);
        for (uint64_t i = at; i < end; i++) {
            sim_profile p;
            sim_profile_make(layout, static_cast<uint32_t>(i), &p);
            per_platform[p.plat->name]++;
            bson_t doc = BSON_INITIALIZER;
            append_doc(&doc, static_cast<uint32_t>(first + i), p);
            mongoc_bulk_operation_insert_with_opts(bulk, &doc, nullptr, nullptr);
            bson_destroy(&doc);
        }
        bson_t reply;
        if (!mongoc_bulk_operation_execute(bulk, &reply, &err)) {
            fprintf(stderr, "agentsim: insert failed: %s\n", err.message);
            rc = EXIT_BUS;
        }
        bson_iter_t it;
        if (bson_iter_init_find(&it, &reply, "nInserted")) inserted += static_cast<uint64_t>(bson_iter_as_int64(&it));
        bson_destroy(&reply);
        mongoc_bulk_operation_destroy(bulk);
    }
    if (rc == EXIT_OK) {
        // The index a management server's agent collection carries; creating it again is a no-op.
        bson_t cmd = BSON_INITIALIZER, indexes, index, key;
        BSON_APPEND_UTF8(&cmd, "createIndexes", collection.c_str());
        BSON_APPEND_ARRAY_BEGIN(&cmd, "indexes", &indexes);
        BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
        BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
        BSON_APPEND_INT32(&key, "agent_id", 1);
        bson_append_document_end(&index, &key);
        BSON_APPEND_UTF8(&index, "name", "agent_id_1");
        bson_append_document_end(&indexes, &index);
        bson_append_array_end(&cmd, &indexes);
        mongoc_database_t* mdb = mongoc_client_get_database(client, db.c_str());
        if (!mongoc_database_write_command_with_opts(mdb, &cmd, nullptr, nullptr, &err)) {
            fprintf(stderr, "agentsim: cannot create the agent_id index: %s\n", err.message);
            rc = EXIT_BUS;
        }
        mongoc_database_destroy(mdb);
        bson_destroy(&cmd);
    }
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(client);
    mongoc_cleanup();

    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    json_t* plats = json_object();
    for (const auto& kv : per_platform)
        json_object_set_new(plats, kv.first.c_str(), json_integer(json_int_t(kv.second)));
    json_t* behind_list = json_array();
    for (int k = 0; k < SIM_COMPONENTS; k++)
        if (layout.behind & (1u << k)) json_array_append_new(behind_list, json_string(g_sim_components[k].name));
    json_t* o = json_pack("{s:s,s:s,s:I,s:I,s:I,s:I,s:o,s:o,s:f}", "database", db.c_str(), "collection",
                          collection.c_str(), "first_id", json_int_t(first), "agents", json_int_t(agents), "inserted",
                          json_int_t(inserted), "replaced", json_int_t(replaced < 0 ? 0 : replaced), "platforms", plats,
                          "behind", behind_list, "seconds", secs);
    char* text = json_dumps(o, JSON_COMPACT | JSON_SORT_KEYS | JSON_REAL_PRECISION(6));
    if (text) printf("%s\n", text);
    free(text);
    json_decref(o);
    return rc;
}
