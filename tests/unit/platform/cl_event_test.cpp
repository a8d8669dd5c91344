// The event loop: one-shot and repeating timers, signals, clock shifts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <uv.h>

#include <chrono>

#include "cl_event.h"
#include "test_loop.h"

namespace {

class EventLoop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(timer_init(), 0); }
    void TearDown() override { expect_loop_closes_empty(); }

    // Turns the loop until `done` holds or ~2 s have passed.
    template <class F>
    bool run_until(F done)
    {
        for (int i = 0; i < 400 && !done(); ++i) {
            cl_event_loop_poll();
            usleep(5000);
        }
        return done();
    }
};

int s_fired;
cl_timer* s_last;

void count_cb(cl_timer* t)
{
    ++s_fired;
    s_last = t;
    *static_cast<int*>(cl_timer_data(t)) += 1;
}

TEST_F(EventLoop, OneShotFiresOnceAndIsReleased)
{
    s_fired = 0;
    int hits = 0;
    cl_timer* t = cl_timer_start(10, count_cb, &hits);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(run_until([&] { return hits > 0; }));
    usleep(30000);
    cl_event_loop_poll();
    cl_event_loop_poll();
    EXPECT_EQ(hits, 1);
    EXPECT_EQ(s_last, t);
    // Released by the runtime: nothing is left to keep the loop alive, so a turn returns at once.
    cl_event_loop_once();
}

TEST_F(EventLoop, StoppedTimerNeverFires)
{
    int stopped_hits = 0, kept_hits = 0;
    cl_timer* t = cl_timer_start(5, count_cb, &stopped_hits);
    cl_timer* keep = cl_timer_start(40, count_cb, &kept_hits);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(keep, nullptr);
    cl_timer_stop(t);
    cl_timer_stop(nullptr);
    EXPECT_TRUE(run_until([&] { return kept_hits > 0; }));  // fires after the stopped one was due
    EXPECT_EQ(stopped_hits, 0);
    EXPECT_EQ(kept_hits, 1);
}

struct Chain {
    int runs = 0;
    cl_timer* victim = nullptr;
    int victim_runs = 0;
};

void victim_cb(cl_timer* t)
{
    static_cast<Chain*>(cl_timer_data(t))->victim_runs++;
}

// Re-arms itself as its last action (as the service's periodic jobs do) and stops another timer.
void chain_cb(cl_timer* t)
{
    Chain* c = static_cast<Chain*>(cl_timer_data(t));
    c->runs++;
    if (c->victim) {
        cl_timer_stop(c->victim);
        c->victim = nullptr;
    }
    if (c->runs < 3) cl_timer_start(1, chain_cb, c);
}

TEST_F(EventLoop, CallbackStartsTimersAndStopsOthers)
{
    Chain c;
    c.victim = cl_timer_start(30, victim_cb, &c);
    ASSERT_NE(cl_timer_start(1, chain_cb, &c), nullptr);
    EXPECT_TRUE(run_until([&] { return c.runs == 3; }));
    usleep(50000);
    cl_event_loop_poll();
    EXPECT_EQ(c.runs, 3);
    EXPECT_EQ(c.victim_runs, 0);
}

void self_stop_cb(cl_timer* t)
{
    (*static_cast<int*>(cl_timer_data(t)))++;
    cl_timer_stop(t);  // stopping itself inside its callback must not release it twice
}

TEST_F(EventLoop, TimerStoppingItselfInCallback)
{
    int hits = 0;
    cl_timer_start(1, self_stop_cb, &hits);
    EXPECT_TRUE(run_until([&] { return hits > 0; }));
    cl_event_loop_poll();
    EXPECT_EQ(hits, 1);
}

struct Rep {
    int runs = 0;
    int close_at = 0;
};

void rep_cb(cl_timerplus* t)
{
    (void)t;
}

void sig_ignore_cb(int, void*) {}

Rep* s_rep;
void rep_count_cb(cl_timerplus* t)
{
    if (++s_rep->runs == s_rep->close_at) cl_timerplus_close(t);
}

TEST_F(EventLoop, RepeatingTimerRunsUntilClosed)
{
    Rep r;
    r.close_at = 4;
    s_rep = &r;
    cl_timerplus* t = cl_timerplus_start(1, 2, rep_count_cb, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(run_until([&] { return r.runs >= 4; }));
    usleep(20000);
    cl_event_loop_poll();
    EXPECT_EQ(r.runs, 4);  // closed from its own callback on the fourth run
}

TEST_F(EventLoop, UninitReleasesArmedTimersAndCountsStrayHandles)
{
    // The runtime's own timers and signal handlers, left armed on purpose, are its to release:
    // the loop closes empty.
    int hits = 0;
    cl_timer_start(100000, count_cb, &hits);
    cl_timerplus_start(100000, 1000, rep_cb, nullptr);
    ASSERT_EQ(cl_signal_setup(SIGUSR2, sig_ignore_cb, nullptr), 0);
    timer_uninit();
    EXPECT_EQ(cl_event_stray_handles_at_close(), 0);
    EXPECT_EQ(hits, 0);

    // A handle of someone else's left open is closed all the same, and counted.
    ASSERT_EQ(timer_init(), 0);
    static uv_idle_t stray;
    ASSERT_EQ(uv_idle_init(cl_uv_loop(), &stray), 0);
    timer_uninit();
    EXPECT_EQ(cl_event_stray_handles_at_close(), 1);
    ASSERT_EQ(timer_init(), 0);
}

TEST_F(EventLoop, LoopShiftMakesLongTimersDue)
{
    int hits = 0;
    cl_timer_start(30 * 60 * 1000, count_cb, &hits);
    cl_timer_start(2 * 3600 * 1000, count_cb, &hits);
    int64_t before = cl_event_loop_now();
    uint64_t ticks = timer_get_ticks();
    cl_clock_shift_loop(31 * 60 * 1000);
    EXPECT_GE(cl_event_loop_now() - before, 31 * 60 * 1000);
    EXPECT_GE(timer_get_ticks() - ticks, 31u * 60 * 1000);
    EXPECT_TRUE(run_until([&] { return hits == 1; }));
    usleep(20000);
    cl_event_loop_poll();
    EXPECT_EQ(hits, 1);  // the two-hour timer is not due yet
}

TEST_F(EventLoop, WallShiftMovesSchedulerTime)
{
    time_t before = cl_time_now();
    cl_clock_shift_wall(3601);
    EXPECT_GE(cl_time_now() - before, 3601);
    cl_clock_reset_shifts();
    EXPECT_LE(cl_time_now() - before, 5);
}

// A callback that blocks for longer than the next delay (a slow database or P2P call) must not
// make that delay shorter: one-shot timers armed at its end, and the next run of a repeating
// timer, wait their whole delay from then.
using steady = std::chrono::steady_clock;
const auto BLOCK = std::chrono::milliseconds(300);
const uint64_t DELAY_MS = 150;

struct Timing {
    steady::time_point armed_at{}, fired_at{};
    int runs = 0;
};

void timing_second_cb(cl_timer* t)
{
    static_cast<Timing*>(cl_timer_data(t))->fired_at = steady::now();
}

void timing_blocking_cb(cl_timer* t)
{
    Timing* tm = static_cast<Timing*>(cl_timer_data(t));
    usleep(std::chrono::duration_cast<std::chrono::microseconds>(BLOCK).count());
    tm->armed_at = steady::now();
    cl_timer_start(DELAY_MS, timing_second_cb, tm);
}

Timing* s_timing;
void timing_repeat_cb(cl_timerplus* t)
{
    Timing* tm = s_timing;
    if (++tm->runs == 1) {
        usleep(std::chrono::duration_cast<std::chrono::microseconds>(BLOCK).count());
        tm->armed_at = steady::now();
    } else {
        tm->fired_at = steady::now();
        cl_timerplus_close(t);
    }
}

TEST_F(EventLoop, DelaysCountFromTheEndOfABlockingCallback)
{
    // Armed after the loop has stood still as long as a blocking start-up step.
    Timing tm;
    usleep(std::chrono::duration_cast<std::chrono::microseconds>(BLOCK).count());
    tm.armed_at = steady::now();
    cl_timer_start(DELAY_MS, timing_second_cb, &tm);
    ASSERT_TRUE(run_until([&] { return tm.fired_at != steady::time_point{}; }));
    EXPECT_GE(tm.fired_at - tm.armed_at, std::chrono::milliseconds(DELAY_MS - 1)) << "outside any callback";

    tm = Timing{};
    cl_timer_start(1, timing_blocking_cb, &tm);
    ASSERT_TRUE(run_until([&] { return tm.fired_at != steady::time_point{}; }));
    EXPECT_GE(tm.fired_at - tm.armed_at, std::chrono::milliseconds(DELAY_MS - 1)) << "one-shot armed by the callback";

    tm = Timing{};
    s_timing = &tm;
    cl_timerplus_start(1, DELAY_MS, timing_repeat_cb, nullptr);
    ASSERT_TRUE(run_until([&] { return tm.runs == 2; }));
    EXPECT_GE(tm.fired_at - tm.armed_at, std::chrono::milliseconds(DELAY_MS - 1)) << "next run of a repeating timer";
}

int s_sig_seen;
void sig_cb(int signo, void* data)
{
    s_sig_seen = signo;
    *static_cast<int*>(data) += 1;
}

TEST_F(EventLoop, SignalReachesTheLoop)
{
    s_sig_seen = 0;
    int hits = 0;
    ASSERT_EQ(cl_signal_setup(SIGUSR1, sig_cb, &hits), 0);
    kill(getpid(), SIGUSR1);
    EXPECT_TRUE(run_until([&] { return hits > 0; }));
    EXPECT_EQ(s_sig_seen, SIGUSR1);
}

}  // namespace
