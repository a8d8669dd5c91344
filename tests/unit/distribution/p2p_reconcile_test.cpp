// Reconciliation against the real database and a P2P server that keeps tasks: which packages are
// queued for registration, which registrations are deleted, and when a pass counts as complete.
#include "dist_fixture.h"

using namespace dist_test;

namespace {

class ReconcileTest : public DistDbTest {
protected:
    void SetUp() override
    {
        DistDbTest::SetUp();
        g_p2p_package_limit.agent_limit = g_p2p_package_limit.virus_limit = 5;
        g_p2p_package_limit.patch_limit = g_p2p_package_limit.ioac_limit = 5;
    }
    // A registration both in the database and on the server.
    void registered(uint32_t type, const std::string& version, const std::string& path, const std::string& md5,
                    const std::string& task_id)
    {
        insert_record(type, version, path, md5, task_id);
        fake_.add_task(task_id);
    }
    void agent_manifest(const std::vector<std::string>& entries)
    {
        std::string text = "{\"components\":[";
        for (size_t i = 0; i < entries.size(); i++) text += (i ? "," : "") + entries[i];
        write_file(packages("agent.json"), text + "]}");
    }
    std::vector<std::string> deleted_in_requests()
    {
        std::vector<std::string> out;
        for (const auto& body : srv_.bodies("p2ptask/deletetasks")) {
            json_t* req = parse_body(body);
            size_t i;
            json_t* id;
            json_array_foreach(json_object_get(req, "taskids"), i, id) out.push_back(json_string_value(id));
            json_decref(req);
        }
        return out;
    }
    std::vector<std::string> all_task_ids()
    {
        std::vector<std::string> out;
        for (const auto& e : s_all_packages) out.push_back(e.first);
        return out;
    }

    FakeP2P fake_{srv_};
};

TEST_F(ReconcileTest, LimitPushesTheOldestVersionOutBeforeTheComparison)
{
    g_p2p_package_limit.agent_limit = 2;
    registered(1, "1.0.1", "packages/a.tgz", "ma", "t1");
    registered(1, "1.0.1", "packages/b.tgz", "mb", "t2");
    registered(1, "1.0.2", "packages/a.tgz", "ma", "t3");
    agent_manifest({entry("a", "packages/a.tgz", "ma", "1.0.3"), entry("b", "packages/b.tgz", "mb", "1.0.3")});

    LogCapture cap;
    ASSERT_EQ(cmp_packages_diff(1, "1.0.3", load_component_data), 0);
    // 1.0.1, 1.0.2 and the current 1.0.3 exceed the limit by one: 1.0.1 goes, at once.
    EXPECT_EQ(deleted_in_requests(), (std::vector<std::string>{"t1", "t2"}));
    EXPECT_TRUE(cap.contains("type 1 packages, version 1.0.1 delete 2 packages"));
    EXPECT_TRUE(s_delete_list.empty());
    EXPECT_EQ(stored_task_ids(), (std::vector<std::string>{"t3"}));
    EXPECT_EQ(all_task_ids(), (std::vector<std::string>{"t3"}));
    EXPECT_EQ(fake_.tasks(), (std::vector<std::string>{"t3"}));
    // Nothing is registered under 1.0.3 yet.
    EXPECT_EQ(paths_of(s_register_list), (std::vector<std::string>{"packages/a.tgz", "packages/b.tgz"}));
    for (const auto& p : s_register_list) EXPECT_EQ(p.total_version, "1.0.3");
}

// A registration whose task id and path are longer than any buffer is recognised at the next
// start: nothing is registered twice, and the consistency check finds the task on the server.
TEST_F(ReconcileTest, LongTaskIdsAndPathsMatchWhatWasRegistered)
{
    const std::string task(64, 'f');
    const std::string path = "packages/" + std::string(260, 'a') + ".tgz";
    registered(1, "3.6.4", path, "ma", task);
    agent_manifest({entry("a", path, "ma", "3.6.4")});
    ASSERT_EQ(cmp_packages_diff(1, "3.6.4", load_component_data), 0);
    EXPECT_TRUE(s_register_list.empty());
    EXPECT_TRUE(s_delete_list.empty());
    EXPECT_EQ(all_task_ids(), (std::vector<std::string>{task}));

    g_complete_load = s_reg_list_flag = s_qry_list_flag = 1;
    check_all_p2p_data();
    EXPECT_TRUE(s_delete_list.empty());
    EXPECT_EQ(g_reload_p2p, 0);
}

TEST_F(ReconcileTest, CurrentVersionSameMd5KeptChangedMd5Replaced)
{
    registered(1, "1.0.3", "packages/a.tgz", "ma", "t1");
    registered(1, "1.0.3", "packages/b.tgz", "old", "t2");
    registered(1, "1.0.3", "packages/gone.tgz", "mg", "t3");  // no manifest lists it any more
    agent_manifest({entry("a", "packages/a.tgz", "ma", "1.0.3"), entry("b", "packages/b.tgz", "mb", "1.0.3")});

    LogCapture cap;
    ASSERT_EQ(cmp_packages_diff(1, "1.0.3", load_component_data), 0);
    EXPECT_EQ(paths_of(s_register_list), (std::vector<std::string>{"packages/b.tgz"}));
    EXPECT_EQ(s_register_list.front().package_md5, "mb");
    EXPECT_EQ(task_ids_of(s_delete_list), (std::vector<std::string>{"t2"}));
    EXPECT_TRUE(
        cap.contains("packages type 1, version 1.0.3, still need register 1 packages, already register 3 packages"));
    EXPECT_EQ(srv_.count("p2ptask/deletetasks"), 0u);  // only the limit deletes at once
}

TEST_F(ReconcileTest, PackagesRegisteredUnderTheirOwnOrAThirdVersion)
{
    registered(1, "extra", "packages/extra/tool_1.2.tgz", "mt", "t1");
    registered(1, "1.0.0", "packages/dom.tgz", "md", "t2");
    agent_manifest({entry("tool", "packages/extra/tool_1.2.tgz", "mt", "1.0.3"),
                    entry("dom", "packages/dom.tgz", "md", "1.0.1"), entry("a", "packages/a.tgz", "ma", "1.0.3")});

    LogCapture cap;
    ASSERT_EQ(cmp_packages_diff(1, "1.0.3", load_component_data), 0);
    // "extra" is found in its own group and counts as registered; dom is registered under 1.0.0
    // only, which is neither the current version nor its own: it is registered again.
    EXPECT_EQ(paths_of(s_register_list), (std::vector<std::string>{"packages/dom.tgz", "packages/a.tgz"}));
    EXPECT_TRUE(s_delete_list.empty());
    EXPECT_TRUE(cap.contains("still need register 2 packages, already register 1 packages"));
}

// A limit of 0 would push the current version out while its packages count as registered.
TEST_F(ReconcileTest, ALimitOfZeroCountsAsOne)
{
    g_p2p_package_limit.agent_limit = 0;
    registered(1, "1.0.3", "packages/a.tgz", "ma", "t1");
    agent_manifest({entry("a", "packages/a.tgz", "ma", "1.0.3")});
    LogCapture cap;
    ASSERT_EQ(cmp_packages_diff(1, "1.0.3", load_component_data), 0);
    EXPECT_TRUE(cap.contains("type 1 already have 1 versions, not exceed limits 1"));
    EXPECT_EQ(srv_.count("p2ptask/deletetasks"), 0u);
    EXPECT_EQ(stored_task_ids(), (std::vector<std::string>{"t1"}));
    EXPECT_TRUE(s_register_list.empty());

    registered(1, "1.0.2", "packages/a.tgz", "ma", "t0");
    reset_p2p_data();
    ASSERT_EQ(cmp_packages_diff(1, "1.0.3", load_component_data), 0);
    EXPECT_EQ(deleted_in_requests(), (std::vector<std::string>{"t0"}));
    EXPECT_EQ(stored_task_ids(), (std::vector<std::string>{"t1"}));
    EXPECT_TRUE(s_register_list.empty());
}

// The limit may push out a version the manifests still list (an older platform's agent, or the
// current version when a newer one is registered): its packages must be published again in the
// same pass, or they would be missing from the server until some later pass.
TEST_F(ReconcileTest, APackageWhoseVersionIsPushedOutIsRegisteredAgain)
{
    g_p2p_package_limit.agent_limit = 2;
    registered(1, "3.5.0", "packages/dom.tgz", "md", "t1");
    registered(1, "3.6.3", "packages/a.tgz", "m0", "t2");
    registered(1, "3.6.4", "packages/a.tgz", "ma", "t3");
    agent_manifest({entry("a", "packages/a.tgz", "ma", "3.6.4"), entry("dom", "packages/dom.tgz", "md", "3.5.0")});
    ASSERT_EQ(cmp_packages_diff(1, "3.6.4", load_component_data), 0);
    EXPECT_EQ(deleted_in_requests(), (std::vector<std::string>{"t1"}));
    EXPECT_EQ(paths_of(s_register_list), (std::vector<std::string>{"packages/dom.tgz"}));
    EXPECT_TRUE(s_delete_list.empty());
}

TEST_F(ReconcileTest, InvalidCurrentVersions)
{
    write_minimal_manifests();
    struct Row {
        const char* why;
        char* field;
        const char* value;
        int complete;
        std::vector<std::string> registered;
        const char* message;
    };
    const std::vector<std::string> all = {"packages/agent/a.tgz", "packages/virus/v.tgz", "edr/patch/p.tgz",
                                          "edr/ioa/i.tgz", "edr/ioc/c.tgz"};
    const Row rows[] = {
        {"IOA 0: skipped, the pass completes",
         g_agent_version.ioa_engine,
         "0",
         1,
         {"packages/agent/a.tgz", "packages/virus/v.tgz", "edr/patch/p.tgz", "edr/ioc/c.tgz"},
         "type 8 not support or version incorrect"},
        {"IOC 0.0: skipped, the pass completes",
         g_agent_version.ioc_engine,
         "0.0",
         1,
         {"packages/agent/a.tgz", "packages/virus/v.tgz", "edr/patch/p.tgz", "edr/ioa/i.tgz"},
         "type 16, version 0.0 invalid"},
        {"patch empty: the pass ends after types 1 and 2",
         g_agent_version.patch,
         "",
         0,
         {"packages/agent/a.tgz", "packages/virus/v.tgz"},
         "type 4, version  invalid"},
        {"agent 0: the pass ends at once", g_agent_version.agent_win64, "0", 0, {}, "type 1, version 0 invalid"},
        {"all valid", g_agent_version.mgr_version, "", 1, all, "type 16 totally have 1 packages"},
    };
    for (const auto& row : rows) {
        char saved[64];
        strcpy(saved, row.field);
        strcpy(row.field, row.value);
        s_reg_list_flag = 1;
        LogCapture cap;
        load_all_packages();
        wait_p2p_idle();
        EXPECT_EQ(g_complete_load, row.complete) << row.why;
        if (row.complete) {
            EXPECT_EQ(s_reg_list_flag, 0) << row.why;
        }
        EXPECT_EQ(paths_of(s_register_list), row.registered) << row.why;
        EXPECT_TRUE(cap.contains(row.message)) << row.why;
        strcpy(row.field, saved);
    }
}

TEST_F(ReconcileTest, AManifestErrorAbandonsThePassKeepingEarlierTypes)
{
    write_minimal_manifests();
    write_file(download("ioa_version.json"), "{\"version\":{}}");
    s_delete_list.push_back(pkg(1, "1", "x", "m", "stale"));  // reset by the pass
    LogCapture cap;
    load_all_packages();
    wait_p2p_idle();
    EXPECT_EQ(g_complete_load, 0);
    EXPECT_EQ(paths_of(s_register_list),
              (std::vector<std::string>{"packages/agent/a.tgz", "packages/virus/v.tgz", "edr/patch/p.tgz"}));
    EXPECT_TRUE(s_delete_list.empty());
    EXPECT_TRUE(cap.contains("load type 8 failed, need to reload packages"));
    EXPECT_TRUE(cap.contains("compare type 8 packages error, need retry"));
}

TEST_F(ReconcileTest, LiteEditionLeavesVirusPackagesAlone)
{
    write_minimal_manifests();
    registered(2, "20240101", "packages/virus/v.tgz", "mv", "tv");
    registered(1, "3.6.4", "packages/agent/a.tgz", "ma", "ta");
    write_file(sys("/zt/dc/config/version_lite_flag"), "");
    load_all_packages();
    wait_p2p_idle();
    EXPECT_EQ(g_complete_load, 1);
    EXPECT_EQ(all_task_ids(), (std::vector<std::string>{"ta"}));
    EXPECT_EQ(paths_of(s_register_list),
              (std::vector<std::string>{"edr/patch/p.tgz", "edr/ioa/i.tgz", "edr/ioc/c.tgz"}));
}

}  // namespace
