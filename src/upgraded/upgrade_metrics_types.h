// Counters of the service as each subsystem hands them to the metrics writer (core): a latency
// histogram and one snapshot struct per subsystem. A leaf header: it includes nothing of a
// subsystem, so every contract header may include it without tying two subsystems together.
//
// A subsystem counts in state of its own and fills its snapshot on request; the snapshot is a
// plain copy, owned by the caller.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

#include "upgrade_types.h"

// ---- latency histogram ----

// Upper bounds (seconds) of the buckets, shared by every histogram: from a fast database round
// trip (1 ms) to a P2P deletion's 300 s limit. The +Inf bucket is the count.
inline constexpr double METRICS_BUCKETS[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1,      2.5,   5,    10,    30,    60,  300};
enum { METRICS_BUCKET_COUNT = sizeof(METRICS_BUCKETS) / sizeof(METRICS_BUCKETS[0]) };

// A histogram as read: per bucket the observations at or below its bound (not cumulative).
typedef struct metrics_histogram_t {
    uint64_t bucket[METRICS_BUCKET_COUNT];
    uint64_t count;       // every observation (the +Inf bucket)
    double sum_seconds;
} metrics_histogram_t;

// A histogram being filled. Safe to observe from any thread (relaxed atomics): a request moved off
// the loop counts where it ran.
struct metrics_histogram_live_t {
    std::atomic<uint64_t> bucket[METRICS_BUCKET_COUNT] = {};
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> sum_ns{0};
};

// Counts one observation of `ns` nanoseconds (negative counts as 0) in its bucket, the count and
// the sum. Any thread; never fails.
inline void metrics_observe(metrics_histogram_live_t& h, int64_t ns)
{
    if (ns < 0) ns = 0;
    const double s = static_cast<double>(ns) / 1e9;
    for (int i = 0; i < METRICS_BUCKET_COUNT; i++) {
        if (s <= METRICS_BUCKETS[i]) {
            h.bucket[i].fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    h.count.fetch_add(1, std::memory_order_relaxed);
    h.sum_ns.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

// A copy of `h` into *out (not null), consistent enough for a scrape (see the count below).
inline void metrics_read(const metrics_histogram_live_t& h, metrics_histogram_t* out)
{
    uint64_t in_buckets = 0;
    for (int i = 0; i < METRICS_BUCKET_COUNT; i++) {
        out->bucket[i] = h.bucket[i].load(std::memory_order_relaxed);
        in_buckets += out->bucket[i];
    }
    // An observation made while this reads may be in its bucket and not yet in the count: the
    // count never shows less than the buckets, so the +Inf bucket stays the largest.
    const uint64_t count = h.count.load(std::memory_order_relaxed);
    out->count = count > in_buckets ? count : in_buckets;
    out->sum_seconds = static_cast<double>(h.sum_ns.load(std::memory_order_relaxed)) / 1e9;
}

// Monotonic nanoseconds, for measuring a call.
inline int64_t metrics_now_ns(void)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Names of the components in metrics, log lines and commands, indexed by upgrade_component_t.
inline constexpr const char* UPGRADE_COMPONENT_NAMES[] = {"agent", "virus", "patch", "ioa",
                                                                                 "ioc",   "brand", "app"};
static_assert(sizeof(UPGRADE_COMPONENT_NAMES) / sizeof(UPGRADE_COMPONENT_NAMES[0]) == UPGRADE_COMPONENT_COUNT,
              "one name per component");

// ---- scheduler ----

// How a component of a running upgrade was settled.
typedef enum settle_outcome_t {
    SETTLE_ED = 0,           // current after the agent's report: done
    SETTLE_NULL,             // still behind after the report, not upgrading now (will be queued again)
    SETTLE_FAILED,           // still behind after the report and the agent upgrades too often: failed
    SETTLE_TIMEOUT_ED,       // running for over an hour, current after all
    SETTLE_TIMEOUT_FAILED,   // running for over an hour and still behind (or unreadable)
    SETTLE_OUTCOME_COUNT
} settle_outcome_t;

// Report statuses counted (UPGRADE_STATUS_ERROR ... UPGRADE_STATUS_HELLO); others are "other".
enum { METRICS_REPORT_STATUSES = 6 };

// The scheduler's figures (scheduler_metrics).
typedef struct scheduler_metrics_t {
    uint64_t queued[UPGRADE_COMPONENT_COUNT];  // agents waiting for each component now
    uint64_t queued_agents;                    // agents in the queue now
    uint64_t running;                          // upgrades running now
    uint64_t reports[METRICS_REPORT_STATUSES]; // reports handled, by status
    uint64_t reports_other;                    // reports of another status (ignored)
    uint64_t settled[UPGRADE_COMPONENT_COUNT][SETTLE_OUTCOME_COUNT];
    uint64_t frequency_refusals;  // requests refused because the agent upgrades too often
    // The rollout brake (all 0 while it is off).
    uint32_t brake_percent;  // failure share that trips it, 0: off
    uint32_t brake_window;   // settled upgrades it judges, per component
    uint8_t brake_held[UPGRADE_COMPONENT_COUNT];
    uint64_t brake_trips[UPGRADE_COMPONENT_COUNT];
    uint32_t brake_failures[UPGRADE_COMPONENT_COUNT];  // failures among the settled upgrades in the window
    uint32_t brake_settled[UPGRADE_COMPONENT_COUNT];   // settled upgrades in the window now
} scheduler_metrics_t;

// ---- agent protocol ----

// The notification counters (protocol_metrics).
typedef struct protocol_metrics_t {
    uint64_t notifications_sent;         // update notifications that went out
    uint64_t notifications_not_sent;     // not sent at all (no record, no platform, bus refused)
    uint64_t notifications_undelivered;  // sent, but failed, timed out or got an unusable reply
} protocol_metrics_t;

// ---- persistence ----

// Database commands counted by name; every other command is "other".
#define METRICS_DB_COMMANDS(X) X(find) X(getMore) X(update) X(insert) X(delete) X(aggregate) X(count) X(other)
enum {
#define X(name) METRICS_DB_##name,
    METRICS_DB_COMMANDS(X)
#undef X
    METRICS_DB_COMMAND_COUNT
};
inline constexpr const char* METRICS_DB_COMMAND_NAMES[METRICS_DB_COMMAND_COUNT] = {
#define X(name) #name,
    METRICS_DB_COMMANDS(X)
#undef X
};

// The persistence figures (store_metrics).
typedef struct store_metrics_t {
    uint64_t ops_ok[METRICS_DB_COMMAND_COUNT];
    uint64_t ops_failed[METRICS_DB_COMMAND_COUNT];
    metrics_histogram_t op_seconds;  // every command, succeeded or failed
    uint64_t state_pending;          // agents with upgrade states not yet written
    uint64_t state_submit_failures;  // batch submits the database refused (each attempt)
} store_metrics_t;

// ---- package distribution ----

// The P2P server's endpoints as the service calls them, by the path after "/api/v1/ostfget/".
#define METRICS_P2P_ENDPOINTS(X)                                 \
    X(REGISTER, "p2ptask/register")                              \
    X(QUERY, "p2ptask/query")                                    \
    X(QUERY_ALL, "p2ptask/queryalltasks")                        \
    X(DELETE, "p2ptask/deletetasks")                             \
    X(CONNECTIONS, "p2ptask/statisticsconnection")               \
    X(BLACK_IPS, "blackips/set")                                 \
    X(OTHER, "other")
enum {
#define X(id, path) METRICS_P2P_##id,
    METRICS_P2P_ENDPOINTS(X)
#undef X
    METRICS_P2P_ENDPOINT_COUNT
};
inline constexpr const char* METRICS_P2P_ENDPOINT_NAMES[METRICS_P2P_ENDPOINT_COUNT] = {
#define X(id, path) path,
    METRICS_P2P_ENDPOINTS(X)
#undef X
};

// Result of one request: a reply came; no reply body; the server answered with a non-2xx status;
// the transfer failed (connect, time limit) or could not be made.
enum { METRICS_P2P_OK = 0, METRICS_P2P_EMPTY, METRICS_P2P_HTTP_STATUS, METRICS_P2P_TRANSPORT, METRICS_P2P_RESULT_COUNT };
inline constexpr const char* METRICS_P2P_RESULT_NAMES[METRICS_P2P_RESULT_COUNT] = {"ok", "empty", "http_status",
                                                                                   "transport"};

// The P2P figures (distribution_metrics).
typedef struct distribution_metrics_t {
    uint64_t requests[METRICS_P2P_ENDPOINT_COUNT][METRICS_P2P_RESULT_COUNT];
    metrics_histogram_t request_seconds[METRICS_P2P_ENDPOINT_COUNT];
    uint64_t packages_published;  // registrations the P2P server confirmed
    uint64_t packages_awaiting;   // packages still to register or to be confirmed
} distribution_metrics_t;
