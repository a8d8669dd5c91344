// Agent record benchmark: db_fill_agent_info on documents shaped as the store reads them (the
// projection's fields in the collection's order, with "_id" first), per document and per field
// count. Every hello fills a record from two documents on the loop, and every walk one per agent
// on its store worker. No database is needed.
//
//   bench_agent_record [--docs N] [--rounds R]
#include <bson/bson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "store/store_internal.h"
#include "upgrade_types.h"

namespace {

// A document of agent `i` with every field the store reads, in the order the collection keeps
// them, or only the first `fields` of them (the rest absent).
bson_t* agent_doc(uint32_t i, size_t fields)
{
    bson_t* d = bson_new();
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(d, "_id", &oid);
    const char* keys[DB_AGENT_FIELDS_MAX];
    size_t n = db_agent_fields(true, keys, DB_AGENT_FIELDS_MAX);
    n = std::min(n, fields);
    for (size_t k = 0; k < n; k++) {
        const char* key = keys[k];
        if (strstr(key, "_state") || !strcmp(key, "host_plat") || !strcmp(key, "host_type")) {
            BSON_APPEND_INT32(d, key, static_cast<int32_t>((i + k) % 4));
        } else if (!strcmp(key, "agent_id")) {
            BSON_APPEND_UTF8(d, key, std::to_string(i).c_str());
        } else {
            BSON_APPEND_UTF8(d, key, "3.6.0.20261200");
        }
    }
    return d;
}

double fill_ns(const std::vector<bson_t*>& docs, int rounds)
{
    std::vector<double> per;
    agent_info_t rec;
    unsigned sink = 0;
    for (int r = 0; r < rounds; r++) {
        auto t0 = std::chrono::steady_clock::now();
        for (bson_t* d : docs) {
            memset(&rec, 0, sizeof(rec));
            db_fill_agent_info(d, &rec, true);
            sink += static_cast<unsigned>(rec.agent_upd_state) + static_cast<unsigned char>(rec.agentid[0]);
        }
        auto t1 = std::chrono::steady_clock::now();
        per.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(docs.size()));
    }
    if (sink == 0xffffffffu) fprintf(stderr, "-");
    std::sort(per.begin(), per.end());
    return per[per.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    size_t ndocs = 20000;
    int rounds = 15;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--docs") && i + 1 < argc) {
            ndocs = strtoul(argv[++i], nullptr, 10);
        } else if (!strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: bench_agent_record [--docs N] [--rounds R]\n");
            return 2;
        }
    }
    if (ndocs == 0 || rounds <= 0) {
        fprintf(stderr, "bench_agent_record: --docs and --rounds must be positive\n");
        return 2;
    }
    const char* keys[DB_AGENT_FIELDS_MAX];
    const size_t all = db_agent_fields(true, keys, DB_AGENT_FIELDS_MAX);
    printf("%-34s %10s\n", "documents", "ns / doc");
    for (size_t fields : {all, size_t(6)}) {
        std::vector<bson_t*> docs;
        for (uint32_t i = 0; i < ndocs; i++) docs.push_back(agent_doc(i + 1, fields));
        char label[64];
        snprintf(label, sizeof(label), "%zu of %zu fields, %zu docs", fields, all, ndocs);
        printf("%-34s %10.0f\n", label, fill_ns(docs, rounds));
        for (bson_t* d : docs) bson_destroy(d);
    }
    return 0;
}
