// The agent ledger: the waiting queue and its frequency control, the one writer of component
// states and its read, against the real database and the batch writer.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "cycle_fixture.h"
#include "log_capture.h"

namespace {

using cycle_test::pending_states;

class UpgradeQueue : public cycle_test::CycleTest {};

// Dispatch takes an agent out of the queue without writing states.
void dispatched(uint32_t agent)
{
    ASSERT_TRUE(is_waiting_map_contain(agent));
    ledger_dequeue(agent);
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
    ledger_counters_for_test(41, update_ctx_t{11, 3, cl_time_now(), cl_event_loop_now()});
    ledger_counters_for_test(42, update_ctx_t{11, 11, cl_time_now(), cl_event_loop_now()});

    EXPECT_TRUE(insert_waiting_map(41, VERSION_AGENT | VERSION_BRAND));  // flag 33
    EXPECT_EQ(static_cast<uint32_t>(VERSION_BRAND), s_waiting_map.at(41).states);
    db_set_upgrade_state_flush();
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1, 1, UPGRADE_STATE_WAITING, 1}), store.states(41));
    EXPECT_EQ(4u, s_update_map.at(41).brand_count);

    // Too many brand upgrades as well: refused.
    EXPECT_FALSE(insert_waiting_map(42, VERSION_AGENT | VERSION_BRAND));
    // A brand-only request is judged on the brand counter alone.
    ledger_counters_for_test(43, update_ctx_t{11, 0, cl_time_now(), cl_event_loop_now()});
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

// The queue's list and map change together: after every operation the list holds exactly the
// queued agents, once each, every entry's position names its own node, and no agent both waits
// and runs.
TEST_F(UpgradeQueue, ListAndMapStayInStepThroughEveryOperation)
{
    auto in_step = [](const char* after) {
        std::map<uint32_t, int> nodes;
        for (auto it = s_waiting_list.begin(); it != s_waiting_list.end(); ++it) nodes[*it]++;
        EXPECT_EQ(s_waiting_map.size(), s_waiting_list.size()) << after;
        for (const auto& [agent, entry] : s_waiting_map) {
            EXPECT_EQ(1, nodes[agent]) << after << ": agent " << agent;
            EXPECT_EQ(agent, *entry.queue_pos) << after;
            EXPECT_FALSE(is_running_map_contain(agent)) << after << ": agent " << agent;
        }
    };
    sched_test::run_agent(79, VERSION_AGENT);
    const struct {
        const char* what;
        void (*op)(void);
    } steps[] = {
        {"ordinary request", [] { insert_waiting_map(71, VERSION_AGENT); }},
        {"brand-only request", [] { insert_waiting_map(72, VERSION_BRAND); }},
        {"second ordinary agent", [] { insert_waiting_map(73, VERSION_VIRUS); }},
        {"merged request to the front", [] { insert_waiting_map(72, VERSION_AGENT); }},
        {"merged brand-only request", [] { insert_waiting_map(71, VERSION_BRAND); }},
        {"request for a running agent", [] { insert_waiting_map(79, VERSION_VIRUS); }},
        {"offline", [] { erase_waiting_map(73); }},
        {"dispatched", [] { ledger_dequeue(72); }},
        {"dispatch pass without a bus", [] { transfer_w2r(); }},
        {"queued again", [] { insert_waiting_map(74, VERSION_IOC); }},
        {"cleared", [] { clear_waiting_map(); }},
    };
    for (const auto& step : steps) {
        step.op();
        in_step(step.what);
    }
    EXPECT_TRUE(s_waiting_list.empty());
}

struct change_t {
    uint32_t agent, mask;
    int state;
    ledger_cause_t why;
    bool operator==(const change_t& o) const
    {
        return agent == o.agent && mask == o.mask && state == o.state && why == o.why;
    }
};
static std::vector<change_t> s_changes;

// Every state change goes through the ledger with its cause (the patch rule's too), and the
// ledger's read of an agent shows a state not yet written where the database still has the old one.
TEST_F(UpgradeQueue, OneWriterAndItsReadShowsWhatTheDatabaseWillHold)
{
    TestStore store;
    ASSERT_TRUE(store.ok);
    store.insert_agent(81, UPGRADE_STATE_ED);
    s_changes.clear();
    ledger_observe_for_test([](uint32_t agent, uint32_t mask, int state, ledger_cause_t why) {
        s_changes.push_back({agent, mask, state, why});
    });

    ASSERT_TRUE(insert_waiting_map(81, VERSION_AGENT));
    ASSERT_TRUE(insert_waiting_map(81, VERSION_VIRUS));  // within 2 s: still pending
    ASSERT_EQ(3, pending_states(81)[1]);

    agent_info_t raw;
    memset(&raw, 0, sizeof(raw));
    ASSERT_EQ(0, db_get_agent_info(81, &raw));
    agent_info_t seen;
    ASSERT_EQ(0, ledger_read(81, &seen));
    EXPECT_EQ(UPGRADE_STATE_ED, raw.virus_upd_state);
    EXPECT_EQ(UPGRADE_STATE_WAITING, seen.virus_upd_state);
    EXPECT_EQ(UPGRADE_STATE_ED, seen.patch_upd_state);

    // A manager without a patch database: the patch rule clears the stored state.
    const std::string patch = g_agent_version.patch;
    g_agent_version.patch[0] = '\0';
    int state = -1;
    EXPECT_EQ(-1, is_patch_version_diff(&seen, state));
    snprintf(g_agent_version.patch, sizeof(g_agent_version.patch), "%s", patch.c_str());

    EXPECT_TRUE(erase_waiting_map(81));
    const std::vector<change_t> want = {
        {81, VERSION_AGENT, UPGRADE_STATE_WAITING, LEDGER_QUEUED},
        {81, VERSION_VIRUS, UPGRADE_STATE_WAITING, LEDGER_QUEUED},
        {81, VERSION_PATCH, UPGRADE_STATE_NULL, LEDGER_NO_PATCH},
        {81, VERSION_AGENT | VERSION_VIRUS, UPGRADE_STATE_NULL, LEDGER_UNQUEUED},
    };
    EXPECT_TRUE(want == s_changes);
    db_set_upgrade_state_flush();
    EXPECT_EQ((std::vector<int>{0, 0, 0, 1, 1, 1, 1}), store.states(81));
}

}  // namespace
