// Shared fixture of the store tests: the store opened on a database of its own, the event loop
// for the batch writer's timer, and the document helpers of the test support on that database.
#pragma once
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <string>

#include "agent_docs.h"
#include "cl_event.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "test_mongo.h"

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        timer_init();
        cl_clock_reset_shifts();
        uri_ = test_mongo_uri();
        ASSERT_FALSE(uri_.empty()) << "no database server for the tests";
        db_ = test_db_name();
        ASSERT_EQ(store_test_open(uri_, db_), 0);
    }
    void TearDown() override
    {
        store_test_close();
        test_mongo_drop_db(db_);
        timer_uninit();
        cl_clock_reset_shifts();
    }

    // Collection of the test database on the test's own client. Owner: the caller.
    mongoc_collection_t* coll(const char* name = "agent_info") { return test_collection(db_, name); }
    void insert_json(const std::string& json, const char* name = "agent_info") { test_insert_json(db_, json, name); }
    void insert_many(bson_t** docs, size_t n, const char* name = "agent_info") { test_insert_many(db_, docs, n, name); }
    // Field of an agent document as int32 (-1 when absent) or text ("" when absent).
    int agent_int(const char* id, const char* key) { return test_agent_int(db_, id, key); }
    std::string agent_text(const char* id, const char* key) { return test_agent_text(db_, id, key); }

    std::string uri_;
    std::string db_;
};
