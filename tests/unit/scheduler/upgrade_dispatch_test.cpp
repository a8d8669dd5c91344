// Dispatch passes and the hour-long timeout, with the real database, a real lumbusd carrying the
// notifications, and the loop clock shifted instead of waiting.
#include <gtest/gtest.h>

#include "autolog.h"
#include "cycle_fixture.h"
#include "log_capture.h"
#include "test_bus.h"

namespace {

using cycle_test::AgentDoc;
using cycle_test::current_agent;
using cycle_test::insert_doc;

// Tests queue agents, run a pass with transfer_w2r() or a check with agent_update_timeout(), then
// look at the waiting and running maps and, after a flush, at the stored states. The bus has to be
// started before the service's handle is opened on it. A failed assertion in SetUp keeps the test
// body from running.
class UpgradeDispatch : public cycle_test::CycleTest {
protected:
    TestStore store;
    TestBus bus;
    ServiceBus service_bus;

    void SetUp() override
    {
        CycleTest::SetUp();
        ASSERT_TRUE(store.ok);
        ASSERT_TRUE(bus.start());
        ASSERT_TRUE(service_bus.open());
    }
    void TearDown() override
    {
        // Notifications still waiting for their reply are dropped with the handle.
        service_bus.close();
        CycleTest::TearDown();
    }

    // `n` agents queued (ids first, first+1, ...), `running` agents already upgrading.
    static void fill(uint32_t first, int n, int running)
    {
        for (int i = 0; i < n; i++) sched_test::queue_agent(first + i, VERSION_VIRUS);
        // Ids from 90000 up stay clear of the queued ones, so the two groups can be told apart in
        // the running map.
        for (int i = 0; i < running; i++) sched_test::run_agent(90000 + i, VERSION_VIRUS);
    }
};

TEST_F(UpgradeDispatch, DirectModeLimitsAndSixPerPass)
{
    struct Case {
        const char* why;
        uint32_t conn_limits;
        int running, queued, sent;
        // Null where the pass ends without meeting a limit; this also selects the period expected
        // at the end of the case.
        const char* logged;
    } cases[] = {
        {"no administrator limit: 6 per pass", 0, 0, 10, 6, nullptr},
        {"no administrator limit: 35 at most", 0, 30, 10, 5, "agent reach limit max 35"},
        {"35 running: nothing", 0, 35, 3, 0, "agent reach limit max 35"},
        {"limit 5 with 3 running", 5, 3, 10, 2, "agent 5 reach limit 5"},
        {"limit 10: still 6 per pass", 10, 0, 10, 6, nullptr},
        {"queue emptied", 0, 0, 2, 2, nullptr},
    };
    for (const Case& c : cases) {
        reset_state();
        s_conn_limits = c.conn_limits;
        // A value no pass sets, so an untouched period can be told from one set to 15000.
        notify_interval = 1;
        fill(100, c.queued, c.running);
        LogCapture cap;
        transfer_w2r();
        // With 30 running and 10 queued, the ceiling of 35 leaves room for 5, fewer than the 6 a
        // pass may send, so 35 run and 5 wait.
        EXPECT_EQ(static_cast<size_t>(c.running + c.sent), s_running_map.size()) << c.why;
        EXPECT_EQ(static_cast<size_t>(c.queued - c.sent), s_waiting_map.size()) << c.why;
        // Map and list hold the same queue and must shrink together.
        EXPECT_EQ(s_waiting_map.size(), s_waiting_list.size()) << c.why;
        for (int i = 0; i < c.sent; i++) EXPECT_TRUE(is_running_map_contain(100 + i)) << c.why << ": front first";
        if (c.logged) {
            EXPECT_TRUE(cap.contains(c.logged)) << c.why;
        }
        // A limit ends the pass at once, leaving the period as it was; otherwise 15 s.
        EXPECT_EQ(c.logged ? 1u : 15000u, notify_interval) << c.why;
    }
}

TEST_F(UpgradeDispatch, DispatchedAgentIsToldAndRecordedAsUpgrading)
{
    AgentDoc d = current_agent(201);
    d.virus = "20230101";
    d.state(UPGRADE_STATE_ED);
    insert_doc(store, d);
    // The peer joins the bus before the pass, so that there is someone to receive the
    // notification.
    AgentPeer agents;
    ASSERT_TRUE(agents.add(201));

    ASSERT_TRUE(insert_waiting_map(201, VERSION_VIRUS));
    transfer_w2r();
    ASSERT_TRUE(is_running_map_contain(201));
    EXPECT_FALSE(is_waiting_map_contain(201));
    EXPECT_EQ(static_cast<uint32_t>(VERSION_VIRUS), s_running_map.at(201)->update_flag);
    db_set_upgrade_state_flush();
    // Only the virus entry, the second, moves to ING; components that were not queued keep ED.
    EXPECT_EQ((std::vector<int>{1, UPGRADE_STATE_ING, 1, 1, 1, 1, 1}), store.states(201));

    // The agent acknowledges: it stays running, nothing is reported.
    ASSERT_TRUE(run_loop_until([&] { return agents.received.size() == 1; }));
    // The condition is never true, so the loop runs to its limit and a late reply still has the
    // chance to be handled.
    run_loop_until([] { return false; }, 100);
    EXPECT_TRUE(is_running_map_contain(201));
    EXPECT_EQ(201u, agents.received[0].msg.agent_id());
}

TEST_F(UpgradeDispatch, P2PModeLimits)
{
    struct Case {
        const char* why;
        bool container;
        uint32_t conn_limits;
        int running;
        // The connection count blocks only when it exceeds the maximum: 11 over 10 sends nothing,
        // 10 of 10 still sends.
        uint32_t max_concurrency, p2p_conn, docker_limit;
        int sent;
    } cases[] = {
        {"outside a container, limit 5: 50", false, 5, 49, 0xffffffffu, 0, 999999, 1},
        {"outside a container, limit 5: 50 reached", false, 5, 50, 0xffffffffu, 0, 999999, 0},
        {"limit 300: 200", false, 300, 199, 0xffffffffu, 0, 999999, 1},
        {"limit 300: 200 reached", false, 300, 200, 0xffffffffu, 0, 999999, 0},
        {"container, limit 0: 1", true, 0, 0, 0xffffffffu, 0, 999999, 1},
        {"container, limit 0: 1 reached", true, 0, 1, 0xffffffffu, 0, 999999, 0},
        {"11 P2P connections over a maximum of 10", false, 5, 0, 10, 11, 999999, 0},
        {"10 P2P connections, maximum 10", false, 5, 49, 10, 10, 999999, 1},
        {"container ceiling of 3 reached", false, 5, 3, 0xffffffffu, 0, 3, 0},
    };
    for (const Case& c : cases) {
        reset_state();
        set_container(c.container);
        p2p_ready(c.max_concurrency);
        s_conn_limits = c.conn_limits;
        s_p2p_conn = c.p2p_conn;
        s_conn_limits_for_docker = c.docker_limit;
        notify_interval = 1;
        // Three are queued but at most one is sent, so an agent is always left to run into the
        // limit, and the log check below holds for each case. With 49 running and a ceiling of 50,
        // one goes out and the second is stopped.
        fill(300, 3, c.running);
        LogCapture cap;
        transfer_w2r();
        EXPECT_EQ(static_cast<size_t>(c.running + c.sent), s_running_map.size()) << c.why;
        EXPECT_TRUE(cap.contains("reach limit")) << c.why;
        EXPECT_EQ(1u, notify_interval) << c.why << ": a limit leaves the period alone";
    }
    set_container(false);
}

TEST_F(UpgradeDispatch, P2PModeWaitsForPublishedPackagesAndBacksOff)
{
    p2p_ready();
    g_complete_load = 0;  // packages not all loaded: nobody is told
    fill(400, 2, 0);
    notify_interval = 1;
    transfer_w2r();
    EXPECT_EQ(0u, s_running_map.size());
    EXPECT_EQ(15000u, notify_interval);
    // A pass that told nobody does not use up a step of the back-off.
    EXPECT_EQ(3, s_send_times);
    g_complete_load = 1;

    // Passes that send agents after start: 60, 45, 30 and 15 s, then 15 s for good.
    const struct {
        // The figures follow the counter as it stood before the pass: 3 gives 4 x 15 s = 60 s, 2
        // gives 45 s, 1 gives 30 s and 0 gives 15 s. At -1 both counter and period stay put.
        uint32_t interval;
        int send_times;
    } expected[] = {{60000, 2}, {45000, 1}, {30000, 0}, {15000, -1}, {15000, -1}};
    // The first of these passes also sends agents 400 and 401, still queued from the blocked pass
    // above.
    uint32_t next = 410;
    for (const auto& e : expected) {
        fill(next, 2, 0);
        next += 2;
        transfer_w2r();
        EXPECT_TRUE(s_waiting_map.empty());
        EXPECT_EQ(e.interval, notify_interval);
        EXPECT_EQ(e.send_times, s_send_times);
    }
    // An empty queue: 15 s, the back-off untouched.
    s_send_times = 2;
    // Starting from 2, either a decrement or a return to 3 would be noticed.
    transfer_w2r();
    EXPECT_EQ(15000u, notify_interval);
    EXPECT_EQ(2, s_send_times);
}

TEST_F(UpgradeDispatch, FailedNotificationWritesNullAndIsNotRequeued)
{
    // Platform 7 makes the notification fail for this agent while the bus is still up; the second
    // agent fails for lack of a connection instead.
    AgentDoc retired = current_agent(501, 7);
    retired.virus = "20230101";
    retired.state(UPGRADE_STATE_ED);
    insert_doc(store, retired);
    AgentDoc off_bus = current_agent(502);
    off_bus.virus = "20230101";
    off_bus.state(UPGRADE_STATE_ED);
    insert_doc(store, off_bus);

    ASSERT_TRUE(insert_waiting_map(501, VERSION_VIRUS | VERSION_AGENT));
    LogCapture cap;
    transfer_w2r();
    EXPECT_TRUE(cap.contains("unused host plat 7"));
    EXPECT_TRUE(cap.contains("notify agent 501 to update failed"));

    // No bus connection: nothing can be sent, which is a failure, not a notification in flight.
    service_bus.close();
    ASSERT_TRUE(insert_waiting_map(502, VERSION_VIRUS));
    transfer_w2r();
    EXPECT_TRUE(cap.contains("failed to send update notify to agent:502"));
    EXPECT_TRUE(cap.contains("notify agent 502 to update failed"));

    // A failed agent ends up in neither map, so the next pass does not try it again.
    EXPECT_TRUE(s_waiting_map.empty());
    EXPECT_TRUE(s_waiting_list.empty());
    EXPECT_TRUE(s_running_map.empty());
    db_set_upgrade_state_flush();
    // Agent 501 was queued for program and virus, so both become NULL; 502 was queued for the
    // virus alone. The other components keep ED.
    EXPECT_EQ((std::vector<int>{0, 0, 1, 1, 1, 1, 1}), store.states(501));
    EXPECT_EQ((std::vector<int>{1, 0, 1, 1, 1, 1, 1}), store.states(502));
}

// The hour is measured on the loop clock: 3600 s survive, 3601 s settle, and a step of the wall
// clock in either direction settles nothing and keeps nothing.
TEST_F(UpgradeDispatch, TimeoutAfterAnHourOnTheLoopClock)
{
    insert_doc(store, current_agent(701));
    struct Case {
        const char* why;
        // Seconds for the wall clock, milliseconds for the loop clock.
        int64_t wall_s, loop_ms;
        bool settled;
    } cases[] = {
        {"3600 s", 0, 3600 * 1000LL, false},
        {"3601 s", 0, 3601 * 1000LL, true},
        {"wall clock a day forward", 86400, 0, false},
        {"wall clock a day back, 3601 s on the loop clock", -86400, 3601 * 1000LL, true},
    };
    for (const Case& c : cases) {
        reset_state();
        // Entered before the clocks move, so the loop shift is exactly the time this agent has
        // been running.
        ASSERT_TRUE(insert_running_map(701, VERSION_AGENT));
        cl_clock_shift_wall(c.wall_s);
        cl_clock_shift_loop(c.loop_ms);
        LogCapture cap;
        agent_update_timeout();
        EXPECT_EQ(c.settled, !is_running_map_contain(701)) << c.why;
        EXPECT_EQ(c.settled, cap.contains("agent 701 upgrading time out")) << c.why;
    }
    db_set_upgrade_state_flush();
    // The stored document shows the program current, so even a timeout settles it as ED and not as
    // failed.
    EXPECT_EQ(UPGRADE_STATE_ED, store.states(701)[0]);
}

TEST_F(UpgradeDispatch, ProgressReportRestartsTheHour)
{
    insert_doc(store, current_agent(711));
    ASSERT_TRUE(insert_running_map(711, VERSION_AGENT));
    cl_clock_shift_loop(3000 * 1000LL);
    // Reported 3000 s in. The first check comes at 6000 s in total but only 3000 s after the
    // report; another 601 s makes 3601 s and ends it.
    resp_update_t upd = cycle_test::report(711, UPGRADE_STATUS_UPD, VERSION_AGENT, current_agent(711));
    agent_update_status(&upd);
    cl_clock_shift_loop(3000 * 1000LL);
    agent_update_timeout();
    EXPECT_TRUE(is_running_map_contain(711));
    cl_clock_shift_loop(601 * 1000LL);
    agent_update_timeout();
    EXPECT_FALSE(is_running_map_contain(711));
}

TEST_F(UpgradeDispatch, TimeoutSettlesEachComponentWithItsErrorText)
{
    // Virus current, patch and IOA still old, IOC current.
    AgentDoc d = current_agent(721);
    d.patch = "20230101";
    d.ioa = "400";
    d.state(UPGRADE_STATE_ING);
    insert_doc(store, d);
    // VIRUS (2) and PATCH (4) together give the flag 6 mentioned below.
    AgentDoc flag6 = current_agent(722);
    flag6.patch = "20230101";
    flag6.state(UPGRADE_STATE_ING);
    insert_doc(store, flag6);

    ASSERT_TRUE(insert_running_map(721, VERSION_AGENT | VERSION_VIRUS | VERSION_PATCH | VERSION_IOA | VERSION_IOC));
    ASSERT_TRUE(insert_running_map(722, VERSION_VIRUS | VERSION_PATCH));
    ASSERT_TRUE(insert_running_map(723, VERSION_AGENT));  // no document: judged as an empty record
    cl_clock_shift_loop(3601 * 1000LL);
    agent_update_timeout();
    EXPECT_TRUE(s_running_map.empty());
    db_set_upgrade_state_flush();

    // Components current in the document become ED (1), those behind FAILED (4); brand and
    // application were not part of this upgrade and stay ING (2). Patch puts its text under
    // error_msg and IOA under ioa_error_msg, while the current IOC gets none.
    EXPECT_EQ((std::vector<int>{1, 1, 4, 4, 1, 2, 2}), store.states(721));
    EXPECT_EQ(cycle_test::k_text_timeout, store.text(721, "error_msg"));
    EXPECT_EQ(cycle_test::k_text_timeout, store.text(721, "ioa_error_msg"));
    EXPECT_EQ("<missing>", store.text(721, "ioc_error_msg"));
    EXPECT_EQ((std::vector<int>{2, 1, 4, 2, 2, 2, 2}), store.states(722));  // flag 6: virus ED, patch FAILED
    EXPECT_EQ(cycle_test::k_text_timeout, store.text(722, "error_msg"));

    // The manager has no patch database: the rule writes NULL, and nothing more is written.
    g_agent_version.patch[0] = '\0';
    // The first timeout took 722 out of the running map, so it is entered again and needs its own
    // 3601 s.
    ASSERT_TRUE(insert_running_map(722, VERSION_PATCH));
    cl_clock_shift_loop(3601 * 1000LL);
    agent_update_timeout();
    db_set_upgrade_state_flush();
    EXPECT_EQ(UPGRADE_STATE_NULL, store.states(722)[2]);
}

}  // namespace
