// Scheduler containers: start-up values, the gray list, and the exit path that records running
// upgrades as failed and queued ones as not upgrading.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "sched_fixture.h"

namespace {

// The containers and settings are globals, so they are reset on both sides of each test.
class UpgradeCol : public ::testing::Test {
protected:
    void SetUp() override { scheduler_reset_for_test(); }
    void TearDown() override { scheduler_reset_for_test(); }
};

// Each setting gets a value different from its start value and each container one entry, so a line
// that init_col_list() failed to reset would show up here.
TEST_F(UpgradeCol, InitEmptiesContainersAndRestoresStartSettings)
{
    insert_agent_gray_list(3);
    sched_test::queue_agent(4, VERSION_AGENT);
    sched_test::run_agent(5, VERSION_VIRUS);
    s_auto_update = 0;
    s_gray_update = 1;
    s_conn_limits = 50;
    s_conn_limits_for_docker = 7;
    s_conf_magic = 9;
    notify_interval = 1000;
    s_send_times = 0;
    s_mgr_updating = 1;
    s_p2p_conn = 12;

    EXPECT_EQ(0, init_col_list());
    EXPECT_TRUE(s_agent_map.empty());
    EXPECT_TRUE(s_waiting_map.empty());
    EXPECT_TRUE(s_waiting_list.empty());
    EXPECT_TRUE(s_running_map.empty());
    EXPECT_EQ(1, s_auto_update);
    EXPECT_EQ(0, s_gray_update);
    EXPECT_EQ(5u, s_conn_limits);
    EXPECT_EQ(0u, s_conf_magic);
    EXPECT_EQ(999999u, s_conn_limits_for_docker);
    EXPECT_EQ(15000u, notify_interval);
    EXPECT_EQ(3, s_send_times);
    EXPECT_EQ(0, s_mgr_updating);
    EXPECT_EQ(0u, s_p2p_conn);
}

TEST_F(UpgradeCol, GrayListKeepsEachAgentOnce)
{
    LogCapture cap;
    insert_agent_gray_list(7);
    insert_agent_gray_list(7);
    insert_agent_gray_list(2);
    EXPECT_EQ(2u, s_agent_map.size());
    EXPECT_EQ(0u, s_agent_map.at(7));
    // Logged for the repeated insert too, although the map keeps a single entry for agent 7.
    EXPECT_EQ(2, cap.count("allow agent 7 update."));
    clear_agent_gray_list();
    EXPECT_TRUE(s_agent_map.empty());
}

// Just the components in an agent's mask change; the others keep their ED. Flag 5 is 1 + 4, the
// agent program and patch bits, so agent 201 reads 4 at indexes 0 and 2 and 1 elsewhere. Agent 203
// was queued for virus and IOC and reads 0 at indexes 1 and 4.
TEST_F(UpgradeCol, ExitRecordsRunningAsFailedAndWaitingAsNull)
{
    TestStore store;
    ASSERT_TRUE(store.ok);
    for (uint32_t id : {201u, 202u, 203u}) store.insert_agent(id, UPGRADE_STATE_ED);
    sched_test::run_agent(201, VERSION_AGENT | VERSION_PATCH);  // flag 5
    sched_test::run_agent(202, VERSION_BRAND | VERSION_APP | VERSION_IOA);
    sched_test::queue_agent(203, VERSION_VIRUS | VERSION_IOC);
    insert_agent_gray_list(201);

    destroy_col_list();
    EXPECT_TRUE(s_running_map.empty());
    EXPECT_TRUE(s_waiting_map.empty());
    EXPECT_TRUE(s_waiting_list.empty());
    EXPECT_TRUE(s_agent_map.empty());
    // The exit path leaves its states in the batch writer, so they are flushed before the database
    // is read.
    db_set_upgrade_state_flush();

    EXPECT_EQ((std::vector<int>{4, 1, 4, 1, 1, 1, 1}), store.states(201));
    EXPECT_EQ((std::vector<int>{1, 1, 1, 4, 1, 4, 4}), store.states(202));
    EXPECT_EQ((std::vector<int>{1, 0, 1, 1, 0, 1, 1}), store.states(203));
}

}  // namespace
