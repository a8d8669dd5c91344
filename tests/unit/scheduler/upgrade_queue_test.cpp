// The waiting queue and its frequency control, against the real database and the batch writer.
#include <gtest/gtest.h>

#include "cycle_fixture.h"
#include "log_capture.h"

namespace {

using cycle_test::pending_states;

class UpgradeQueue : public cycle_test::CycleTest {};

// Dispatch takes an agent out of the queue without writing states.
void dispatched(uint32_t agent)
{
    auto it = s_waiting_map.find(agent);
    ASSERT_NE(it, s_waiting_map.end());
    s_waiting_list.erase(it->second.queue_pos);
    s_waiting_map.erase(it);
}

TEST_F(UpgradeQueue, TwelfthQueueingWithinTheWindowIsRefusedAndExplainedOnce)
{
    TestStore store;
    ASSERT_TRUE(store.ok);
    store.insert_agent(11, UPGRADE_STATE_ED);

    for (int i = 1; i <= 11; i++) {
        ASSERT_TRUE(insert_waiting_map(11, VERSION_AGENT)) << "queueing " << i;
        EXPECT_EQ(static_cast<uint32_t>(i), s_update_map.at(11).count);
        dispatched(11);
        cl_clock_shift_loop(3000 * 1000);  // 3000 s between queueings: inside the 3630 s window
    }
    db_set_upgrade_state_flush();

    LogCapture cap;
    EXPECT_FALSE(insert_waiting_map(11, VERSION_AGENT));
    EXPECT_TRUE(cap.contains("agent 11 update too frequent, disabled"));
    EXPECT_FALSE(is_waiting_map_contain(11));
    EXPECT_EQ(0u, db_set_upgrade_state_pending());  // a refusal writes no state
    EXPECT_EQ(cycle_test::k_text_unknown, store.text(11, "error_msg"));

    // Refused again: the stored explanation stays and is not written a second time.
    cycle_test::set_text(store, 11, "error_msg", "explained by someone else");
    cap.clear();
    EXPECT_FALSE(insert_waiting_map(11, VERSION_VIRUS));
    EXPECT_TRUE(cap.contains("update frequent and error_msg is exists"));
    EXPECT_FALSE(cap.contains("set error_msg"));
    EXPECT_EQ("explained by someone else", store.text(11, "error_msg"));

    // Every 12 hours the counters are forgotten.
    clear_update_count();
    EXPECT_TRUE(insert_waiting_map(11, VERSION_AGENT));
}

// The 3630 s window is measured on the loop clock: a step of the wall clock in either direction
// changes nothing, the loop clock decides.
TEST_F(UpgradeQueue, FrequencyWindowIsMeasuredOnTheLoopClock)
{
    struct Case {
        const char* why;
        int64_t wall_s;
        int64_t loop_ms;
        uint32_t count_after_second;
    } cases[] = {
        {"wall clock set two hours forward", 7200, 0, 2},
        {"wall clock set two hours back", -7200, 0, 2},
        {"3629 s on the loop clock", 0, 3629 * 1000, 2},
        {"3630 s on the loop clock", 0, 3630 * 1000, 1},
        {"3630 s on the loop clock, wall clock set back", -7200, 3630 * 1000, 1},
    };
    for (const Case& c : cases) {
        reset_state();
        increase_update_count(21, VERSION_VIRUS);
        EXPECT_EQ(1u, s_update_map.at(21).count) << c.why;
        cl_clock_shift_wall(c.wall_s);
        cl_clock_shift_loop(c.loop_ms);
        increase_update_count(21, VERSION_VIRUS);
        EXPECT_EQ(c.count_after_second, s_update_map.at(21).count) << c.why;
        EXPECT_EQ(cl_time_now(), s_update_map.at(21).last_uptime) << c.why << ": the wall time stays for people";
    }
}

TEST_F(UpgradeQueue, CountersByFlag)
{
    // The first queueing creates both counters at 1 whatever the flag.
    increase_update_count(31, VERSION_BRAND);
    EXPECT_EQ(1u, s_update_map.at(31).count);
    EXPECT_EQ(1u, s_update_map.at(31).brand_count);
    // Brand-only and empty requests count only for the brand; a mixed one counts for both.
    increase_update_count(31, VERSION_BRAND);
    increase_update_count(31, VERSION_NONE);
    EXPECT_EQ(1u, s_update_map.at(31).count);
    EXPECT_EQ(2u, s_update_map.at(31).brand_count);
    increase_update_count(31, VERSION_BRAND | VERSION_AGENT);
    EXPECT_EQ(2u, s_update_map.at(31).count);
    EXPECT_EQ(3u, s_update_map.at(31).brand_count);

    decrease_update_count(31);
    decrease_update_count(31);
    decrease_update_count(31);  // never below 0
    EXPECT_EQ(0u, s_update_map.at(31).count);
    clear_update_brand_count(31);
    EXPECT_EQ(0u, s_update_map.at(31).brand_count);
    decrease_update_count(32);  // no counters: nothing happens
    clear_update_brand_count(32);
    EXPECT_EQ(0u, s_update_map.count(32));
}

TEST_F(UpgradeQueue, FrequentAgentStillGetsItsBrandPackage)
{
    TestStore store;
    ASSERT_TRUE(store.ok);
    store.insert_agent(41, UPGRADE_STATE_ED);
    s_update_map[41] = update_ctx_t{11, 3, cl_time_now(), cl_event_loop_now()};
    s_update_map[42] = update_ctx_t{11, 11, cl_time_now(), cl_event_loop_now()};

    EXPECT_TRUE(insert_waiting_map(41, VERSION_AGENT | VERSION_BRAND));  // flag 33
    EXPECT_EQ(static_cast<uint32_t>(VERSION_BRAND), s_waiting_map.at(41).states);
    db_set_upgrade_state_flush();
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1, 1, UPGRADE_STATE_WAITING, 1}), store.states(41));
    EXPECT_EQ(4u, s_update_map.at(41).brand_count);

    // Too many brand upgrades as well: refused.
    EXPECT_FALSE(insert_waiting_map(42, VERSION_AGENT | VERSION_BRAND));
    // A brand-only request is judged on the brand counter alone.
    s_update_map[43] = update_ctx_t{11, 0, cl_time_now(), cl_event_loop_now()};
    EXPECT_TRUE(insert_waiting_map(43, VERSION_BRAND));
    EXPECT_FALSE(insert_waiting_map(42, VERSION_BRAND));
}

TEST_F(UpgradeQueue, OrderMergedRequestToTheFrontBrandOnlyToTheBack)
{
    TestStore store;
    ASSERT_TRUE(store.ok);
    ASSERT_TRUE(insert_waiting_map(1, VERSION_AGENT));
    ASSERT_TRUE(insert_waiting_map(2, VERSION_VIRUS));
    ASSERT_TRUE(insert_waiting_map(3, VERSION_PATCH));
    EXPECT_EQ((std::vector<uint32_t>{3, 2, 1}), queue_order());  // newest first

    ASSERT_TRUE(insert_waiting_map(4, VERSION_BRAND));  // a new brand-only request: behind everything
    EXPECT_EQ((std::vector<uint32_t>{3, 2, 1, 4}), queue_order());

    db_set_upgrade_state_flush();
    LogCapture cap;
    ASSERT_TRUE(insert_waiting_map(1, VERSION_VIRUS));  // merged: to the front, only its own bit written
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 2, 4}), queue_order());
    EXPECT_EQ(static_cast<uint32_t>(VERSION_AGENT | VERSION_VIRUS), s_waiting_map.at(1).states);
    EXPECT_EQ((std::vector<int>{-1, UPGRADE_STATE_WAITING, -1, -1, -1, -1, -1}), pending_states(1));
    EXPECT_TRUE(cap.contains("agent 1, update_flag 2, insert s_waiting_map fail"));
    EXPECT_EQ(1u, s_update_map.at(1).count);  // a merge does not count

    ASSERT_TRUE(insert_waiting_map(2, VERSION_BRAND));  // merged brand-only: stays where it is
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 2, 4}), queue_order());
    EXPECT_EQ(static_cast<uint32_t>(VERSION_VIRUS | VERSION_BRAND), s_waiting_map.at(2).states);
    for (const auto& [agent, st] : s_waiting_map) EXPECT_EQ(agent, *st.queue_pos);
}

TEST_F(UpgradeQueue, RunningAgentIsNotQueued)
{
    sched_test::run_agent(51, VERSION_AGENT);
    LogCapture cap;
    EXPECT_FALSE(insert_waiting_map(51, VERSION_VIRUS));
    EXPECT_TRUE(cap.contains("agent 51, update_flag:2 is upgrade running"));
    EXPECT_EQ(0u, db_set_upgrade_state_pending());
    EXPECT_EQ(0u, s_update_map.count(51));
}

TEST_F(UpgradeQueue, EraseWritesNullOnlyForTheQueuedBits)
{
    TestStore store;
    ASSERT_TRUE(store.ok);
    store.insert_agent(61, UPGRADE_STATE_ED);
    ASSERT_TRUE(insert_waiting_map(61, VERSION_AGENT));
    ASSERT_TRUE(insert_waiting_map(61, VERSION_APP));  // states 65
    ASSERT_TRUE(insert_waiting_map(62, VERSION_VIRUS));

    EXPECT_TRUE(erase_waiting_map(61));
    EXPECT_FALSE(erase_waiting_map(61));
    EXPECT_FALSE(is_waiting_map_contain(61));
    EXPECT_EQ((std::vector<uint32_t>{62}), queue_order());
    db_set_upgrade_state_flush();
    EXPECT_EQ((std::vector<int>{0, 1, 1, 1, 1, 1, 0}), store.states(61));
}

}  // namespace
