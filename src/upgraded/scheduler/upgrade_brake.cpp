// The rollout brake: per component, the outcomes of the last settled upgrades; when the share of
// failures among them reaches the administrator's limit, dispatch stops releasing that component
// until an operator resumes it or the manager is updated. Off unless configured.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "autolog.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "str_util.h"

static const uint32_t BRAKE_DEFAULT_WINDOW = 50;
static const uint32_t BRAKE_MAX_WINDOW = 10000;

// The last `size` outcomes of one component, oldest overwritten first.
struct brake_window_t {
    std::vector<uint8_t> failed;  // ring of outcomes: 1 failed, 0 done
    uint32_t next = 0;            // slot the next outcome goes to
    uint32_t filled = 0;          // outcomes held (at most the window)
    uint32_t failures = 0;        // failed outcomes held
};

static uint32_t s_brake_percent = 0;  // 0: off
static uint32_t s_brake_window = BRAKE_DEFAULT_WINDOW;
static brake_window_t s_brake_windows[UPGRADE_COMPONENT_COUNT];
static bool s_brake_held[UPGRADE_COMPONENT_COUNT];
static uint64_t s_brake_trips[UPGRADE_COMPONENT_COUNT];
static uint64_t s_settled[UPGRADE_COMPONENT_COUNT][SETTLE_OUTCOME_COUNT];

static void window_clear(brake_window_t& w)
{
    w.failed.assign(s_brake_window, 0);
    w.next = w.filled = w.failures = 0;
}

// Adds one outcome; true when the window is full and its failure share reaches the limit.
static bool window_push(upgrade_component_t c, bool failed)
{
    brake_window_t& w = s_brake_windows[c];
    if (w.failed.size() != s_brake_window) window_clear(w);
    if (w.filled == s_brake_window) w.failures -= w.failed[w.next];
    else w.filled++;
    w.failed[w.next] = failed ? 1 : 0;
    w.failures += w.failed[w.next];
    w.next = (w.next + 1) % s_brake_window;
    return brake_trips_at(s_brake_percent, w.filled, w.failures, s_brake_window);
}

bool brake_trips_at(uint32_t percent, uint32_t settled, uint32_t failures, uint32_t window)
{
    // A window not yet full says nothing: one early failure would be 100 %.
    if (percent == 0 || window == 0 || settled < window) return false;
    return static_cast<uint64_t>(failures) * 100 >= static_cast<uint64_t>(percent) * window;
}

void brake_configure(uint32_t percent, uint32_t window)
{
    if (percent > 100) percent = 100;
    if (window == 0) window = BRAKE_DEFAULT_WINDOW;
    if (window > BRAKE_MAX_WINDOW) window = BRAKE_MAX_WINDOW;
    if (percent == s_brake_percent && window == s_brake_window) return;
    s_brake_percent = percent;
    s_brake_window = window;
    for (brake_window_t& w : s_brake_windows) window_clear(w);
    if (percent == 0) memset(s_brake_held, 0, sizeof(s_brake_held));
    if (percent) LOG_OUT(ET_INFO, "rollout brake on: %u%% of the last %u settled upgrades", percent, window);
    else LOG_OUT(ET_INFO, "rollout brake off");
}

// Outcomes of a report that claims an upgrade was tried (success, error) or of the timeout: a
// postponed upgrade or an undelivered notification says nothing about the package.
static bool judged(settle_outcome_t outcome)
{
    if (outcome == SETTLE_TIMEOUT_ED || outcome == SETTLE_TIMEOUT_FAILED) return true;
    const int status = sched_report_in_hand();
    return status == UPGRADE_STATUS_SUCCESS || status == UPGRADE_STATUS_ERROR;
}

void brake_record(uint32_t components, settle_outcome_t outcome)
{
    if (outcome < 0 || outcome >= SETTLE_OUTCOME_COUNT) return;
    const bool failed = outcome != SETTLE_ED && outcome != SETTLE_TIMEOUT_ED;
    for (int i = 0; i < UPGRADE_COMPONENT_COUNT; i++) {
        if (!(components & UPGRADE_COMPONENTS[i].flag)) continue;
        s_settled[i][outcome]++;
        if (!s_brake_percent || !judged(outcome)) continue;
        const upgrade_component_t c = static_cast<upgrade_component_t>(i);
        if (!window_push(c, failed) || s_brake_held[c]) continue;
        s_brake_held[c] = true;
        s_brake_trips[c]++;
        const brake_window_t& w = s_brake_windows[c];
        LOG_OUT(ET_ERROR, "rollout brake: %s held, %u of the last %u settled upgrades failed (limit %u%%)",
                UPGRADE_COMPONENT_NAMES[c], w.failures, w.filled, s_brake_percent);
    }
}

static uint32_t held_mask(void)
{
    uint32_t mask = 0;
    for (int i = 0; i < UPGRADE_COMPONENT_COUNT; i++)
        if (s_brake_held[i]) mask |= UPGRADE_COMPONENTS[i].flag;
    return mask;
}

bool brake_take_front(uint32_t* agent, uint32_t* states)
{
    // Told about the rest only; the held components are not upgrading now and will be queued
    // again when its report is judged.
    uint32_t dropped = 0;
    if (!ledger_queue_first_unheld(held_mask(), agent, states, &dropped)) return false;
    if (dropped) LOG_OUT(ET_DEBUG, "agent %u: components %u held by the rollout brake", *agent, dropped);
    return true;
}

int brake_resume(const char* component)
{
    for (int i = 0; i < UPGRADE_COMPONENT_COUNT; i++) {
        if (!component || strcmp(component, UPGRADE_COMPONENT_NAMES[i]) != 0) continue;
        window_clear(s_brake_windows[i]);
        if (!s_brake_held[i]) return 1;
        s_brake_held[i] = false;
        LOG_OUT(ET_INFO, "rollout brake: %s released", UPGRADE_COMPONENT_NAMES[i]);
        return 0;
    }
    return -1;
}

void brake_release_all(void)
{
    for (int i = 0; i < UPGRADE_COMPONENT_COUNT; i++) {
        if (s_brake_held[i]) LOG_OUT(ET_INFO, "rollout brake: %s released", UPGRADE_COMPONENT_NAMES[i]);
        s_brake_held[i] = false;
        window_clear(s_brake_windows[i]);
    }
}

bool brake_is_held(upgrade_component_t component)
{
    return component >= 0 && component < UPGRADE_COMPONENT_COUNT && s_brake_held[component];
}

size_t brake_describe(char* buf, size_t size)
{
    if (!buf || size == 0) return 0;
    if (!s_brake_percent) {
        str_snprintf(buf, size, "off");
        return strlen(buf);
    }
    std::string text = "on " + std::to_string(s_brake_percent) + "% of " + std::to_string(s_brake_window) + "; held:";
    bool any = false;
    for (int i = 0; i < UPGRADE_COMPONENT_COUNT; i++) {
        if (!s_brake_held[i]) continue;
        const brake_window_t& w = s_brake_windows[i];
        text += std::string(any ? ", " : " ") + UPGRADE_COMPONENT_NAMES[i] + " " + std::to_string(w.failures) + "/" +
                std::to_string(w.filled);
        any = true;
    }
    if (!any) text += " none";
    str_snprintf(buf, size, "%s", text.c_str());
    return strlen(buf);
}

void brake_metrics(scheduler_metrics_t* out)
{
    out->brake_percent = s_brake_percent;
    out->brake_window = s_brake_percent ? s_brake_window : 0;
    for (int i = 0; i < UPGRADE_COMPONENT_COUNT; i++) {
        out->brake_held[i] = s_brake_held[i] ? 1 : 0;
        out->brake_trips[i] = s_brake_trips[i];
        out->brake_failures[i] = s_brake_windows[i].failures;
        out->brake_settled[i] = s_brake_windows[i].filled;
        for (int o = 0; o < SETTLE_OUTCOME_COUNT; o++) out->settled[i][o] = s_settled[i][o];
    }
}

void brake_reset_for_test(void)
{
    s_brake_percent = 0;
    s_brake_window = BRAKE_DEFAULT_WINDOW;
    for (brake_window_t& w : s_brake_windows) window_clear(w);
    memset(s_brake_held, 0, sizeof(s_brake_held));
    memset(s_brake_trips, 0, sizeof(s_brake_trips));
    memset(s_settled, 0, sizeof(s_settled));
}
