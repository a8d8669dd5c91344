// A store worker: one thread with a MongoDB client of its own that runs one job at a time off the
// event loop and hands the job back to the loop when it is done. libmongoc clients are not
// thread-safe, so the worker's client is touched by the worker thread alone (created there,
// destroyed by db_worker_free once the thread has ended).
#include <mongoc/mongoc.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "cl_event.h"
#include "store/store_internal.h"

struct db_worker {
    std::mutex mu;
    std::condition_variable cv;
    std::thread thread;
    bool started = false;
    bool stopping = false;
    bool abandoned = false;              // nobody waits for the job: the thread frees everything
    db_worker_fn release = nullptr;      // what it calls with the job's arg once the job is over

    // The job: queued (`queued`), then running, then finished until its `done` has run.
    db_worker_work_fn work = nullptr;
    db_worker_fn done = nullptr;
    void* arg = nullptr;
    bool queued = false;
    bool finished = false;
    std::string uri;  // the URI the job's client must be made from

    // Test seam: command monitoring on the worker's client.
    mongoc_apm_command_started_cb_t watch_cb = nullptr;
    void* watch_ctx = nullptr;
    bool watch_changed = false;

    // Worker thread only.
    mongoc_client_t* client = nullptr;
    std::string client_uri;

    // The worker wakes the loop through an eventfd of its own, watched by a poll handle on the
    // loop: the fd lives as long as the worker, so a loop torn down (and closing the handle with
    // it) while a job runs never leaves the worker writing to something gone.
    int efd = -1;
    uv_poll_t* poll = nullptr;  // loop thread only
};

// Abandoned workers whose thread still runs.
static std::atomic<int> s_abandoned{0};

static void worker_client_for(db_worker* w, const std::string& uri, mongoc_apm_command_started_cb_t cb, void* ctx,
                              bool watch_changed)
{
    if (w->client && w->client_uri != uri) {
        mongoc_client_destroy(w->client);
        w->client = nullptr;
    }
    if (!w->client && !uri.empty()) {
        w->client = mongoc_client_new(uri.c_str());
        if (w->client) mongoc_client_set_error_api(w->client, MONGOC_ERROR_API_VERSION_2);
        watch_changed = true;
    }
    w->client_uri = uri;
    if (w->client && watch_changed) {
        if (cb) {
            mongoc_apm_callbacks_t* cbs = mongoc_apm_callbacks_new();
            mongoc_apm_set_command_started_cb(cbs, cb);
            mongoc_client_set_apm_callbacks(w->client, cbs, ctx);
            mongoc_apm_callbacks_destroy(cbs);
        } else {
            // The worker's commands count in the metrics like the loop client's.
            db_metrics_attach(w->client);
        }
    }
}

static void worker_main(db_worker* w)
{
    std::unique_lock<std::mutex> lock(w->mu);
    for (;;) {
        w->cv.wait(lock, [w] { return w->queued || w->stopping; });
        if (!w->queued) break;
        db_worker_work_fn work = w->work;
        void* arg = w->arg;
        std::string uri = w->uri;
        mongoc_apm_command_started_cb_t cb = w->watch_cb;
        void* ctx = w->watch_ctx;
        bool watch_changed = w->watch_changed;
        w->watch_changed = false;
        lock.unlock();
        worker_client_for(w, uri, cb, ctx, watch_changed);
        work(w->client, arg);
        lock.lock();
        if (w->abandoned) break;
        w->queued = false;
        w->finished = true;
        if (w->efd >= 0) {
            uint64_t one = 1;
            ssize_t n = write(w->efd, &one, sizeof(one));
            (void)n;  // a counter already set wakes the loop just as well
        }
        w->cv.notify_all();
    }
    if (w->client) mongoc_client_destroy(w->client);
    w->client = nullptr;
    if (!w->abandoned) return;
    // Nobody holds the worker any more: the job's own data, the eventfd and the worker go here.
    db_worker_fn release = w->release;
    void* arg = w->arg;
    lock.unlock();
    if (release) release(arg);
    if (w->efd >= 0) close(w->efd);
    delete w;
    s_abandoned--;
}

// Runs the finished job's `done` on the calling (loop) thread, if there is one.
static void worker_collect(db_worker* w)
{
    db_worker_fn done = nullptr;
    void* arg = nullptr;
    {
        std::lock_guard<std::mutex> lock(w->mu);
        if (!w->finished) return;
        w->finished = false;
        done = w->done;
        arg = w->arg;
        w->work = nullptr;
        w->done = nullptr;
        w->arg = nullptr;
    }
    if (w->poll && !uv_is_closing(reinterpret_cast<uv_handle_t*>(w->poll)))
        uv_unref(reinterpret_cast<uv_handle_t*>(w->poll));
    if (done) done(arg);
}

static void worker_poll_cb(uv_poll_t* h, int status, int events)
{
    (void)status;
    (void)events;
    db_worker* w = static_cast<db_worker*>(h->data);
    uint64_t n;
    ssize_t r = read(w->efd, &n, sizeof(n));
    (void)r;
    worker_collect(w);
}

static void worker_poll_close_cb(uv_handle_t* h)
{
    delete reinterpret_cast<uv_poll_t*>(h);
}

// Closes the poll handle. A handle the runtime closed already (the loop went away without the
// store being released) is only freed.
static void worker_poll_close(db_worker* w)
{
    if (!w->poll) return;
    uv_handle_t* h = reinterpret_cast<uv_handle_t*>(w->poll);
    if (uv_is_closing(h)) {
        delete w->poll;
    } else {
        uv_close(h, worker_poll_close_cb);
    }
    w->poll = nullptr;
}

// The poll handle on the current loop; false when it cannot be had.
static bool worker_poll_ready(db_worker* w)
{
    if (w->poll && uv_is_closing(reinterpret_cast<uv_handle_t*>(w->poll))) worker_poll_close(w);
    if (w->poll) return true;
    uv_loop_t* loop = cl_uv_loop();
    if (!loop || w->efd < 0) return false;
    uv_poll_t* p = new uv_poll_t;
    if (uv_poll_init(loop, p, w->efd) != 0) {
        delete p;
        return false;
    }
    p->data = w;
    if (uv_poll_start(p, UV_READABLE, worker_poll_cb) != 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(p), worker_poll_close_cb);
        return false;
    }
    // Referenced only while a job runs: an idle worker does not keep the loop alive.
    uv_unref(reinterpret_cast<uv_handle_t*>(p));
    w->poll = p;
    return true;
}

db_worker* db_worker_new(void)
{
    db_worker* w = new db_worker();
    w->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return w;
}

bool db_worker_busy(db_worker* w)
{
    if (!w) return false;
    std::lock_guard<std::mutex> lock(w->mu);
    return w->queued || w->finished;
}

int db_worker_start(db_worker* w, db_worker_work_fn work, db_worker_fn done, void* arg)
{
    if (!w || !work || !worker_poll_ready(w)) return -1;
    std::lock_guard<std::mutex> lock(w->mu);
    if (w->queued || w->finished) return -1;
    if (!w->started) {
        w->thread = std::thread(worker_main, w);
        w->started = true;
    }
    w->work = work;
    w->done = done;
    w->arg = arg;
    w->uri = db_url();
    w->queued = true;
    // While a job runs the loop has something to wait for.
    uv_ref(reinterpret_cast<uv_handle_t*>(w->poll));
    w->cv.notify_all();
    return 0;
}

void db_worker_wait(db_worker* w)
{
    if (!w) return;
    {
        std::unique_lock<std::mutex> lock(w->mu);
        w->cv.wait(lock, [w] { return !w->queued; });
    }
    worker_collect(w);
}

bool db_worker_wait_for(db_worker* w, int ms)
{
    if (!w) return true;
    {
        std::unique_lock<std::mutex> lock(w->mu);
        if (!w->cv.wait_for(lock, std::chrono::milliseconds(ms), [w] { return !w->queued; })) return false;
    }
    worker_collect(w);
    return true;
}

void db_worker_abandon(db_worker* w, db_worker_fn release)
{
    if (!w) return;
    // The loop's handle goes now, on the loop's thread; the eventfd stays with the thread.
    worker_poll_close(w);
    std::unique_lock<std::mutex> lock(w->mu);
    if (!w->queued) {
        // Finished meanwhile: nothing runs on the worker, so it is freed here, without `done`.
        void* arg = w->arg;
        lock.unlock();
        if (release && arg) release(arg);
        db_worker_free(w);
        return;
    }
    w->abandoned = true;
    w->release = release;
    s_abandoned++;
    w->thread.detach();
}

int db_workers_abandoned(void)
{
    return s_abandoned.load();
}

void db_worker_watch_for_test(db_worker* w, mongoc_apm_command_started_cb_t cb, void* ctx)
{
    if (!w) return;
    std::lock_guard<std::mutex> lock(w->mu);
    w->watch_cb = cb;
    w->watch_ctx = ctx;
    w->watch_changed = true;
}

void db_worker_free(db_worker* w)
{
    if (!w) return;
    {
        std::unique_lock<std::mutex> lock(w->mu);
        w->cv.wait(lock, [w] { return !w->queued; });
        w->stopping = true;
        w->cv.notify_all();
    }
    if (w->started) w->thread.join();
    worker_poll_close(w);
    if (w->efd >= 0) close(w->efd);
    delete w;
}
