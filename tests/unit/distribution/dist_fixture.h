// Shared pieces of the distribution tests: a temporary installation (executable directory, system
// root, manifests), the manager catalogue, a scripted P2P server, and with DistDbTest the store
// on a database of the test's own. Distribution state is reset around every test.
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent_docs.h"
#include "autolog.h"
#include "cl_event.h"
#include "dirutils.h"
#include "distribution/distribution.h"
#include "distribution/distribution_internal.h"
#include "http_fixture.h"
#include "log_capture.h"
#include "rules/rules.h"
#include "rules/rules_internal.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "test_catalogue.h"
#include "test_dir.h"
#include "test_loop.h"
#include "test_mongo.h"
#include "test_loop.h"

namespace dist_test {

inline void write_file(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

// A manifest entry as JSON text.
inline std::string entry(const std::string& name, const std::string& path, const std::string& md5,
                         const char* version = nullptr)
{
    std::string e = "{\"name\":\"" + name + "\",\"path\":\"" + path + "\",\"md5\":\"" + md5 + "\"";
    if (version) e += std::string(",\"version\":\"") + version + "\"";
    return e + "}";
}

// A record as the reconciliation and the cycle hold it.
inline package_info_t pkg(uint32_t type, const std::string& version, const std::string& path,
                          const std::string& md5 = "m", const std::string& task_id = "")
{
    package_info_t p;
    p.type = type;
    p.hash_type = 1;
    p.version = version;
    p.total_version = version;
    p.package_name = std::filesystem::path(path).filename().string();
    p.package_path = path;
    p.package_md5 = md5;
    p.task_id = task_id;
    return p;
}

inline std::vector<std::string> paths_of(const std::list<package_info_t>& l)
{
    std::vector<std::string> out;
    for (const auto& p : l) out.push_back(p.package_path);
    return out;
}
inline std::vector<std::string> task_ids_of(const std::list<package_info_t>& l)
{
    std::vector<std::string> out;
    for (const auto& p : l) out.push_back(p.task_id);
    return out;
}

// ---- requests and passes run to their end ----
// The service's P2P requests run on the loop; these turn it until the reply has been handled, so
// a test reads like a call that returns the result.

// Turns the loop until `done` holds (a minute at most: longer than any scaled request limit).
inline void wait_for(const bool& done)
{
    EXPECT_TRUE(run_loop_until([&] { return done; }, 60000)) << "a P2P request was not answered";
}
// Until no piece of P2P work runs or waits and no request is in flight.
inline void wait_p2p_idle()
{
    EXPECT_TRUE(run_loop_until([] { return p2p_session_idle(); }, 60000)) << "P2P work still in flight";
}

inline int p2p_register_packages(package_info_t& pack_info)
{
    int ret = 0;
    bool done = false;
    ::p2p_register_packages(pack_info, [&](int r, package_info_t& rec) {
        ret = r;
        pack_info = rec;
        done = true;
    });
    wait_for(done);
    return ret;
}
// An operation that hands back one integer.
inline int run_int(const std::function<void(p2p_int_cb)>& start)
{
    int ret = 0;
    bool done = false;
    start([&](int r) {
        ret = r;
        done = true;
    });
    wait_for(done);
    return ret;
}
inline int p2p_query_register_status(const std::string& task_id)
{
    return run_int([&](p2p_int_cb cb) { ::p2p_query_register_status(task_id, cb); });
}
inline int p2p_connect_statistics()
{
    return run_int([](p2p_int_cb cb) { ::p2p_connect_statistics(cb); });
}
inline int p2p_send_black_ip(const std::string& body)
{
    return run_int([&](p2p_int_cb cb) { ::p2p_send_black_ip(body, cb); });
}
inline int p2p_query_all_tasks(std::set<std::string>& set_task_ids)
{
    int ret = 0;
    bool done = false;
    ::p2p_query_all_tasks([&](int r, std::set<std::string>& ids) {
        ret = r;
        set_task_ids.insert(ids.begin(), ids.end());
        done = true;
    });
    wait_for(done);
    return ret;
}
inline int p2p_delete_register_packages(const std::string& body, std::vector<std::string>& task_ids)
{
    int ret = 0;
    bool done = false;
    ::p2p_delete_register_packages(body, [&](int r, std::vector<std::string>& ids) {
        ret = r;
        task_ids.insert(task_ids.end(), ids.begin(), ids.end());
        done = true;
    });
    wait_for(done);
    return ret;
}
inline int cmp_packages_diff(uint32_t type, const std::string& cur_ver, load_json_func json_func)
{
    return run_int([&](p2p_int_cb cb) { ::cmp_packages_diff(type, cur_ver, json_func, cb); });
}
// A pass of the cycle or the settings, run to its end.
inline void run_pass(void (*pass)(p2p_done_t))
{
    bool done = false;
    pass([&] { done = true; });
    wait_for(done);
}
inline void register_packages() { run_pass(::register_packages); }
inline void query_packages_status() { run_pass(::query_packages_status); }
inline void delete_packages_info() { run_pass(::delete_packages_info); }
inline void check_all_p2p_data() { run_pass(::check_all_p2p_data); }
inline void send_not_disp_agent() { run_pass(::send_not_disp_agent); }
inline int get_cur_connections()
{
    return run_int([](p2p_int_cb cb) { ::get_cur_connections(cb); });
}

// A JSON request body as a tree; fails the test when it is not valid JSON. Owner: the caller.
inline json_t* parse_body(const std::string& body)
{
    json_error_t err;
    json_t* root = json_loads(body.c_str(), 0, &err);
    EXPECT_NE(root, nullptr) << "not JSON: " << body << " (" << err.text << ")";
    return root;
}

// The P2P server's task bookkeeping behind the scripted server: registrations get "task-N" and
// are prepared at once, the query knows them (516 otherwise), deletions confirm known tasks and
// answer "no rows in result set" for others, queryalltasks lists them.
class FakeP2P {
public:
    explicit FakeP2P(ScriptedHttpServer& srv)
    {
        srv.on("p2ptask/register", [this](const std::string& body) {
            std::lock_guard<std::mutex> lock(mu_);
            json_t* req = json_loads(body.c_str(), 0, nullptr);
            std::string url = req ? json_string_value(json_object_get(req, "file_url")) : "";
            json_decref(req);
            // The client reads the task id whatever the code: a 514 without one counts as a
            // failed registration and would not stop the pass.
            if (busy_after_ >= 0 && accepted_ >= busy_after_)
                return HttpReply{200, R"({"code":514,"data":{"task_id":""}})"};
            accepted_++;
            std::string id = "task-" + std::to_string(++next_);
            tasks_[id] = url;
            return HttpReply{200, "{\"code\":1,\"data\":{\"task_id\":\"" + id + "\"}}"};
        });
        srv.on("p2ptask/query", [this](const std::string& body) {
            std::lock_guard<std::mutex> lock(mu_);
            json_t* req = json_loads(body.c_str(), 0, nullptr);
            std::string id = req ? json_string_value(json_object_get(req, "task_id")) : "";
            json_decref(req);
            return HttpReply{200, tasks_.count(id) ? R"({"code":1})" : R"({"code":516})"};
        });
        srv.on("p2ptask/deletetasks", [this](const std::string& body) {
            std::lock_guard<std::mutex> lock(mu_);
            json_t* req = json_loads(body.c_str(), 0, nullptr);
            json_t* infos = json_array();
            size_t i;
            json_t* id;
            json_array_foreach(json_object_get(req, "taskids"), i, id)
            {
                std::string t = json_string_value(id);
                bool known = tasks_.erase(t) > 0;
                json_array_append_new(infos, json_pack("{s:b,s:s,s:s}", "bsuccess", known, "msg",
                                                       known ? "" : "sql: no rows in result set", "taskid", t.c_str()));
            }
            json_decref(req);
            return reply_with("infos", infos);
        });
        srv.on("p2ptask/queryalltasks", [this](const std::string&) {
            std::lock_guard<std::mutex> lock(mu_);
            json_t* infos = json_array();
            for (const auto& t : tasks_) json_array_append_new(infos, json_pack("{s:s}", "taskId", t.first.c_str()));
            return reply_with("infos", infos);
        });
    }
    // Registrations beyond `n` accepted ones are answered 514 (negative: never).
    void busy_after(int n)
    {
        std::lock_guard<std::mutex> lock(mu_);
        busy_after_ = n;
        accepted_ = 0;
    }
    void add_task(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(mu_);
        tasks_[id] = "";
    }
    void forget_all()
    {
        std::lock_guard<std::mutex> lock(mu_);
        tasks_.clear();
    }
    std::vector<std::string> tasks()
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        for (const auto& t : tasks_) out.push_back(t.first);
        return out;
    }

private:
    static HttpReply reply_with(const char* key, json_t* infos)
    {
        json_t* root = json_pack("{s:i,s:{s:o}}", "code", 1, "data", key, infos);
        char* text = json_dumps(root, JSON_COMPACT);
        HttpReply r{200, text};
        free(text);
        json_decref(root);
        return r;
    }
    std::mutex mu_;
    std::map<std::string, std::string> tasks_;  // task id -> file URL
    int next_ = 0;
    int busy_after_ = -1;
    int accepted_ = 0;
};

class DistTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(OstHttpInit(), 0);
        distribution_reset_for_test();
        scheduler_reset_for_test();
        root_ = tmp_.path();
        // The manager two levels below the root, so that the P2P server's configuration
        // ("@/.." + "/../../P2PServer/conf/config.json") stays inside the root.
        mgr_ = root_ + "/opt/manager";
        std::filesystem::create_directories(mgr_ + "/bin");
        std::filesystem::create_directories(mgr_ + "/config");
        std::filesystem::create_directories(root_ + "/sys/tmp");
        dirutils_set_exe_dir((mgr_ + "/bin").c_str());
        dirutils_set_sysroot((root_ + "/sys").c_str());
        rules_reset_mgr_type_for_test();  // the lite-edition marker is looked for under this root
        test_fill_catalogue();
        g_p2p_server_port = static_cast<uint32_t>(srv_.port());
        register_load_func();
    }
    void TearDown() override
    {
        distribution_reset_for_test();
        scheduler_reset_for_test();
        dirutils_set_exe_dir(nullptr);
        dirutils_set_sysroot(nullptr);
        rules_reset_mgr_type_for_test();
    }

    // "@/../packages/<name>" and "/data/download/product/edr/<name>" of the temporary installation.
    std::string packages(const std::string& name) const { return mgr_ + "/bin/../packages/" + name; }
    std::string config(const std::string& name) const { return mgr_ + "/config/" + name; }
    std::string p2p_server_conf() const { return root_ + "/P2PServer/conf/config.json"; }
    std::string download(const std::string& name) const { return root_ + "/sys/data/download/product/edr/" + name; }
    std::string sys(const std::string& abs) const { return root_ + "/sys" + abs; }

    // Manifests of every type with one package each, versions matching the catalogue.
    void write_minimal_manifests()
    {
        write_file(packages("agent.json"),
                   "{\"components\":[" + entry("a", "packages/agent/a.tgz", "ma", "3.6.4") + "]}");
        write_file(packages("virus/virus.json"),
                   "{\"version\":{\"virusdbs\":\"20240101\",\"sections\":[]},\"virusdbs\":[" +
                       entry("v", "packages/virus/v.tgz", "mv") + "]}");
        std::string patch = "{\"version\":{\"patchdbs\":\"20240201\"}";
        const char* keys[] = {"patchdbs",          "linux_patchdbs",        "app_patchdbs",
                              "domestic_patchdbs", "domestic_app_patchdbs", "fix_gch",
                              "agent_gch_script"};
        for (const char* k : keys) patch += std::string(",\"") + k + "\":[]";
        patch += ",\"patchdbs\":[" + entry("p", "edr/patch/p.tgz", "mp") + "]}";
        write_file(download("patch_version.json"), patch);
        write_file(download("ioa_version.json"), "{\"version\":{\"ioadbs\":\"500\"},\"ioadbs_linux\":[" +
                                                     entry("i", "edr/ioa/i.tgz", "mi") + "],\"ioadbs_win\":[]}");
        write_file(download("ioc_version.json"),
                   "{\"version\":{\"iocdbs\":\"2.0\"},\"iocdbs\":[" + entry("c", "edr/ioc/c.tgz", "mc", "2.0") + "]}");
    }

    TestDir tmp_{"dist_test_"};
    std::string root_;
    std::string mgr_;  // the manager's installation: "@" is its bin
    ScriptedHttpServer srv_;
};

// With the store opened on a database of the test's own.
class DistDbTest : public DistTest {
protected:
    void SetUp() override
    {
        DistTest::SetUp();
        timer_init();
        uri_ = test_mongo_uri();
        ASSERT_FALSE(uri_.empty()) << "no database server for the tests";
        db_ = test_db_name();
        ASSERT_EQ(store_test_open(uri_, db_), 0);
    }
    void TearDown() override
    {
        p2p_shutdown();
        store_test_close();
        test_mongo_drop_db(db_);
        expect_loop_closes_empty();
        DistTest::TearDown();
    }

    mongoc_collection_t* records() { return test_collection(db_, "peer_upgrade"); }
    // Inserts a registration document given as canonical extended JSON.
    void insert_record(const std::string& json) { test_insert_json(db_, json, "peer_upgrade"); }
    void insert_record(uint32_t type, const std::string& version, const std::string& path, const std::string& md5,
                       const std::string& task_id)
    {
        insert_record("{\"task_id\":\"" + task_id + "\",\"type\":{\"$numberLong\":\"" + std::to_string(type) +
                      "\"},\"version\":\"" + version + "\",\"package_name\":\"n\",\"md5\":\"" + md5 + "\",\"path\":\"" +
                      path + "\"}");
    }
    // Task ids of the stored documents, sorted.
    std::vector<std::string> stored_task_ids()
    {
        mongoc_collection_t* c = records();
        bson_t empty = BSON_INITIALIZER;
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, &empty, nullptr, nullptr);
        const bson_t* doc;
        std::vector<std::string> out;
        while (mongoc_cursor_next(cur, &doc)) {
            bson_iter_t it;
            out.push_back(bson_iter_init_find(&it, doc, "task_id") && BSON_ITER_HOLDS_UTF8(&it)
                              ? bson_iter_utf8(&it, nullptr)
                              : "<none>");
        }
        mongoc_cursor_destroy(cur);
        mongoc_collection_destroy(c);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string uri_;
    std::string db_;
};

}  // namespace dist_test
