// A P2P server that accepts connections and never answers: every request of a tick still waits its
// whole limit, one after another, while the loop goes on turning and answering bus requests; and
// at shutdown the requests in flight are abandoned without a handle left on the loop. The figures
// are printed (and written down in docs/distribution.md).
//
// The transport's limits are scaled by its test seam (milliseconds per second of limit), so the
// 60 s of a request and the 300 s of a deletion keep their ratio at a fraction of the time.
// DISABLED_OneRequestWithTheProductionLimit measures one request unscaled (about a minute):
//   test_distribution --gtest_also_run_disabled_tests --gtest_filter='*Production*'
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include "core/core.h"
#include "dist_fixture.h"
#include "test_bus.h"

extern char** environ;

using namespace dist_test;

namespace {

typedef std::chrono::steady_clock Clock;

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A 10 ms repeating timer noting when it ran: the largest gap between two runs is how long the
// loop stood still.
struct Probe {
    std::vector<Clock::time_point> runs;
    double largest_gap_ms() const
    {
        double gap = 0;
        for (size_t i = 1; i < runs.size(); i++)
            gap = std::max(gap, std::chrono::duration<double, std::milli>(runs[i] - runs[i - 1]).count());
        return gap;
    }
};

Probe* s_probe = nullptr;
void probe_tick(cl_timerplus*)
{
    s_probe->runs.push_back(Clock::now());
}

bool s_tick_done = false;
Clock::time_point s_tick_start, s_tick_end;
void tick_done(void)
{
    s_tick_done = true;
    s_tick_end = Clock::now();
}
void run_register_tick(cl_timer*)
{
    s_tick_start = Clock::now();
    p2p_register_tick(tick_done);
}
void run_delete_tick(cl_timer*)
{
    s_tick_start = Clock::now();
    delete_packages_info(tick_done);
}

class StallTest : public DistTest {
protected:
    void SetUp() override
    {
        DistTest::SetUp();
        timer_init();
        g_p2p_server_port = static_cast<uint32_t>(silent_.port());
    }
    void TearDown() override
    {
        p2p_shutdown();
        timer_uninit();
        DistTest::TearDown();
    }

    struct Run {
        double tick_ms;     // from the tick's start until its last reply was handled
        double gap_ms;      // longest the loop stood still meanwhile
        size_t probe_runs;  // runs of a 10 ms timer meanwhile
    };
    // Turns the loop with the probe running until the tick armed in 50 ms has ended.
    Run run_tick(cl_timer_cb tick)
    {
        Probe probe;
        s_probe = &probe;
        s_tick_done = false;
        cl_timerplus* p = cl_timerplus_start(10, 10, probe_tick, nullptr);
        cl_timer_start(50, tick, nullptr);
        run_loop_until([] { return s_tick_done; }, 20000);
        Run r{std::chrono::duration<double, std::milli>(s_tick_end - s_tick_start).count(), probe.largest_gap_ms(),
              probe.runs.size()};
        cl_timerplus_close(p);
        s_probe = nullptr;
        return r;
    }

    SilentListener silent_;
};

TEST_F(StallTest, EveryRequestOfATickWaitsItsWholeLimitWhileTheLoopTurns)
{
    const unsigned ms_per_s = 5;  // 60 s -> 300 ms, 300 s -> 1500 ms
    osthttp_set_ms_per_second_for_test(ms_per_s);
    g_complete_load = 1;
    for (int i = 0; i < 3; i++) s_register_list.push_back(pkg(1, "3.6.4", "p" + std::to_string(i) + ".tgz"));

    const double limit_ms = 60.0 * ms_per_s;
    const Run reg = run_tick(run_register_tick);
    printf(
        "[ MEASURE  ] register tick, 3 queued, server silent: %.0f ms = %.2f x the 60 s limit; loop still at most "
        "%.1f ms, probe ran %zu times\n",
        reg.tick_ms, reg.tick_ms / limit_ms, reg.gap_ms, reg.probe_runs);
    EXPECT_TRUE(s_tick_done);
    EXPECT_GE(reg.tick_ms, 3 * limit_ms * 0.95);  // one request after another, each its whole limit
    EXPECT_GE(reg.probe_runs, 30u);        // the loop turned all along
    EXPECT_EQ(s_register_list.size(), 3u);  // nothing was registered, everything stays queued

    s_delete_list.push_back(pkg(0, "", "", "", "t1"));
    const Run del = run_tick(run_delete_tick);
    printf(
        "[ MEASURE  ] deletion tick, server silent: %.0f ms = %.2f x the 60 s limit; loop still at most %.1f ms\n",
        del.tick_ms, del.tick_ms / limit_ms, del.gap_ms);
    EXPECT_GE(del.tick_ms, 5 * limit_ms * 0.95);
    EXPECT_GE(del.probe_runs, 50u);
    EXPECT_EQ(s_delete_list.size(), 1u);
}

pid_t spawn_upgradectl(const std::string& socket, int timeout_s)
{
    std::string bin = std::string(TEST_BIN_DIR) + "/upgradectl";
    std::string t = std::to_string(timeout_s);
    char* argv[] = {
        bin.data(), const_cast<char*>("--socket"), const_cast<char*>(socket.c_str()), const_cast<char*>("--timeout"),
        t.data(),   const_cast<char*>("send"),     const_cast<char*>("20"),           nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

int exit_status(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int s_answered = 0;
void answer(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t reqid, uint32_t cmd, const void*, uint32_t, void*)
{
    s_answered++;
    lum_ipc_response(ipc, sender, reqid, cmd, "OK", 2);
}

// Requests that arrive while the P2P server hangs are answered at once, whatever their own limit.
TEST_F(StallTest, ARequestArrivingDuringAHungRequestIsAnsweredAtOnce)
{
    TestBus bus;
    ASSERT_TRUE(bus.start());
    lum_ipc_st* ipc = lum_ipc_create("mgr_um", 1);
    ASSERT_NE(ipc, nullptr);
    ASSERT_EQ(lum_ipc_on_request(ipc, answer, nullptr), 0);
    s_answered = 0;

    osthttp_set_ms_per_second_for_test(50);  // one request: 3 s
    g_complete_load = 1;
    for (int i = 0; i < 2; i++) s_register_list.push_back(pkg(1, "3.6.4", "p" + std::to_string(i) + ".tgz"));

    s_tick_done = false;
    run_register_tick(nullptr);  // 2 x 3 s with the server silent
    pid_t patient = spawn_upgradectl(bus.socket(), 10);
    pid_t hasty = spawn_upgradectl(bus.socket(), 1);
    ASSERT_GT(patient, 0);
    ASSERT_GT(hasty, 0);
    auto t0 = Clock::now();
    ASSERT_TRUE(run_loop_until([] { return s_answered == 2; }, 5000));
    const double answered = ms_since(t0);
    EXPECT_FALSE(s_tick_done);  // the registrations still wait for the server
    printf("[ MEASURE  ] both requests answered %.0f ms after they were sent, the tick still in flight\n",
           answered);
    EXPECT_EQ(exit_status(patient), 0);
    EXPECT_EQ(exit_status(hasty), 0);
    ASSERT_TRUE(run_loop_until([] { return s_tick_done; }, 20000));
    lum_ipc_destroy(ipc);
}

// Shutdown with requests in flight and more work waiting: nothing of theirs runs any more, and the
// loop closes with no handle of the transport left on it.
TEST_F(StallTest, ShutdownAbandonsRequestsInFlight)
{
    g_complete_load = 1;
    s_register_list.push_back(pkg(1, "3.6.4", "p.tgz"));
    s_tick_done = false;
    run_register_tick(nullptr);
    bool deleted = false;
    s_delete_list.push_back(pkg(0, "", "", "", "t1"));
    delete_packages_info([&] { deleted = true; });  // waits behind the registration
    run_loop_until([] { return false; }, 200);
    EXPECT_EQ(OstHttpInFlight(), 1u);

    LogCapture cap;
    p2p_shutdown();
    EXPECT_EQ(OstHttpInFlight(), 0u);
    EXPECT_TRUE(p2p_session_idle());
    timer_uninit();
    EXPECT_FALSE(cap.contains("event loop still has foreign handles"));
    EXPECT_FALSE(s_tick_done);
    EXPECT_FALSE(deleted);
    EXPECT_EQ(s_register_list.size(), 1u);
    timer_init();  // for TearDown
}

TEST_F(StallTest, DISABLED_OneRequestWithTheProductionLimit)
{
    g_complete_load = 1;
    s_register_list.push_back(pkg(1, "3.6.4", "p.tgz"));
    auto t0 = Clock::now();
    register_packages();  // run to its end
    printf("[ MEASURE  ] one registration, server silent, production limits: %.1f s\n", ms_since(t0) / 1000);
}

}  // namespace
