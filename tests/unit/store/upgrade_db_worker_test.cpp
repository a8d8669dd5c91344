// Store workers left to end on their own at a stop: the caller goes on at once, the job's data is
// released by the worker's thread once the job returns, and `done` never runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cl_event.h"
#include "store/store_internal.h"
#include "test_loop.h"

namespace {

// A job that runs until the test opens its gate (a read of a large collection).
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> worked{false};
    std::atomic<int> released{0};
    std::atomic<int> done{0};
};

void gated_work(mongoc_client_t*, void* arg)
{
    Gate* g = static_cast<Gate*>(arg);
    std::unique_lock<std::mutex> lock(g->mu);
    g->cv.wait(lock, [g] { return g->open; });
    g->worked = true;
}

void quick_work(mongoc_client_t*, void* arg)
{
    static_cast<Gate*>(arg)->worked = true;
}

void on_done(void* arg)
{
    static_cast<Gate*>(arg)->done++;
}

void on_release(void* arg)
{
    static_cast<Gate*>(arg)->released++;
}

bool wait_until(const std::function<bool()>& cond, int ms = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST(StoreWorker, AnAbandonedJobEndsOnItsOwnAndReleasesItsData)
{
    timer_init();
    Gate running;
    db_worker* w = db_worker_new();
    ASSERT_EQ(db_worker_start(w, gated_work, on_done, &running), 0);
    EXPECT_FALSE(db_worker_wait_for(w, 50)) << "the job is still running";
    db_worker_abandon(w, on_release);
    EXPECT_EQ(db_workers_abandoned(), 1);
    EXPECT_EQ(running.released, 0) << "released under the running job";
    {
        std::lock_guard<std::mutex> lock(running.mu);
        running.open = true;
    }
    running.cv.notify_all();
    ASSERT_TRUE(wait_until([] { return db_workers_abandoned() == 0; }));
    EXPECT_TRUE(running.worked);
    EXPECT_EQ(running.released, 1);

    // A job over but not collected yet is released on the spot, still without its `done`.
    Gate over;
    db_worker* w2 = db_worker_new();
    ASSERT_EQ(db_worker_start(w2, quick_work, on_done, &over), 0);
    ASSERT_TRUE(wait_until([&] { return over.worked.load(); }));
    usleep(20000);
    db_worker_abandon(w2, on_release);
    EXPECT_EQ(over.released, 1);
    EXPECT_EQ(db_workers_abandoned(), 0);

    EXPECT_EQ(running.done + over.done, 0) << "`done` ran for an abandoned job";
    cl_event_loop_poll();
    expect_loop_closes_empty();
}
