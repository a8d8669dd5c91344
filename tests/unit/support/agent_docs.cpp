// Test support: agent documents on the tests' own client.
#include "agent_docs.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdio>

#include "rdb.h"
#include "store/store.h"
#include "test_mongo.h"
#include "upgrade_types.h"

// Gives null when there is no test client, so every caller checks the handle before using or
// destroying it.
mongoc_collection_t* test_collection(const std::string& db, const char* coll)
{
    mongoc_client_t* client = test_mongo_client();
    return client ? mongoc_client_get_collection(client, db.c_str(), coll) : nullptr;
}

void test_insert_json(const std::string& db, const std::string& json, const char* coll)
{
    bson_error_t err;
    // A length of -1 makes the parser stop at the terminating NUL that std::string keeps behind
    // its data; a NUL inside the text would cut the JSON short.
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &err);
    // A failed ASSERT leaves only this helper, not the calling test; nothing is held yet at this
    // point, so nothing needs releasing.
    ASSERT_NE(doc, nullptr) << err.message;
    mongoc_collection_t* c = test_collection(db, coll);
    EXPECT_TRUE(c && mongoc_collection_insert_one(c, doc, nullptr, nullptr, &err)) << err.message;
    if (c) mongoc_collection_destroy(c);
    bson_destroy(doc);
}

void test_insert_many(const std::string& db, bson_t** docs, size_t n, const char* coll)
{
    bson_error_t err;
    mongoc_collection_t* c = test_collection(db, coll);
    ASSERT_NE(c, nullptr);
    // The cast only adds const for the C signature; the documents stay the caller's to destroy.
    EXPECT_TRUE(mongoc_collection_insert_many(c, const_cast<const bson_t**>(docs), n, nullptr, nullptr, &err))
        << err.message;
    mongoc_collection_destroy(c);
}

bool test_fill_agents(mongoc_client_t* client, const std::string& db, uint32_t n, test_agent_maker make)
{
    mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), "agent_info");
    bson_error_t err;
    // The result is ignored because dropping a collection that does not exist may report an error,
    // which is no failure here.
    mongoc_collection_drop(coll, &err);
    const uint32_t chunk = 5000;
    bool ok = true;
    bson_t** docs = new bson_t*[chunk];
    for (uint32_t from = 0; from < n && ok; from += chunk) {
        // The last chunk takes the remainder: for n = 12000 the rounds start at 0, 5000 and 10000
        // with k = 5000, 5000 and 2000. With n = 0 no round runs, and the result is true.
        uint32_t k = (n - from < chunk) ? n - from : chunk;
        for (uint32_t i = 0; i < k; i++) docs[i] = make(from + i);
        ok = mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs), k, nullptr, nullptr, &err);
        if (!ok) fprintf(stderr, "insert failed: %s\n", err.message);
        // Runs after a failed insert too, as `ok` is tested only at the next round; the slots are
        // then free for the next chunk.
        for (uint32_t i = 0; i < k; i++) bson_destroy(docs[i]);
    }
    delete[] docs;
    mongoc_collection_destroy(coll);
    return ok;
}

bool test_rdb_online(const std::string& dir, uint32_t first, uint32_t n)
{
    rdb_t* writer = nullptr;
    if (rdb_writer_open(&writer, dir.c_str()) != 0) return false;
    for (uint32_t i = 0; i < n; i++) {
        agent_db_t rec{};
        rec.agentid = first + i;
        rec.state = 1;
        rec.addr_count = 1;
        if (rdb_put_agent(&writer, &rec) != 0) return false;
    }
    // The writer lets go of the table before the service is pointed at the same directory and
    // attaches it.
    rdb_detach(&writer);
    rdb_set_path(dir.c_str());
    return agent_table_attach() == 0;
}

void test_insert_agent_states(const std::string& db, uint32_t agent, int state)
{
    bson_t doc = BSON_INITIALIZER;
    // The id is stored as text, so agent 501 becomes "501"; test_find_agent filters on a string
    // and would not match a number.
    std::string id = std::to_string(agent);
    BSON_APPEND_UTF8(&doc, "agent_id", id.c_str());
    // Written as int32 because test_agent_states accepts no other type, and from the same
    // component table that it reads.
    for (const upgrade_component_info_t& c : UPGRADE_COMPONENTS) BSON_APPEND_INT32(&doc, c.state_key, state);
    bson_error_t err;
    mongoc_collection_t* c = test_collection(db);
    EXPECT_TRUE(c && mongoc_collection_insert_one(c, &doc, nullptr, nullptr, &err)) << err.message;
    if (c) mongoc_collection_destroy(c);
    bson_destroy(&doc);
}

bson_t* test_find_agent(const std::string& db, const std::string& agent_id)
{
    mongoc_collection_t* c = test_collection(db);
    if (!c) return nullptr;
    bson_t* filter = BCON_NEW("agent_id", BCON_UTF8(agent_id.c_str()));
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter, nullptr, nullptr);
    const bson_t* doc = nullptr;
    // The cursor owns the document it hands out, so it is copied before the cursor goes. A failed
    // query ends here as null too, just like no match.
    bson_t* copy = mongoc_cursor_next(cur, &doc) ? bson_copy(doc) : nullptr;
    mongoc_cursor_destroy(cur);
    bson_destroy(filter);
    mongoc_collection_destroy(c);
    return copy;
}

int test_agent_int(const std::string& db, const std::string& agent_id, const char* key, int missing)
{
    bson_t* doc = test_find_agent(db, agent_id);
    if (!doc) return missing;
    bson_iter_t it;
    // The type must match exactly: a state stored as int64 or double reads as `missing`, not as a
    // converted number.
    int v = (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_INT32(&it)) ? bson_iter_int32(&it) : missing;
    bson_destroy(doc);
    return v;
}

std::string test_agent_text(const std::string& db, const std::string& agent_id, const char* key,
                            const std::string& missing)
{
    bson_t* doc = test_find_agent(db, agent_id);
    if (!doc) return missing;
    bson_iter_t it;
    // The text points into the document, so it is copied into `v` before the document is
    // destroyed.
    std::string v =
        (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it)) ? bson_iter_utf8(&it, nullptr) : missing;
    bson_destroy(doc);
    return v;
}

std::vector<int> test_agent_states(const std::string& db, uint32_t agent)
{
    std::vector<int> out(UPGRADE_COMPONENT_COUNT, -1);
    bson_t* doc = test_find_agent(db, std::to_string(agent));
    if (!doc) return out;
    bson_iter_t it;
    // The iterator starts anew for each key, since a find only moves forward; the order of fields
    // in the document thus does not matter.
    for (int c = 0; c < UPGRADE_COMPONENT_COUNT; c++)
        if (bson_iter_init_find(&it, doc, UPGRADE_COMPONENTS[c].state_key) && BSON_ITER_HOLDS_INT32(&it))
            out[c] = bson_iter_int32(&it);
    bson_destroy(doc);
    return out;
}

TestStore::TestStore()
{
    std::string uri = test_mongo_uri();
    if (uri.empty()) return;
    // Set before the open, so that a store that failed to open is still closed and its database
    // dropped by the destructor, which goes by `db` and not by `ok`.
    db = test_db_name();
    ok = store_test_open(uri, db) == 0;
}

TestStore::~TestStore()
{
    if (db.empty()) return;
    store_test_close();
    test_mongo_drop_db(db);
}
