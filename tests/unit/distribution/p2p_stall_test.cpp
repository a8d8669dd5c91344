// How long the event loop stands still when the P2P server accepts connections and never answers,
// and what that does to a bus request arriving meanwhile. A measurement: the figures are printed
// (and written down in docs/distribution.md); the assertions only say that every request waits
// its whole limit and that a waiting request is answered once the loop turns.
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

void run_register_tick(cl_timer*)
{
    timer_p2p_register(nullptr);
}
void run_delete_tick(cl_timer*)
{
    timer_p2p_delete(nullptr);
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
        timer_uninit();
        DistTest::TearDown();
    }

    // Turns the loop with the probe running for `ms` of real time after `tick` was armed.
    double stall_of(cl_timer_cb tick, int ms)
    {
        Probe probe;
        s_probe = &probe;
        cl_timerplus* p = cl_timerplus_start(10, 10, probe_tick, nullptr);
        cl_timer_start(50, tick, nullptr);
        auto t0 = Clock::now();
        while (ms_since(t0) < ms) cl_event_loop_once();
        cl_timerplus_close(p);
        s_probe = nullptr;
        return probe.largest_gap_ms();
    }

    SilentListener silent_;
};

TEST_F(StallTest, EveryRequestOfATickWaitsItsWholeLimit)
{
    const unsigned ms_per_s = 5;  // 60 s -> 300 ms, 300 s -> 1500 ms
    osthttp_set_ms_per_second_for_test(ms_per_s);
    g_complete_load = 1;
    for (int i = 0; i < 3; i++) s_register_list.push_back(pkg(1, "3.6.4", "p" + std::to_string(i) + ".tgz"));

    const double reg = stall_of(run_register_tick, 1400);
    const double limit_ms = 60.0 * ms_per_s;
    printf(
        "[ MEASURE  ] register tick, 3 queued, server silent: loop still %.0f ms = %.2f x the 60 s limit "
        "(production: %.0f s)\n",
        reg, reg / limit_ms, reg / limit_ms * 60);
    EXPECT_GE(reg, 3 * limit_ms);
    EXPECT_EQ(s_register_list.size(), 3u);  // nothing was registered, everything stays queued

    s_delete_list.push_back(pkg(0, "", "", "", "t1"));
    const double del = stall_of(run_delete_tick, 1900);
    printf(
        "[ MEASURE  ] deletion tick, server silent: loop still %.0f ms = %.2f x the 60 s limit (production: %.0f s)\n",
        del, del / limit_ms, del / limit_ms * 60);
    EXPECT_GE(del, 5 * limit_ms);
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

// A request that arrives while the loop stands still waits in the broker and the service's socket:
// it is answered when the loop turns again, which a requester with a shorter limit never sees.
TEST_F(StallTest, ARequestArrivingDuringTheStallIsAnsweredAfterIt)
{
    TestBus bus;
    ASSERT_TRUE(bus.start());
    lum_ipc_st* ipc = lum_ipc_create("mgr_um", 1);
    ASSERT_NE(ipc, nullptr);
    ASSERT_EQ(lum_ipc_on_request(ipc, answer, nullptr), 0);
    s_answered = 0;

    osthttp_set_ms_per_second_for_test(20);  // one request: 1.2 s
    g_complete_load = 1;
    for (int i = 0; i < 2; i++) s_register_list.push_back(pkg(1, "3.6.4", "p" + std::to_string(i) + ".tgz"));

    pid_t patient = spawn_upgradectl(bus.socket(), 10);
    pid_t hasty = spawn_upgradectl(bus.socket(), 1);
    ASSERT_GT(patient, 0);
    ASSERT_GT(hasty, 0);
    auto t0 = Clock::now();
    register_packages();  // 2 x 1.2 s with the loop standing still
    const double stall = ms_since(t0);
    EXPECT_EQ(s_answered, 0);
    ASSERT_TRUE(run_loop_until([] { return s_answered == 2; }, 5000));
    printf("[ MEASURE  ] loop still %.0f ms; both requests answered only after it\n", stall);
    EXPECT_EQ(exit_status(patient), 0);  // got its reply late
    EXPECT_EQ(exit_status(hasty), 3);    // gave up before the loop turned
    lum_ipc_destroy(ipc);
}

TEST_F(StallTest, DISABLED_OneRequestWithTheProductionLimit)
{
    g_complete_load = 1;
    s_register_list.push_back(pkg(1, "3.6.4", "p.tgz"));
    auto t0 = Clock::now();
    register_packages();
    printf("[ MEASURE  ] one registration, server silent, production limits: %.1f s\n", ms_since(t0) / 1000);
}

}  // namespace
