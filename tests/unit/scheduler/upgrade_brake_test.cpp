// The rollout brake: the window arithmetic, which settlings it judges, and how dispatch passes over
// agents waiting for a held component.
#include <gtest/gtest.h>

#include "autolog.h"
#include "cycle_fixture.h"
#include "log_capture.h"

namespace {

class UpgradeBrake : public cycle_test::CycleTest {
protected:
    void SetUp() override
    {
        CycleTest::SetUp();
        brake_reset_for_test();
        sched_counters_reset_for_test();
    }
    void TearDown() override
    {
        brake_reset_for_test();
        sched_counters_reset_for_test();
        CycleTest::TearDown();
    }
    // One virus upgrade settled after a report of `status`.
    static void settle(int status, settle_outcome_t outcome)
    {
        sched_count_report(status);
        brake_record(VERSION_VIRUS, outcome);
    }
    static scheduler_metrics_t metrics()
    {
        scheduler_metrics_t m;
        scheduler_metrics(&m);
        return m;
    }
};

TEST_F(UpgradeBrake, OnlyAFullWindowAtTheLimitTrips)
{
    struct Case {
        const char* why;
        uint32_t percent, settled, failures, window;
        bool trips;
    } cases[] = {
        {"off", 0, 50, 50, 50, false},
        {"30 % of 50: 14 failures are below", 30, 50, 14, 50, false},
        {"30 % of 50: 15 failures reach it", 30, 50, 15, 50, true},
        {"a window not yet full says nothing", 30, 49, 49, 50, false},
        {"100 %: one success keeps it open", 100, 50, 49, 50, false},
        {"100 %: every one failed", 100, 50, 50, 50, true},
        {"1 % of 50: a single failure", 1, 50, 1, 50, true},
        {"no overflow with the largest window", 99, 10000, 9900, 10000, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.trips, brake_trips_at(c.percent, c.settled, c.failures, c.window)) << c.why;
}

TEST_F(UpgradeBrake, TheWindowSlidesAndTheTripIsLoggedOnce)
{
    brake_configure(75, 4);
    LogCapture cap;
    // F S F S: 2 of 4; F drops the oldest F: still 2 of 4; F: 3 of 4 trips.
    const settle_outcome_t seq[] = {SETTLE_NULL, SETTLE_ED, SETTLE_FAILED, SETTLE_ED, SETTLE_NULL};
    for (settle_outcome_t o : seq) settle(UPGRADE_STATUS_ERROR, o);
    EXPECT_FALSE(brake_is_held(UPGRADE_COMPONENT_VIRUS));
    settle(UPGRADE_STATUS_SUCCESS, SETTLE_NULL);  // a "success" that left the component behind
    EXPECT_TRUE(brake_is_held(UPGRADE_COMPONENT_VIRUS));
    EXPECT_FALSE(brake_is_held(UPGRADE_COMPONENT_AGENT));
    settle(UPGRADE_STATUS_ERROR, SETTLE_NULL);
    EXPECT_EQ(1, cap.count("rollout brake: virus held, 3 of the last 4 settled upgrades failed (limit 75%)"));
    EXPECT_EQ(1, cap.count_level(ET_ERROR));

    const scheduler_metrics_t m = metrics();
    EXPECT_EQ(1u, m.brake_held[UPGRADE_COMPONENT_VIRUS]);
    EXPECT_EQ(1u, m.brake_trips[UPGRADE_COMPONENT_VIRUS]);
    EXPECT_EQ(3u, m.brake_failures[UPGRADE_COMPONENT_VIRUS]);  // the oldest failure has left the window
    EXPECT_EQ(4u, m.brake_settled[UPGRADE_COMPONENT_VIRUS]);
    EXPECT_EQ(75u, m.brake_percent);
    EXPECT_EQ(2u, m.settled[UPGRADE_COMPONENT_VIRUS][SETTLE_ED]);
    EXPECT_EQ(4u, m.settled[UPGRADE_COMPONENT_VIRUS][SETTLE_NULL]);
    EXPECT_EQ(6u, m.reports[UPGRADE_STATUS_ERROR]);

    char text[128];
    brake_describe(text, sizeof(text));
    EXPECT_STREQ("on 75% of 4; held: virus 3/4", text);
}

// A postponed upgrade, an undelivered notification or a hello says nothing about the package: the
// settlings they cause are counted, not judged. A timeout is judged whatever report came before.
TEST_F(UpgradeBrake, OnlyTriedUpgradesAndTimeoutsAreJudged)
{
    brake_configure(50, 2);
    for (int status : {UPGRADE_STATUS_DELAY, UPGRADE_STATUS_FAIL, UPGRADE_STATUS_HELLO})
        for (int i = 0; i < 3; i++) settle(status, SETTLE_NULL);
    EXPECT_EQ(0u, metrics().brake_settled[UPGRADE_COMPONENT_VIRUS]);
    EXPECT_EQ(9u, metrics().settled[UPGRADE_COMPONENT_VIRUS][SETTLE_NULL]);

    brake_record(VERSION_VIRUS | VERSION_PATCH, SETTLE_TIMEOUT_FAILED);
    brake_record(VERSION_VIRUS | VERSION_PATCH, SETTLE_TIMEOUT_ED);
    EXPECT_TRUE(brake_is_held(UPGRADE_COMPONENT_VIRUS));
    EXPECT_TRUE(brake_is_held(UPGRADE_COMPONENT_PATCH));
}

TEST_F(UpgradeBrake, SettingsResumeAndManagerUpdateRelease)
{
    LogCapture cap;
    // Off by default: failures are counted, nothing is held.
    for (int i = 0; i < 60; i++) settle(UPGRADE_STATUS_ERROR, SETTLE_NULL);
    EXPECT_FALSE(brake_is_held(UPGRADE_COMPONENT_VIRUS));
    EXPECT_EQ(0u, metrics().brake_window);

    brake_configure(0, 0);  // unchanged: nothing logged
    EXPECT_FALSE(cap.contains("rollout brake"));
    brake_configure(500, 0);  // above 100 % and no window: 100 % of 50
    EXPECT_TRUE(cap.contains("rollout brake on: 100% of the last 50 settled upgrades"));
    brake_configure(50, 2);
    settle(UPGRADE_STATUS_ERROR, SETTLE_NULL);
    brake_configure(50, 2);  // the same settings keep the window
    settle(UPGRADE_STATUS_ERROR, SETTLE_NULL);
    ASSERT_TRUE(brake_is_held(UPGRADE_COMPONENT_VIRUS));

    EXPECT_EQ(-1, brake_resume("viruses"));
    EXPECT_EQ(1, brake_resume("agent"));
    EXPECT_EQ(0, brake_resume("virus"));
    EXPECT_TRUE(cap.contains("rollout brake: virus released"));
    EXPECT_EQ(1, brake_resume("virus"));
    // The released component starts with an empty window: one more failure does not trip it.
    settle(UPGRADE_STATUS_ERROR, SETTLE_NULL);
    EXPECT_FALSE(brake_is_held(UPGRADE_COMPONENT_VIRUS));

    settle(UPGRADE_STATUS_ERROR, SETTLE_NULL);
    ASSERT_TRUE(brake_is_held(UPGRADE_COMPONENT_VIRUS));
    brake_release_all();
    EXPECT_FALSE(brake_is_held(UPGRADE_COMPONENT_VIRUS));

    settle(UPGRADE_STATUS_ERROR, SETTLE_NULL);
    settle(UPGRADE_STATUS_ERROR, SETTLE_NULL);
    ASSERT_TRUE(brake_is_held(UPGRADE_COMPONENT_VIRUS));
    brake_configure(0, 2);  // off: everything released
    EXPECT_FALSE(brake_is_held(UPGRADE_COMPONENT_VIRUS));
    char text[128];
    brake_describe(text, sizeof(text));
    EXPECT_STREQ("off", text);
}

TEST_F(UpgradeBrake, DispatchPassesOverAgentsWaitingOnlyForAHeldComponent)
{
    TestStore store;
    ASSERT_TRUE(store.ok);
    for (uint32_t id = 1; id <= 4; id++) store.insert_agent(id, UPGRADE_STATE_WAITING);
    // Front to back: 1 virus only, 2 virus and agent program, 3 agent program, 4 virus only.
    sched_test::queue_agent(1, VERSION_VIRUS);
    sched_test::queue_agent(2, VERSION_VIRUS | VERSION_AGENT);
    sched_test::queue_agent(3, VERSION_AGENT);
    sched_test::queue_agent(4, VERSION_VIRUS);

    uint32_t agent = 0, states = 0;
    ASSERT_TRUE(brake_take_front(&agent, &states));  // nothing held: the front as it is
    EXPECT_EQ(1u, agent);
    EXPECT_EQ(static_cast<uint32_t>(VERSION_VIRUS), s_waiting_map.at(1).states);
    ledger_dequeue(1);

    brake_configure(50, 2);
    settle(UPGRADE_STATUS_ERROR, SETTLE_NULL);
    settle(UPGRADE_STATUS_ERROR, SETTLE_NULL);
    ASSERT_TRUE(brake_is_held(UPGRADE_COMPONENT_VIRUS));

    // 2 is told about its agent program only; its virus database is not upgrading now.
    ASSERT_TRUE(brake_take_front(&agent, &states));
    EXPECT_EQ(2u, agent);
    EXPECT_EQ(static_cast<uint32_t>(VERSION_AGENT), s_waiting_map.at(2).states);
    EXPECT_EQ(static_cast<uint32_t>(VERSION_AGENT), states);
    ledger_dequeue(2);
    ASSERT_TRUE(brake_take_front(&agent, &states));
    EXPECT_EQ(3u, agent);
    ledger_dequeue(3);
    // Only 4 is left, waiting for the held component: it stays queued, untouched.
    EXPECT_FALSE(brake_take_front(&agent, &states));
    ASSERT_EQ(1u, s_waiting_list.size());
    EXPECT_EQ(4u, s_waiting_list.front());
    EXPECT_EQ(static_cast<uint32_t>(VERSION_VIRUS), s_waiting_map.at(4).states);
    EXPECT_EQ(1u, metrics().queued[UPGRADE_COMPONENT_VIRUS]);

    // Released: the next pick is 4.
    ASSERT_EQ(0, brake_resume("virus"));
    ASSERT_TRUE(brake_take_front(&agent, &states));
    EXPECT_EQ(4u, agent);
    ledger_dequeue(4);
    db_set_upgrade_state_flush();
    // Only the held component of 2 was written: not upgrading.
    for (uint32_t id : {1u, 3u, 4u}) EXPECT_EQ(std::vector<int>(7, UPGRADE_STATE_WAITING), store.states(id)) << id;
    std::vector<int> two(7, UPGRADE_STATE_WAITING);
    two[UPGRADE_COMPONENT_VIRUS] = UPGRADE_STATE_NULL;
    EXPECT_EQ(two, store.states(2));
}

}  // namespace
