// The administrator's settings from agent_upgrade.conf: the magic value as change detector, the
// limits' corrections, the gray white list, and the failure paths.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "sched_fixture.h"

using sched_test::ConfRoot;

namespace {

// Tests write agent_upgrade.conf through conf, call load_agent_upgrade_conf() and then read the
// scheduler's globals directly. Those globals outlive a test, so they are reset on both sides of
// it; after a reset the magic is 0, automatic update is 1 and the connection limit is 5.
class UpgradeConf : public ::testing::Test {
protected:
    ConfRoot conf;
    void SetUp() override
    {
        scheduler_reset_for_test();
        // An unopenable file is tried three times; with no delay between tries the failure test
        // does not have to wait.
        load_conf_set_retry_delay_for_test(0);
    }
    void TearDown() override { scheduler_reset_for_test(); }
};

struct Settings {
    uint32_t magic;
    int auto_update;
    int gray_update;
    uint32_t conn;
    uint32_t docker;
};

TEST_F(UpgradeConf, CommonKeysAppliedWithTheirCorrections)
{
    // The expected defaults differ from the values a reset leaves, so a value that was merely kept
    // shows up: with every key absent, auto_update goes from 1 to 0 and conn_limit from 5 to 0. A
    // negative or non-numeric conn_limit ends as 0, while a docker limit of 0 or below ends as
    // 999999.
    const struct {
        const char* common;
        Settings expect;
    } cases[] = {
        {"", {1, 0, 0, 0, 999999}},  // every key absent: the defaults
        {"magic = 7\nauto_update = 1\ngray_update = 0\nconn_limit = 20\ndocker_conn_limit_inner = 40\n",
         {7, 1, 0, 20, 40}},
        {"magic = 8\nauto_update = 1\nconn_limit = -5\n", {8, 1, 0, 0, 999999}},
        {"magic = 9\nauto_update = 1\ndocker_conn_limit_inner = 0\n", {9, 1, 0, 0, 999999}},
        {"magic = 10\nauto_update = 1\ndocker_conn_limit_inner = -3\n", {10, 1, 0, 0, 999999}},
        {"magic = 11\nauto_update = 1\nconn_limit = abc\n", {11, 1, 0, 0, 999999}},
    };
    for (const auto& c : cases) {
        scheduler_reset_for_test();
        conf.write(std::string("[/common]\n") + c.common);
        load_agent_upgrade_conf();
        EXPECT_EQ(c.expect.magic, s_conf_magic) << c.common;
        EXPECT_EQ(c.expect.auto_update, s_auto_update) << c.common;
        EXPECT_EQ(c.expect.gray_update, s_gray_update) << c.common;
        EXPECT_EQ(c.expect.conn, s_conn_limits) << c.common;
        EXPECT_EQ(c.expect.docker, s_conn_limits_for_docker) << c.common;
    }
}

TEST_F(UpgradeConf, SameMagicChangesNothing)
{
    conf.write("[/common]\nmagic = 3\nauto_update = 1\nconn_limit = 10\n");
    load_agent_upgrade_conf();
    // The first load must have taken effect, or the unchanged values below would prove nothing.
    ASSERT_EQ(10u, s_conn_limits);

    conf.write("[/common]\nmagic = 3\nauto_update = 0\nconn_limit = 30\n");
    // Queued after the first load, so only the second could remove it. Applying auto_update = 0
    // would empty the queue.
    sched_test::queue_agent(5, VERSION_AGENT);
    LogCapture cap;
    load_agent_upgrade_conf();
    EXPECT_EQ(10u, s_conn_limits);
    EXPECT_EQ(1, s_auto_update);
    EXPECT_EQ(1u, s_waiting_map.size());  // the queue is left alone too
    // The file is still read and its new values logged (limit 30, auto 0); only applying them is
    // skipped.
    EXPECT_TRUE(cap.contains("agent upgrade conf: magic:3, limit:30, auto:0, gray:0"));
    EXPECT_FALSE(cap.contains("update config change"));
    ledger_drop_all();
}

TEST_F(UpgradeConf, MagicZeroIsNeverApplied)
{
    // Zero is also what s_conf_magic holds after a reset, so this file does not count as a change.
    // An absent magic key is different: it reads as 1 and is applied.
    conf.write("[/common]\nmagic = 0\nauto_update = 0\nconn_limit = 10\n");
    load_agent_upgrade_conf();
    EXPECT_EQ(5u, s_conn_limits);
    EXPECT_EQ(1, s_auto_update);
}

TEST_F(UpgradeConf, WhiteListReadUntilFirstAbsentOrZeroKey)
{
    const struct {
        const char* gray;
        // In ascending order, as s_agent_map iterates: the file that lists 4294967295 before 101
        // still yields 101 first.
        std::vector<uint32_t> agents;
    } cases[] = {
        {"[/gray]\nsetting = 2\n[/gray/white_agent/]\n0 = 101\n1 = 102\n3 = 104\n", {101, 102}},
        {"[/gray]\nsetting = 3\n[/gray/white_agent/]\n0 = 101\n1 = 0\n2 = 103\n", {101}},
        {"[/gray]\nsetting = 1\n[/gray/white_agent/]\n0 = 101\n", {}},  // no bit 2: list not in force
        {"[/gray]\nsetting = 2\n[/gray/white_agent/]\n0 = 4294967295\n1 = 101\n", {101, 4294967295u}},
        {"[/gray]\nsetting = 2\n", {}},  // no white list object
    };
    // Raised before each write, giving 101, 102 and so on. Without a new magic the later cases
    // would be ignored, since nothing is reset between them.
    uint32_t magic = 100;
    for (const auto& c : cases) {
        insert_agent_gray_list(999);  // a list from an earlier generation is replaced
        conf.write("[/common]\nmagic = " + std::to_string(++magic) + "\nauto_update = 1\ngray_update = 1\n" + c.gray);
        load_agent_upgrade_conf();
        std::vector<uint32_t> got;
        for (const auto& [id, v] : s_agent_map) got.push_back(id);
        EXPECT_EQ(c.agents, got) << c.gray;
        EXPECT_EQ(1, s_gray_update);
    }
}

TEST_F(UpgradeConf, MissingGrayObjectLeavesListEmptyAndQueueAlone)
{
    // A list entry from before the load, so that an empty map afterwards proves it was cleared.
    insert_agent_gray_list(1);
    sched_test::queue_agent(5, VERSION_AGENT);
    conf.write("[/common]\nmagic = 4\nauto_update = 1\ngray_update = 1\n");
    LogCapture cap;
    load_agent_upgrade_conf();
    EXPECT_TRUE(s_agent_map.empty());
    EXPECT_EQ(1u, s_waiting_map.size());
    EXPECT_TRUE(cap.contains("get cfgc: /gray failed"));
    ledger_drop_all();
}

TEST_F(UpgradeConf, UnreadableFileTriedThreeTimesAndSettingsKept)
{
    conf.remove();
    LogCapture cap;
    load_agent_upgrade_conf();
    EXPECT_EQ(3, cap.count("try open agent_upgrade.conf failed, try"));
    EXPECT_TRUE(cap.contains("try open agent_upgrade.conf failed, try 3"));
    EXPECT_TRUE(cap.contains("open agent cfg error, mgr_upgrade local agent_upgrade.conf"));
    EXPECT_EQ(0u, s_conf_magic);
    EXPECT_EQ(1, s_auto_update);
    EXPECT_EQ(5u, s_conn_limits);

    conf.write("[/other]\nmagic = 5\n");  // no "/common": nothing changes
    LogCapture cap2;
    load_agent_upgrade_conf();
    EXPECT_TRUE(cap2.contains("open mgr_upgrade local agent_upgrade.conf successed"));
    EXPECT_TRUE(cap2.contains("get cfgc: /common failed"));
    EXPECT_EQ(0u, s_conf_magic);
}

TEST_F(UpgradeConf, ReadAttrParsesBase10WithDefault)
{
    // Without an object the default comes back.
    EXPECT_EQ(42u, read_cfgc_attr(nullptr, "x", 42));
    conf.write("[/common]\na = 0x10\nb = 017\nc = 12abc\n");
    cfgc_t* cfg = cfgc_open("mgr_upgrade", "local", "agent_upgrade.conf");
    ASSERT_NE(nullptr, cfg);
    xmsg_t* obj = cfgc_get_object(cfg, 79, "/common", nullptr, 0);
    ASSERT_NE(nullptr, obj);
    // Base 10 stops at the x, so 0x10 gives 0 and not the default 9; 017 is 17, not octal 15;
    // 12abc keeps its leading 12. Only the absent key d gives 9.
    EXPECT_EQ(0u, read_cfgc_attr(obj, "a", 9));
    EXPECT_EQ(17u, read_cfgc_attr(obj, "b", 9));
    EXPECT_EQ(12u, read_cfgc_attr(obj, "c", 9));
    EXPECT_EQ(9u, read_cfgc_attr(obj, "d", 9));
    xmsg_release(obj);
    cfgc_close(cfg);
}

// Switching automatic update off empties the queue and clears the states it announced.
TEST_F(UpgradeConf, AutoUpdateOffWritesNullForQueuedComponents)
{
    TestStore store;
    ASSERT_TRUE(store.ok);
    store.insert_agent(101, UPGRADE_STATE_WAITING);
    store.insert_agent(102, UPGRADE_STATE_WAITING);
    sched_test::queue_agent(102, VERSION_BRAND | VERSION_APP);
    sched_test::queue_agent(101, VERSION_AGENT | VERSION_PATCH | VERSION_IOC);

    conf.write("[/common]\nmagic = 12\nauto_update = 0\n");
    load_agent_upgrade_conf();
    EXPECT_TRUE(s_waiting_map.empty());
    EXPECT_TRUE(s_waiting_list.empty());
    db_set_upgrade_state_flush();

    // Positions are program, virus, patch, IOA, IOC, brand, application. Agent 101 was queued for
    // the first, third and fifth, which become 0; the others keep the stored WAITING (3).
    EXPECT_EQ((std::vector<int>{0, 3, 0, 3, 0, 3, 3}), store.states(101));
    EXPECT_EQ((std::vector<int>{3, 3, 3, 3, 3, 0, 0}), store.states(102));
}

}  // namespace
