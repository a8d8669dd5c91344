// Test support: agent documents of a test database, written and read on the tests' own client
// (test_mongo_client), and the service's store opened on a database of the test's own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct _bson_t bson_t;
typedef struct _mongoc_collection_t mongoc_collection_t;
typedef struct _mongoc_client_t mongoc_client_t;

// Collection `coll` of `db` on the tests' client. Owner: the caller (mongoc_collection_destroy).
mongoc_collection_t* test_collection(const std::string& db, const char* coll = "agent_info");
// Inserts one document given as JSON (canonical extended JSON for types); a failure fails the test.
void test_insert_json(const std::string& db, const std::string& json, const char* coll = "agent_info");
// Inserts many documents at once (large fixtures); a failure fails the test.
void test_insert_many(const std::string& db, bson_t** docs, size_t n, const char* coll = "agent_info");
// Drops collection "agent_info" of `db` on `client` and fills it with make(0) .. make(n - 1) (each
// consumed), inserted in chunks of 5,000: large fixtures of the benchmarks. False after a message
// on stderr.
typedef bson_t* (*test_agent_maker)(uint32_t i);
bool test_fill_agents(mongoc_client_t* client, const std::string& db, uint32_t n, test_agent_maker make);
// Agents first .. first + n - 1 online in a runtime agent table of our own in `dir`, which the
// service then attaches (agent_table_attach, as to lumbusd's table in production). False on failure.
bool test_rdb_online(const std::string& dir, uint32_t first, uint32_t n);
// An agent document with "agent_id" and every upgrade state set to `state`.
void test_insert_agent_states(const std::string& db, uint32_t agent, int state);

// The first document whose "agent_id" is `agent_id`, or null. Owner: the caller (bson_destroy).
bson_t* test_find_agent(const std::string& db, const std::string& agent_id);
// A field of that document: an int32, else `missing`; a text, else `missing`.
int test_agent_int(const std::string& db, const std::string& agent_id, const char* key, int missing = -1);
std::string test_agent_text(const std::string& db, const std::string& agent_id, const char* key,
                            const std::string& missing = "");
// The seven upgrade states in component order (agent, virus, patch, IOA, IOC, brand, app); -1 for
// a missing field.
std::vector<int> test_agent_states(const std::string& db, uint32_t agent);

// The service's store opened on this test's own database (store_test_open); closed and the
// database dropped when it goes. `ok` is false when no database server could be reached.
struct TestStore {
    std::string db;
    bool ok = false;
    TestStore();
    ~TestStore();
    TestStore(const TestStore&) = delete;
    TestStore& operator=(const TestStore&) = delete;

    void insert_agent(uint32_t agent, int state) const { test_insert_agent_states(db, agent, state); }
    std::vector<int> states(uint32_t agent) const { return test_agent_states(db, agent); }
    // A text field of the agent's document, or "<missing>".
    std::string text(uint32_t agent, const char* key) const
    {
        return test_agent_text(db, std::to_string(agent), key, "<missing>");
    }
};
