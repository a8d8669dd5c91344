// Entry points of agent session events and agent reports. The scheduler's reaction to them
// (queueing, settling running upgrades, storing versions) is not built yet: until then the
// events are only recorded in the log, so intake and routing can be followed end to end.
#include "scheduler/scheduler.h"
#include "autolog.h"

void agent_seesion_event(const agent_event_t* event)
{
    if (!event) return;
    LOG_OUT(ET_DEBUG, "session event agent:%u type:%d received, not handled yet", event->agent, event->event_type);
}

void agent_update_status(resp_update_t* report)
{
    if (!report) return;
    LOG_OUT(ET_DEBUG, "report agent:%u status:%d ver_type:%u received, not handled yet", report->agent,
            report->status, report->ver_type);
}
