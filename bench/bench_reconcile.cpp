// Reconciliation benchmark: one pass of load_all_packages over N packages of every type (N/5 per
// type), each registered under 3 versions (the current one and two older ones, within a limit of
// 3, so nothing is deleted and nothing needs registering), against the floor: reading the same
// manifests (jansson, whole files) and the same registration records (a bare cursor per type with
// the pass's filter) and nothing else. Prints the time per pass, the floor and their ratio.
//
//   bench_reconcile [--packages N] [--passes K] [--uri URI]
//
// N defaults to 5000, K (best of) to 5. Without --uri (or UPGRADED_BENCH_MONGO_URI) a private
// FerretDB (SQLite) is started; FerretDB scans the collection for every "type" filter, which both
// sides pay alike.
#include <jansson.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "autolog.h"
#include "cl_event.h"
#include "dirutils.h"
#include "distribution/distribution.h"
#include "distribution/distribution_internal.h"
#include "rules/rules.h"
#include "rules/rules_internal.h"
#include "store/store.h"
#include "test_mongo.h"

namespace {

// A monotonic clock, so a wall-clock adjustment during a run cannot distort the minimum times kept
// in main.
typedef std::chrono::steady_clock Clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One row per package type. The cur value goes into the manifests, the newest records and
// g_agent_version, so all three agree. The two older versions appear only in the records.
struct TypeVersions {
    uint32_t type;
    const char* cur;  // current version (the catalogue's)
    const char* old1;
    const char* old2;
};
// write_manifests and main pick rows by position (0 to 4), while the record and floor loops walk
// the whole table. Reordering rows would put one type's version into another type's manifest or
// catalogue field.
const TypeVersions TYPES[] = {
    {1, "3.6.4", "3.6.3", "3.6.2"},
    {2, "20240301", "20240201", "20240101"},
    {4, "20240601", "20240501", "20240401"},
    {8, "500", "499", "498"},
    {16, "2.0", "1.9", "1.8"},
};

// Builds 32 hex digits: 8 for the type, 8 for the index and 16 for a mixed value. The first 16
// already make each (type, i) pair distinct. The product wraps at 32 bits, so type 1, index 0
// gives 00000001, 00000000 and 000000009e3779b1. The result depends only on the arguments, which
// is how manifests and records written separately carry the same hash.
std::string md5_of(uint32_t type, int i)
{
    char buf[40];
    snprintf(buf, sizeof(buf), "%08x%08x%016x", type, i, type * 2654435761u ^ static_cast<unsigned>(i));
    return buf;
}
// Shared by entries and write_records, so a package has the same path in its manifest and in its
// three records.
std::string path_of(uint32_t type, int i)
{
    return "packages/t" + std::to_string(type) + "/pkg_" + std::to_string(i) + ".tgz";
}

// Covers the half-open range from..to-1. A null version leaves the key out of the entries, for
// manifests that state the version once at the top. The caller owns the returned array.
json_t* entries(uint32_t type, int from, int to, const char* version)
{
    json_t* a = json_array();
    for (int i = from; i < to; i++) {
        json_t* e = json_pack("{s:s,s:s,s:s}", "name", ("pkg_" + std::to_string(i)).c_str(), "path",
                              path_of(type, i).c_str(), "md5", md5_of(type, i).c_str());
        if (version) json_object_set_new(e, "version", json_string(version));
        json_array_append_new(a, e);
    }
    return a;
}

// Takes over the caller's reference to root. Since json_pack's "o" and json_object_set_new hand
// the nested arrays to root, the single decref here frees the whole tree.
void dump(json_t* root, const std::string& path)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    json_dump_file(root, path.c_str(), JSON_COMPACT);
    json_decref(root);
}

// The five manifests; returns their paths.
std::vector<std::string> write_manifests(const std::string& mgr, const std::string& sys, int per_type)
{
    // These paths have to stay under the two roots main passes to dirutils_set_exe_dir and
    // dirutils_set_sysroot.
    const std::string dl = sys + "/data/download/product/edr/";
    std::vector<std::string> files = {mgr + "/packages/agent.json", mgr + "/packages/virus/virus.json",
                                      dl + "patch_version.json", dl + "ioa_version.json", dl + "ioc_version.json"};
    dump(json_pack("{s:o}", "components", entries(1, 0, per_type, TYPES[0].cur)), files[0]);
    dump(json_pack("{s:{s:s,s:[]},s:o}", "version", "virusdbs", TYPES[1].cur, "sections", "virusdbs",
                   entries(2, 0, per_type, nullptr)),
         files[1]);
    {
        static const char* keys[] = {"patchdbs",          "linux_patchdbs",        "app_patchdbs",
                                     "domestic_patchdbs", "domestic_app_patchdbs", "fix_gch",
                                     "agent_gch_script"};
        json_t* root = json_pack("{s:{s:s}}", "version", "patchdbs", TYPES[2].cur);
        // Cuts the type's packages into seven adjoining slices. Each slice starts where the
        // previous one ended, so rounding neither drops nor repeats an index: with 1000 per type
        // the bounds are 0, 142, 285, 428, 571, 714, 857 and 1000.
        for (int k = 0; k < 7; k++)
            json_object_set_new(root, keys[k], entries(4, per_type * k / 7, per_type * (k + 1) / 7, nullptr));
        dump(root, files[2]);
    }
    // With an odd count the second list gets the extra package, as both halves meet at per_type /
    // 2.
    dump(json_pack("{s:{s:s},s:o,s:o}", "version", "ioadbs", TYPES[3].cur, "ioadbs_linux",
                   entries(8, 0, per_type / 2, nullptr), "ioadbs_win", entries(8, per_type / 2, per_type, nullptr)),
         files[3]);
    dump(
        json_pack("{s:{s:s},s:o}", "version", "iocdbs", TYPES[4].cur, "iocdbs", entries(16, 0, per_type, TYPES[4].cur)),
        files[4]);
    return files;
}

// Inserts one batch per type and version, 15 in all, with task ids counting on across batches so
// that none repeats. After a failed batch the remaining inserts are skipped, but their documents
// are still built and freed.
bool write_records(const std::string& db, int per_type)
{
    mongoc_collection_t* coll = mongoc_client_get_collection(test_mongo_client(), db.c_str(), "peer_upgrade");
    bson_error_t err;
    mongoc_collection_drop(coll, &err);
    bool ok = true;
    int task = 0;
    for (const TypeVersions& t : TYPES) {
        for (const char* ver : {t.cur, t.old1, t.old2}) {
            // A plain array: bson_t's alignment attribute does not survive a template argument.
            bson_t** docs = new bson_t*[per_type];
            for (int i = 0; i < per_type; i++) {
                std::string id = "task-" + std::to_string(++task);
                // BCON_NEW copies the strings into the document, so id and the temporaries may go
                // out of scope before the insert.
                docs[i] = BCON_NEW("task_id", BCON_UTF8(id.c_str()), "type", BCON_INT64(t.type), "version",
                                   BCON_UTF8(ver), "package_name", "pkg", "md5", BCON_UTF8(md5_of(t.type, i).c_str()),
                                   "path", BCON_UTF8(path_of(t.type, i).c_str()));
            }
            ok = ok && mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs),
                                                     static_cast<size_t>(per_type), nullptr, nullptr, &err);
            if (!ok) fprintf(stderr, "insert failed: %s\n", err.message);
            for (int i = 0; i < per_type; i++) bson_destroy(docs[i]);
            delete[] docs;
        }
    }
    mongoc_collection_destroy(coll);
    return ok;
}

// The floor: the manifests parsed whole and the records of every type iterated, nothing kept.
double floor_pass(const std::vector<std::string>& files, const std::string& db, long* docs_seen)
{
    auto t0 = Clock::now();
    for (const auto& f : files) {
        json_error_t err;
        json_t* root = json_load_file(f.c_str(), JSON_DECODE_ANY, &err);
        if (!root) fprintf(stderr, "floor: %s: %s\n", f.c_str(), err.text);
        // json_decref accepts NULL, so an unreadable manifest is reported and the pass goes on.
        json_decref(root);
    }
    mongoc_collection_t* coll = mongoc_client_get_collection(db_client(), db.c_str(), "peer_upgrade");
    long n = 0;
    for (const TypeVersions& t : TYPES) {
        bson_t* filter = BCON_NEW("type", BCON_INT64(t.type));
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, filter, nullptr, nullptr);
        // The cursor fetches documents in batches, so it has to be run to its end for the floor to
        // include reading every record. Each doc belongs to the cursor and is not freed here.
        const bson_t* doc;
        while (mongoc_cursor_next(cur, &doc)) n++;
        mongoc_cursor_destroy(cur);
        bson_destroy(filter);
    }
    mongoc_collection_destroy(coll);
    *docs_seen = n;
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv)
{
    int packages = 5000, passes = 5;
    std::string uri;
    for (int i = 1; i < argc; i++) {
        // An option counts only when a value follows it; a trailing "--packages" falls through to
        // the usage message.
        if (!strcmp(argv[i], "--packages") && i + 1 < argc) packages = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--passes") && i + 1 < argc) passes = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--uri") && i + 1 < argc) uri = argv[++i];
        else {
            fprintf(stderr, "usage: bench_reconcile [--packages N] [--passes K] [--uri URI]\n");
            return 2;
        }
    }
    // The command line wins over the environment. The choice is handed on through
    // UPGRADED_TEST_MONGO_URI, so this has to happen before the first use of test_mongo_uri.
    if (uri.empty() && getenv("UPGRADED_BENCH_MONGO_URI")) uri = getenv("UPGRADED_BENCH_MONGO_URI");
    if (!uri.empty()) setenv("UPGRADED_TEST_MONGO_URI", uri.c_str(), 1);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Integer division: 5003 packages become 1000 per type, 5000 in all. Later counts use
    // per_type, not the requested number.
    const int per_type = packages / 5;

    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/bench_reconcile_XXXXXX";
    const std::string root = mkdtemp(tmpl);
    const std::string mgr = root + "/opt/manager";
    std::filesystem::create_directories(mgr + "/bin");
    dirutils_set_exe_dir((mgr + "/bin").c_str());
    dirutils_set_sysroot((root + "/sys").c_str());
    const std::vector<std::string> files = write_manifests(mgr, root + "/sys", per_type);

    // The catalogue has to name the same current versions as the manifests and the newest records.
    // The literal for agent_win32 equals TYPES[0].cur and must change with it.
    memset(&g_agent_version, 0, sizeof(g_agent_version));
    strcpy(g_agent_version.agent_win32, "3.6.4");
    strcpy(g_agent_version.agent_win64, TYPES[0].cur);
    strcpy(g_agent_version.virus, TYPES[1].cur);
    strcpy(g_agent_version.patch, TYPES[2].cur);
    strcpy(g_agent_version.ioa_engine, TYPES[3].cur);
    strcpy(g_agent_version.ioc_engine, TYPES[4].cur);
    // Three matches the versions recorded per package. A lower limit would make the oldest records
    // surplus, and the check after each pass expects an empty delete list.
    g_p2p_package_limit.agent_limit = g_p2p_package_limit.virus_limit = 3;
    g_p2p_package_limit.patch_limit = g_p2p_package_limit.ioac_limit = 3;
    register_load_func();

    timer_init();
    // The process id keeps concurrent runs from sharing a database.
    const std::string db = "bench_reconcile_" + std::to_string(getpid());
    if (test_mongo_uri().empty() || store_test_open(test_mongo_uri(), db) != 0) {
        fprintf(stderr, "no database\n");
        return 1;
    }
    printf("writing %d packages of 5 types, %d registration records...\n", per_type * 5, per_type * 15);
    if (!write_records(db, per_type)) return 1;

    double best_pass = 1e9, best_floor = 1e9, best_loaders = 1e9;
    long docs = 0;
    for (int k = 0; k < passes; k++) {
        // Floor and pass alternate within each round, so a slow spell on the machine or the
        // database tends to touch both sides.
        best_floor = std::min(best_floor, floor_pass(files, db, &docs));

        auto t0 = Clock::now();
        load_all_packages();
        best_pass = std::min(best_pass, seconds_since(t0));
        // Guards the measurement: a pass that registered, deleted or missed packages did different
        // work and its time would mean nothing. With 1000 per type, 15000 records must be
        // confirmed.
        if (!g_complete_load || !s_register_list.empty() || !s_delete_list.empty() ||
            s_all_packages.size() != static_cast<size_t>(per_type * 15)) {
            fprintf(stderr, "pass did not come out as expected: complete %d, register %zu, delete %zu, confirmed %zu\n",
                    g_complete_load, s_register_list.size(), s_delete_list.size(), s_all_packages.size());
            return 1;
        }

        t0 = Clock::now();
        // Runs the loaders again by themselves, outside the timed pass. Each result list is
        // dropped at once, and its release is part of the time.
        for (const auto& row : load_func_map) {
            std::vector<package_info_t> v;
            row.second(v);
        }
        best_loaders = std::min(best_loaders, seconds_since(t0));
    }
    printf("records read per pass    : %ld\n", docs);
    printf("reconciliation pass      : %.3f s (best of %d)\n", best_pass, passes);
    printf("floor (manifests+records): %.3f s\n", best_floor);
    printf("  of which the loaders   : %.3f s (records from the manifests alone)\n", best_loaders);
    // The two minima may come from different rounds. The goal is only printed; the exit code does
    // not depend on it.
    printf("ratio pass / floor       : %.3f (goal <= 1.25)\n", best_pass / best_floor);

    // The store is closed before its database is dropped, and the timers, started before the store
    // was opened, go last.
    store_test_close();
    test_mongo_drop_db(db);
    timer_uninit();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
