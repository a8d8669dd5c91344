// The scheduler's view of one agent for the operator's tools: whether it waits (for which
// components, at which place in the dispatch order), whether it runs (since when, with which flag),
// and its frequency counters.
#include <cinttypes>
#include <cstring>

#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"

int sched_describe_agent(uint32_t agent, char* json, size_t len)
{
    if (!json || len == 0) return -1;
    char buf[256];
    int n = snprintf(buf, sizeof(buf), "{\"agent\":%u", agent);
    auto waiting = s_waiting_map.find(agent);
    if (waiting != s_waiting_map.end()) {
        // Walking the list is linear, and only an operator asks: position 1 is dispatched next.
        uint64_t position = 1;
        for (auto it = s_waiting_list.begin(); it != s_waiting_list.end() && it != waiting->second.queue_pos; ++it)
            position++;
        n += snprintf(buf + n, sizeof(buf) - size_t(n), ",\"waiting\":%u,\"position\":%" PRIu64,
                      waiting->second.states, position);
    }
    auto running = s_running_map.find(agent);
    if (running != s_running_map.end() && running->second)
        n += snprintf(buf + n, sizeof(buf) - size_t(n), ",\"running\":%u,\"since\":%lld", running->second->update_flag,
                      static_cast<long long>(running->second->uptime));
    auto ctx = s_update_map.find(agent);
    if (ctx != s_update_map.end())
        n += snprintf(buf + n, sizeof(buf) - size_t(n), ",\"count\":%u,\"brand_count\":%u,\"queued\":%lld",
                      ctx->second.count, ctx->second.brand_count, static_cast<long long>(ctx->second.last_uptime));
    n += snprintf(buf + n, sizeof(buf) - size_t(n), "}");
    if (n < 0 || size_t(n) >= len) return -1;
    memcpy(json, buf, size_t(n) + 1);
    return n;
}
