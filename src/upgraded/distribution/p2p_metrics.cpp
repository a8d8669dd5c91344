// Counters of package distribution: every request to the P2P server by endpoint and result with
// its duration, and the size of the published package set.
#include <cstring>

#include "distribution/distribution_internal.h"

namespace {

struct p2p_counters {
    std::atomic<uint64_t> requests[METRICS_P2P_ENDPOINT_COUNT][METRICS_P2P_RESULT_COUNT] = {};
    metrics_histogram_live_t seconds[METRICS_P2P_ENDPOINT_COUNT];
};

p2p_counters s_p2p_counters;

// The endpoint of a request URL: the path after "/api/v1/ostfget/".
int endpoint_index(const char* url)
{
    static const char MARK[] = "/api/v1/ostfget/";
    const char* p = url ? strstr(url, MARK) : nullptr;
    if (!p) return METRICS_P2P_OTHER;
    p += sizeof(MARK) - 1;
    for (int i = 0; i < METRICS_P2P_OTHER; i++)
        if (strcmp(p, METRICS_P2P_ENDPOINT_NAMES[i]) == 0) return i;
    return METRICS_P2P_OTHER;
}

}  // namespace

void p2p_metrics_record(const char* url, int transport_code, bool replied, int64_t elapsed_ns)
{
    int result = METRICS_P2P_OK;
    if (transport_code == OST_HTTP_STATUS_FAILED) result = METRICS_P2P_HTTP_STATUS;
    else if (transport_code != OST_HTTP_SUCCESS) result = METRICS_P2P_TRANSPORT;
    else if (!replied) result = METRICS_P2P_EMPTY;
    const int e = endpoint_index(url);
    s_p2p_counters.requests[e][result].fetch_add(1, std::memory_order_relaxed);
    metrics_observe(s_p2p_counters.seconds[e], elapsed_ns);
}

void distribution_metrics(distribution_metrics_t* out)
{
    if (!out) return;
    for (int e = 0; e < METRICS_P2P_ENDPOINT_COUNT; e++) {
        for (int r = 0; r < METRICS_P2P_RESULT_COUNT; r++)
            out->requests[e][r] = s_p2p_counters.requests[e][r].load(std::memory_order_relaxed);
        metrics_read(s_p2p_counters.seconds[e], &out->request_seconds[e]);
    }
    out->packages_published = s_all_packages.size();
    out->packages_awaiting = s_register_list.size() + s_query_list.size();
}
