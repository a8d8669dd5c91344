// Readiness, stop and liveness reports to the service manager (systemd's notify protocol).
// Without NOTIFY_SOCKET in the environment (started by hand, by a test, by run.sh) nothing is
// sent and no timer is armed.
#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

#include "autolog.h"
#include "cl_event.h"
#include "core/core_internal.h"

static cl_timerplus* s_watchdog_timer = nullptr;
static uint64_t s_watchdog_interval_ms = 0;

static bool notify_socket_set(void)
{
    const char* s = getenv("NOTIFY_SOCKET");
    return s && *s;
}

// The ping comes from a timer of the loop, so it stops when the loop stops turning: a handler
// stuck in a call is what the watchdog is there to catch.
static void timer_watchdog(cl_timerplus*)
{
    sd_notify(0, "WATCHDOG=1");
}

void upgrade_notify_ready(void)
{
    if (!notify_socket_set()) return;
    int r = sd_notify(0, "READY=1\nSTATUS=answering on the bus");
    if (r < 0) LOG_OUT(ET_WARN, "fail to notify the service manager: %d", r);
    uint64_t usec = 0;
    // > 0 only when WATCHDOG_USEC is set and WATCHDOG_PID, when set, names this process.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0 && !s_watchdog_timer) {
        s_watchdog_interval_ms = usec / 2000 ? usec / 2000 : 1;
        s_watchdog_timer = cl_timerplus_start(s_watchdog_interval_ms, s_watchdog_interval_ms, timer_watchdog, nullptr);
        LOG_OUT(ET_INFO, "watchdog ping every %llu ms", static_cast<unsigned long long>(s_watchdog_interval_ms));
    }
}

void upgrade_notify_stopping(void)
{
    if (s_watchdog_timer) {
        cl_timerplus_close(s_watchdog_timer);
        s_watchdog_timer = nullptr;
    }
    s_watchdog_interval_ms = 0;
    if (!notify_socket_set()) return;
    sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}

uint64_t upgrade_notify_watchdog_ms_for_test(void)
{
    return s_watchdog_timer ? s_watchdog_interval_ms : 0;
}
