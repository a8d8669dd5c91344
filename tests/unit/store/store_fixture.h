// Shared fixture of the store tests: the store opened on a database of its own, the event loop
// for the batch writer's timer, and small helpers to write and read documents directly.
#pragma once
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <string>

#include "cl_event.h"
#include "store/store.h"
#include "store/store_test_seams.h"
#include "test_mongo.h"

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        timer_init();
        cl_clock_reset_shifts();
        uri_ = test_mongo_uri();
        ASSERT_FALSE(uri_.empty()) << "no database server for the tests";
        db_ = test_db_name();
        db_set_retry_pause_for_test(1000);
        ASSERT_EQ(store_test_open(uri_, db_), 0);
    }
    void TearDown() override {
        store_test_close();
        test_mongo_drop_db(db_);
        timer_uninit();
        cl_clock_reset_shifts();
    }

    // Collection of the test database on the test's own client. Owner: the caller.
    mongoc_collection_t* coll(const char* name = "agent_info") {
        return mongoc_client_get_collection(test_mongo_client(), db_.c_str(), name);
    }
    // Inserts one document given as JSON (canonical extended JSON for types).
    void insert_json(const std::string& json, const char* name = "agent_info") {
        bson_error_t err;
        bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &err);
        ASSERT_NE(doc, nullptr) << err.message;
        mongoc_collection_t* c = coll(name);
        ASSERT_TRUE(mongoc_collection_insert_one(c, doc, nullptr, nullptr, &err)) << err.message;
        mongoc_collection_destroy(c);
        bson_destroy(doc);
    }
    // Inserts many documents at once (benchmark-sized fixtures).
    void insert_many(bson_t** docs, size_t n, const char* name = "agent_info") {
        bson_error_t err;
        mongoc_collection_t* c = coll(name);
        ASSERT_TRUE(mongoc_collection_insert_many(c, const_cast<const bson_t**>(docs), n, nullptr, nullptr, &err))
            << err.message;
        mongoc_collection_destroy(c);
    }
    // The first document matching { agent_id: id }, or an empty document. Owner: the caller.
    bson_t* find_agent(const char* id) {
        bson_t* filter = BCON_NEW("agent_id", BCON_UTF8(id));
        mongoc_collection_t* c = coll();
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter, nullptr, nullptr);
        const bson_t* doc = nullptr;
        bson_t* out = mongoc_cursor_next(cur, &doc) ? bson_copy(doc) : bson_new();
        mongoc_cursor_destroy(cur);
        mongoc_collection_destroy(c);
        bson_destroy(filter);
        return out;
    }
    // Field of an agent document as int32 (-1 when absent) or text ("" when absent).
    int agent_int(const char* id, const char* key) {
        bson_t* doc = find_agent(id);
        bson_iter_t it;
        int v = (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_INT32(&it)) ? bson_iter_int32(&it) : -1;
        bson_destroy(doc);
        return v;
    }
    std::string agent_text(const char* id, const char* key) {
        bson_t* doc = find_agent(id);
        bson_iter_t it;
        std::string v = (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it)) ? bson_iter_utf8(&it, nullptr)
                                                                                          : std::string();
        bson_destroy(doc);
        return v;
    }

    std::string uri_;
    std::string db_;
};
