// Runtime library: the event loop, timers, signals and clocks on top of libuv.
#include "cl_event.h"

#include <uv.h>

#include <map>
#include <set>

#include "autolog.h"

// Every handle we create starts with its uv handle, so uv_walk and the close callbacks can get
// back to the owning record.
struct cl_timer {
    uv_timer_t handle;
    cl_timer_cb cb;
    void* data;
    int64_t due;   // shifted loop time (ms) at which it fires
    bool firing;   // inside its callback: the runtime releases it afterwards
    bool closing;  // uv_close issued; memory goes in the close callback
};

struct cl_timerplus {
    uv_timer_t handle;
    cl_timerplus_cb cb;
    void* data;
    int64_t due;
    uint64_t interval;
    bool closing;
};

// Handles on the loop that their owner left open at the last timer_uninit (test seam).
static int s_stray_at_close = 0;

struct cl_signal {
    uv_signal_t handle;
    cl_signal_cb cb;
    void* data;
};

static uv_loop_t* s_loop = nullptr;
static std::set<cl_timer*> s_timers;         // armed one-shot timers
static std::set<cl_timerplus*> s_timerplus;  // open repeating timers
static std::map<int, cl_signal*> s_signals;  // by signal number
static int64_t s_wall_shift = 0;             // seconds
static int64_t s_loop_shift = 0;             // ms

static uv_loop_t* loop_get(void)
{
    if (s_loop) return s_loop;
    uv_loop_t* loop = new uv_loop_t;
    if (uv_loop_init(loop) != 0) {
        delete loop;
        return nullptr;
    }
    s_loop = loop;
    return s_loop;
}

int timer_init(void)
{
    return loop_get() ? 0 : -1;
}

static void timer_close_cb(uv_handle_t* h)
{
    delete reinterpret_cast<cl_timer*>(h);
}

static void timerplus_close_cb(uv_handle_t* h)
{
    delete reinterpret_cast<cl_timerplus*>(h);
}

static void signal_close_cb(uv_handle_t* h)
{
    delete reinterpret_cast<cl_signal*>(h);
}

static void timer_release(cl_timer* t)
{
    if (t->closing) return;
    t->closing = true;
    s_timers.erase(t);
    uv_timer_stop(&t->handle);
    uv_close(reinterpret_cast<uv_handle_t*>(&t->handle), timer_close_cb);
}

// A handle its owner left open (the owner should have closed it before the loop ends): closed
// without the owner's callback so that the loop can still be closed; its memory stays with, and is
// lost to, the owner.
static void stray_close_walk(uv_handle_t* h, void* arg)
{
    if (uv_is_closing(h)) return;
    ++*static_cast<int*>(arg);
    LOG_OUT(ET_WARN, "event loop: handle of type %s was left open at shutdown, closing it",
            uv_handle_type_name(uv_handle_get_type(h)));
    uv_close(h, nullptr);
}

void timer_uninit(void)
{
    if (!s_loop) return;
    while (!s_timers.empty()) timer_release(*s_timers.begin());
    while (!s_timerplus.empty()) cl_timerplus_close(*s_timerplus.begin());
    for (auto& [signo, sig] : s_signals) {
        uv_signal_stop(&sig->handle);
        uv_close(reinterpret_cast<uv_handle_t*>(&sig->handle), signal_close_cb);
    }
    s_signals.clear();
    uv_run(s_loop, UV_RUN_NOWAIT);  // runs the close callbacks, ours and those of the owners
    s_stray_at_close = 0;
    if (uv_loop_close(s_loop) == UV_EBUSY) {
        uv_walk(s_loop, stray_close_walk, &s_stray_at_close);
        uv_run(s_loop, UV_RUN_NOWAIT);
        uv_loop_close(s_loop);
    }
    delete s_loop;
    s_loop = nullptr;
    s_wall_shift = 0;
    s_loop_shift = 0;
}

int cl_event_stray_handles_at_close(void)
{
    return s_stray_at_close;
}

// libuv caches the loop's clock once per turn; a callback (or start-up) that blocked for seconds
// leaves it behind. Every timer is armed from the current time, so it waits its whole delay.
static void loop_clock_refresh(void)
{
    if (s_loop) uv_update_time(s_loop);
}

// Delay from now (shifted loop time) until `due`, never negative.
static uint64_t delay_until(int64_t due)
{
    int64_t d = due - cl_event_loop_now();
    return d > 0 ? static_cast<uint64_t>(d) : 0;
}

static void timer_fire(uv_timer_t* h)
{
    cl_timer* t = reinterpret_cast<cl_timer*>(h);
    // Leave the armed set first: a callback that shifts the clock must not re-arm us.
    s_timers.erase(t);
    t->firing = true;
    if (t->cb) t->cb(t);
    t->firing = false;
    timer_release(t);
}

cl_timer* cl_timer_start(uint64_t delay_ms, cl_timer_cb cb, void* data)
{
    uv_loop_t* loop = loop_get();
    if (!loop || !cb) return nullptr;
    cl_timer* t = new cl_timer{};
    if (uv_timer_init(loop, &t->handle) != 0) {
        delete t;
        return nullptr;
    }
    t->cb = cb;
    t->data = data;
    loop_clock_refresh();
    t->due = cl_event_loop_now() + static_cast<int64_t>(delay_ms);
    if (uv_timer_start(&t->handle, timer_fire, delay_ms, 0) != 0) {
        t->closing = true;
        uv_close(reinterpret_cast<uv_handle_t*>(&t->handle), timer_close_cb);
        return nullptr;
    }
    s_timers.insert(t);
    return t;
}

void cl_timer_stop(cl_timer* timer)
{
    if (!timer) return;
    if (timer->firing) {
        // Stopping itself from its own callback: it is released when the callback returns.
        return;
    }
    timer_release(timer);
}

void* cl_timer_data(cl_timer* timer)
{
    return timer ? timer->data : nullptr;
}

// libuv would re-arm a repeating timer before its callback, from the clock of the turn; armed
// here after the callback instead, the interval runs from the end of one run, as for the one-shot
// timers that re-arm themselves.
static void timerplus_fire(uv_timer_t* h)
{
    cl_timerplus* t = reinterpret_cast<cl_timerplus*>(h);
    // The callback may close the timer; closing only schedules the release, so `t` stays valid.
    if (t->cb) t->cb(t);
    if (t->closing) return;
    loop_clock_refresh();
    t->due = cl_event_loop_now() + static_cast<int64_t>(t->interval);
    uv_timer_start(&t->handle, timerplus_fire, t->interval, 0);
}

cl_timerplus* cl_timerplus_start(uint64_t first_ms, uint64_t interval_ms, cl_timerplus_cb cb, void* data)
{
    uv_loop_t* loop = loop_get();
    if (!loop || !cb) return nullptr;
    cl_timerplus* t = new cl_timerplus{};
    if (uv_timer_init(loop, &t->handle) != 0) {
        delete t;
        return nullptr;
    }
    t->cb = cb;
    t->data = data;
    // A period of 0 would have the timer run again within the same turn, without end.
    t->interval = interval_ms ? interval_ms : 1;
    loop_clock_refresh();
    t->due = cl_event_loop_now() + static_cast<int64_t>(first_ms);
    if (uv_timer_start(&t->handle, timerplus_fire, first_ms, 0) != 0) {
        t->closing = true;
        uv_close(reinterpret_cast<uv_handle_t*>(&t->handle), timerplus_close_cb);
        return nullptr;
    }
    s_timerplus.insert(t);
    return t;
}

void cl_timerplus_close(cl_timerplus* timer)
{
    if (!timer || timer->closing) return;
    timer->closing = true;
    s_timerplus.erase(timer);
    uv_timer_stop(&timer->handle);
    uv_close(reinterpret_cast<uv_handle_t*>(&timer->handle), timerplus_close_cb);
}

void cl_event_loop_once(void)
{
    uv_loop_t* loop = loop_get();
    if (loop) uv_run(loop, UV_RUN_ONCE);
}

void cl_event_loop_poll(void)
{
    uv_loop_t* loop = loop_get();
    if (loop) uv_run(loop, UV_RUN_NOWAIT);
}

int64_t cl_event_loop_now(void)
{
    uv_loop_t* loop = loop_get();
    int64_t now = loop ? static_cast<int64_t>(uv_now(loop)) : static_cast<int64_t>(uv_hrtime() / 1000000);
    return now + s_loop_shift;
}

static void signal_fire(uv_signal_t* h, int signo)
{
    cl_signal* s = reinterpret_cast<cl_signal*>(h);
    if (s->cb) s->cb(signo, s->data);
}

int cl_signal_setup(int signo, cl_signal_cb cb, void* data)
{
    uv_loop_t* loop = loop_get();
    if (!loop || !cb) return -1;
    auto it = s_signals.find(signo);
    if (it != s_signals.end()) {
        // A second setup for the same signal replaces the callback.
        it->second->cb = cb;
        it->second->data = data;
        return 0;
    }
    cl_signal* s = new cl_signal{};
    if (uv_signal_init(loop, &s->handle) != 0) {
        delete s;
        return -1;
    }
    s->cb = cb;
    s->data = data;
    if (uv_signal_start(&s->handle, signal_fire, signo) != 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(&s->handle), signal_close_cb);
        return -1;
    }
    s_signals[signo] = s;
    return 0;
}

uint64_t timer_get_ticks(void)
{
    return uv_hrtime() / 1000000 + static_cast<uint64_t>(s_loop_shift);
}

uint32_t timer_ticks2ms(uint64_t ticks)
{
    return static_cast<uint32_t>(ticks);
}

time_t cl_time_now(void)
{
    return time(nullptr) + static_cast<time_t>(s_wall_shift);
}

void cl_clock_shift_wall(int64_t seconds)
{
    s_wall_shift += seconds;
}

// Moving the loop clock forward brings armed timers closer: each is re-armed for what is left
// of its delay in shifted time, so a test can make a 30-minute timer due without waiting.
void cl_clock_shift_loop(int64_t ms)
{
    s_loop_shift += ms;
    if (!s_loop) return;
    loop_clock_refresh();
    for (cl_timer* t : s_timers) uv_timer_start(&t->handle, timer_fire, delay_until(t->due), 0);
    for (cl_timerplus* t : s_timerplus) uv_timer_start(&t->handle, timerplus_fire, delay_until(t->due), 0);
}

void cl_clock_reset_shifts(void)
{
    s_wall_shift = 0;
    s_loop_shift = 0;
}

uv_loop_t* cl_uv_loop(void)
{
    return loop_get();
}
