// The scheduler's counters for the metrics: reports by status, requests refused as too frequent,
// and the queue and running set as they are now.
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"

static uint64_t s_reports[METRICS_REPORT_STATUSES];
static uint64_t s_reports_other = 0;
static uint64_t s_frequency_refusals = 0;
// Status of the report agent_update_status is handling: the settling it causes is judged by it.
static int s_report_in_hand = -1;

void sched_count_report(int status)
{
    s_report_in_hand = status;
    if (status >= 0 && status < METRICS_REPORT_STATUSES) s_reports[status]++;
    else s_reports_other++;
}

int sched_report_in_hand(void)
{
    return s_report_in_hand;
}

void sched_count_frequency_refusal(void)
{
    s_frequency_refusals++;
}

void scheduler_metrics(scheduler_metrics_t* out)
{
    if (!out) return;
    *out = scheduler_metrics_t{};
    for (const auto& [agent, entry] : s_waiting_map)
        for (int c = 0; c < UPGRADE_COMPONENT_COUNT; c++)
            if (entry.states & UPGRADE_COMPONENTS[c].flag) out->queued[c]++;
    out->queued_agents = s_waiting_map.size();
    out->running = s_running_map.size();
    for (int i = 0; i < METRICS_REPORT_STATUSES; i++) out->reports[i] = s_reports[i];
    out->reports_other = s_reports_other;
    out->frequency_refusals = s_frequency_refusals;
    brake_metrics(out);
}

void sched_counters_reset_for_test(void)
{
    for (uint64_t& n : s_reports) n = 0;
    s_reports_other = 0;
    s_frequency_refusals = 0;
    s_report_in_hand = -1;
}
