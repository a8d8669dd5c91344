// Runtime library: the single event loop, one-shot and repeating timers, signals, clocks.
// Everything runs on the service thread; the loop is libuv's default-style loop owned here.
#pragma once
#include <cstdint>
#include <ctime>

typedef struct uv_loop_s uv_loop_t;

typedef struct cl_timer cl_timer;          // one-shot timer; released by the runtime after its callback
typedef struct cl_timerplus cl_timerplus;  // repeating timer; released by cl_timerplus_close
typedef void (*cl_timer_cb)(cl_timer* timer);
typedef void (*cl_timerplus_cb)(cl_timerplus* timer);
typedef void (*cl_signal_cb)(int signo, void* data);

// Once at start, before any timer. Returns 0.
int timer_init(void);
// Releases every timer and signal handler of the runtime, then closes the loop (tests and the end
// of main). Every other handle on the loop must have been closed by its owner before (the bus
// client by lum_ipc_destroy); one left open is logged, closed without its callback, and counted in
// cl_event_stray_handles_at_close. Safe to call twice.
void timer_uninit(void);
// Handles their owners had left open at the last timer_uninit; 0 when the loop closed empty.
int cl_event_stray_handles_at_close(void);

// Every delay counts from the moment the timer is armed, however long the callback that arms it
// has run (the loop's own clock is brought up to date first).
// One-shot: runs `cb` from the loop after `delay_ms`. Returns the handle (owned by the runtime,
// valid until the callback has returned or cl_timer_stop was called), null on failure.
cl_timer* cl_timer_start(uint64_t delay_ms, cl_timer_cb cb, void* data);
// The timer never fires; its handle is released. Null is ignored.
void cl_timer_stop(cl_timer* timer);
void* cl_timer_data(cl_timer* timer);

// Repeating: first run after `first_ms`, then `interval_ms` (at least 1) after the end of each run,
// until closed. Null on failure.
cl_timerplus* cl_timerplus_start(uint64_t first_ms, uint64_t interval_ms, cl_timerplus_cb cb, void* data);
void cl_timerplus_close(cl_timerplus* timer);

// One turn of the loop: waits for and dispatches what is ready (timers, signals, bus), returns.
void cl_event_loop_once(void);
// Runs ready callbacks without waiting (tests).
void cl_event_loop_poll(void);
// Loop time in ms (libuv's clock as of the current turn or the last timer armed) plus the test
// shift.
int64_t cl_event_loop_now(void);

// Runs `cb` on the loop when `signo` arrives. 0 on success.
int cl_signal_setup(int signo, cl_signal_cb cb, void* data);

// Monotonic ticks and their conversion to ms (unsigned 32-bit, wraps), plus the test shift.
uint64_t timer_get_ticks(void);
uint32_t timer_ticks2ms(uint64_t ticks);

// Wall-clock seconds (scheduler times), plus the test shift.
time_t cl_time_now(void);

// Test seams: shift the wall clock (seconds) and the loop/tick clock (ms). Cumulative; 0 at start.
void cl_clock_shift_wall(int64_t seconds);
void cl_clock_shift_loop(int64_t ms);
void cl_clock_reset_shifts(void);

// The libuv loop, for platform code that adds its own handles (the bus client).
uv_loop_t* cl_uv_loop(void);
