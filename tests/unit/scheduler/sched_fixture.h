// Shared pieces of the scheduler tests: a configuration root for agent_upgrade.conf, a store on
// the test database with agent documents, and queue/running entries.
#pragma once
#include <gtest/gtest.h>

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cfgc.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_test_seams.h"
#include "store/store.h"
#include "test_mongo.h"

namespace sched_test {

// LUM_CFGC_ROOT pointing at a temporary directory holding mgr_upgrade/local/agent_upgrade.conf.
struct ConfRoot {
    std::string root;
    ConfRoot()
    {
        char tmpl[] = "/tmp/sched_cfgc_XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/mgr_upgrade/local");
        setenv("LUM_CFGC_ROOT", root.c_str(), 1);
    }
    ~ConfRoot()
    {
        unsetenv("LUM_CFGC_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void write(const std::string& text) const { std::ofstream(root + "/mgr_upgrade/local/agent_upgrade.conf") << text; }
    void remove() const { std::filesystem::remove(root + "/mgr_upgrade/local/agent_upgrade.conf"); }
};

// Queues an agent the way the waiting queue does (map entry plus list node).
inline void queue_agent(uint32_t agent, uint32_t states)
{
    s_waiting_list.push_back(agent);
    s_waiting_map[agent] = agent_status{states, std::prev(s_waiting_list.end())};
}

inline void run_agent(uint32_t agent, uint32_t flag)
{
    s_running_map[agent] = new cur_agent_t{agent, time(nullptr), flag};
}

// The service's store opened on this test's own database.
struct TestStore {
    std::string db;
    bool ok = false;
    TestStore()
    {
        std::string uri = test_mongo_uri();
        if (uri.empty()) return;
        db = test_db_name();
        ok = store_test_open(uri, db) == 0;
    }
    ~TestStore()
    {
        if (!db.empty()) {
            store_test_close();
            test_mongo_drop_db(db);
        }
    }
    mongoc_collection_t* agents() const { return mongoc_client_get_collection(test_mongo_client(), db.c_str(), "agent_info"); }

    // An agent document with every upgrade state set to `state`.
    void insert_agent(uint32_t agent, int state) const
    {
        bson_t doc = BSON_INITIALIZER;
        char id[16];
        snprintf(id, sizeof(id), "%u", agent);
        BSON_APPEND_UTF8(&doc, "agent_id", id);
        for (const upgrade_component_info_t& c : UPGRADE_COMPONENTS) BSON_APPEND_INT32(&doc, c.state_key, state);
        mongoc_collection_t* coll = agents();
        bson_error_t err;
        EXPECT_TRUE(mongoc_collection_insert_one(coll, &doc, nullptr, nullptr, &err)) << err.message;
        mongoc_collection_destroy(coll);
        bson_destroy(&doc);
    }

    // The seven states of an agent's document, in component order; -1 for a missing field.
    std::vector<int> states(uint32_t agent) const
    {
        std::vector<int> out(UPGRADE_COMPONENT_COUNT, -1);
        bson_t* doc = find(agent);
        if (!doc) return out;
        bson_iter_t it;
        for (int c = 0; c < UPGRADE_COMPONENT_COUNT; c++)
            if (bson_iter_init_find(&it, doc, UPGRADE_COMPONENTS[c].state_key) && BSON_ITER_HOLDS_INT32(&it))
                out[c] = bson_iter_int32(&it);
        bson_destroy(doc);
        return out;
    }

    // A string field of the agent's document, or "<missing>".
    std::string text(uint32_t agent, const char* key) const
    {
        std::string out = "<missing>";
        bson_t* doc = find(agent);
        if (!doc) return out;
        bson_iter_t it;
        if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it)) out = bson_iter_utf8(&it, nullptr);
        bson_destroy(doc);
        return out;
    }

private:
    bson_t* find(uint32_t agent) const
    {
        char id[16];
        snprintf(id, sizeof(id), "%u", agent);
        bson_t* filter = BCON_NEW("agent_id", BCON_UTF8(id));
        mongoc_collection_t* coll = agents();
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, filter, nullptr, nullptr);
        const bson_t* doc = nullptr;
        bson_t* copy = nullptr;
        if (mongoc_cursor_next(cur, &doc)) copy = bson_copy(doc);
        mongoc_cursor_destroy(cur);
        mongoc_collection_destroy(coll);
        bson_destroy(filter);
        return copy;
    }
};

}  // namespace sched_test
