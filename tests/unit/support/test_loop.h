// Test support: turning the service's event loop until a condition holds, and closing it.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "cl_event.h"

static inline void test_loop_noop_tick(cl_timerplus*) {}

// Turns the loop until `done` holds or `ms` of real time pass; a ticking timer keeps each turn
// short. True when `done` held.
inline bool run_loop_until(const std::function<bool()>& done, int ms = 5000)
{
    cl_timerplus* tick = cl_timerplus_start(5, 5, test_loop_noop_tick, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool ok = false;
    for (;;) {
        if (done()) {
            ok = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        cl_event_loop_once();
    }
    cl_timerplus_close(tick);
    return ok;
}

// The end of a test that used the loop: the runtime releases its own timers and signal handlers,
// and the loop must then close with nothing else on it. A handle left open (a bus connection not
// destroyed, a timer of the test's own) fails the test.
inline void expect_loop_closes_empty()
{
    timer_uninit();
    EXPECT_EQ(cl_event_stray_handles_at_close(), 0) << "handles were left open on the event loop";
}
