// Reconnects when the database goes away and comes back, and the look-ups in the runtime agent
// table written by a real lumbusd.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "lum_ipc.h"
#include "rdb.h"
#include "store_fixture.h"
#include "test_lumbusd.h"

// Stops a private server under a running store: reads fail with -1 and replace the client, writes
// fail without reconnecting, and reads recover once the server is back.
TEST(StoreReconnectTest, ReadsFailAndRecoverWritesNeverReconnect) {
    timer_init();
    FerretInstance fdb;
    ASSERT_TRUE(fdb.start());
    std::string db = test_db_name();
    std::string uri = fdb.uri() + "/?serverSelectionTimeoutMS=500&connectTimeoutMS=500";
    ASSERT_EQ(store_test_open(uri, db), 0);
    {
        mongoc_client_t* c = mongoc_client_new(fdb.uri().c_str());
        mongoc_collection_t* coll = mongoc_client_get_collection(c, db.c_str(), "agent_info");
        bson_t* doc = BCON_NEW("agent_id", "5", "agent_version", "5.0", "deleted", BCON_INT32(0));
        bson_error_t err;
        ASSERT_TRUE(mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &err)) << err.message;
        bson_destroy(doc);
        mongoc_collection_destroy(coll);
        mongoc_client_destroy(c);
    }
    agent_info_t a;
    memset(&a, 0, sizeof(a));
    ASSERT_EQ(db_get_agent_info(5, &a), 0);
    EXPECT_STREQ(a.agent_version, "5.0");

    fdb.stop();
    {
        LogCapture cap;
        memset(&a, 0, sizeof(a));
        strcpy(a.agent_version, "6.0");
        EXPECT_EQ(db_set_agent_info(5, &a), -1);
        EXPECT_EQ(db_set_upgrade_error_msg(5, "error_msg", "x"), -1);
        EXPECT_EQ(get_agent_count(), -1);
        EXPECT_EQ(cap.count("reconnect mongodb..."), 0);  // writes and the count never reconnect
        EXPECT_TRUE(cap.contains("fail to update agent collection, error: "));

        EXPECT_EQ(db_get_agent_info(5, &a), -1);
        EXPECT_EQ(cap.count("reconnect mongodb..."), 1);
        EXPECT_TRUE(cap.contains("query agent 5 fail:"));
        int state = 0;
        EXPECT_EQ(db_get_upgrade_state(5, "agent_upgrade_state", &state), -1);
        EXPECT_EQ(cap.count("reconnect mongodb..."), 2);
        // The bulk reader fails at its count, which does not reconnect.
        multi_agent_t* m = reinterpret_cast<multi_agent_t*>(1);
        EXPECT_EQ(get_all_agent(&m), -1);
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(cap.count("reconnect mongodb..."), 2);
        // The last failing read leaves a client that has not met the dead server yet.
        brand_info_t b;
        memset(&b, 0, sizeof(b));
        EXPECT_EQ(db_get_brand_version(1, "Z", &b), -1);
        EXPECT_EQ(cap.count("reconnect mongodb..."), 3);
        EXPECT_NE(db_client(), nullptr);  // a fresh client, contacted on its next use
    }

    ASSERT_TRUE(fdb.start());  // same port and data
    memset(&a, 0, sizeof(a));
    EXPECT_EQ(db_get_agent_info(5, &a), 0);
    EXPECT_STREQ(a.agent_version, "5.0");
    multi_agent_t* m = nullptr;
    ASSERT_EQ(get_all_agent(&m), 0);
    EXPECT_EQ(m->count, 1);
    free(m);

    store_test_close();
    timer_uninit();
}

// ---- runtime agent table ----

class AgentTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/store-rdb-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sock_ = dir_ + "/bus.sock";
        rdb_dir_ = dir_ + "/rdb";
        timer_init();
        lum_ipc_set_socket(sock_.c_str());
        rdb_set_path(rdb_dir_.c_str());
        ASSERT_TRUE(broker_.start(TEST_BIN_DIR, sock_, rdb_dir_, {"--log-level", "1"})) << "lumbusd did not come up";
    }
    void TearDown() override {
        if (ipc_) lum_ipc_destroy(ipc_);
        rdb_detach(&g_rdb);
        broker_.stop();
        timer_uninit();
        lum_ipc_set_socket(nullptr);
        rdb_set_path(nullptr);
        (void)system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string dir_, sock_, rdb_dir_;
    LumbusdInstance broker_;
    lum_ipc_st* ipc_ = nullptr;
};

TEST_F(AgentTableTest, PresenceAndSessionStateFromTheTable) {
    ASSERT_EQ(g_rdb, nullptr);
    {
        LogCapture cap;
        EXPECT_EQ(is_agent_present(4242, UPD_FLAG_MSG_TYPE_OTHER), -1);
        EXPECT_TRUE(cap.contains("g_rdb is not init."));
        EXPECT_EQ(get_agent_status(4242), 0);
    }

    // An agent session: a connection holding an address at the agent location for host id 4242.
    ipc_ = lum_ipc_create("simagt", 0);
    ASSERT_NE(ipc_, nullptr);
    ASSERT_EQ(lum_ipc_add_addr(ipc_, "agt_upd", LUM_LOC_AGNT, 4242), 0);
    ASSERT_EQ(rdb_attach(&g_rdb), 0);
    int present = 0;
    for (int i = 0; i < 200 && (present = is_agent_present(4242, UPD_FLAG_MSG_TYPE_OTHER)) != 1; i++) usleep(10000);
    EXPECT_EQ(present, 1);
    EXPECT_NE(get_agent_status(4242), 0);

    LogCapture cap;
    EXPECT_EQ(is_agent_present(4243, UPD_FLAG_MSG_TYPE_HELLO), -2);
    EXPECT_TRUE(cap.contains("fail to get agent 4243 rdb info. but msg type is hello"));
    EXPECT_EQ(is_agent_present(4243, UPD_FLAG_MSG_TYPE_OTHER), 0);
    EXPECT_TRUE(cap.contains("fail to get agent 4243 rdb info."));
    EXPECT_EQ(get_agent_status(4243), 0);

    // The session ends: the agent leaves the table.
    lum_ipc_destroy(ipc_);
    ipc_ = nullptr;
    for (int i = 0; i < 200 && get_agent_status(4242) != 0; i++) usleep(10000);
    EXPECT_EQ(get_agent_status(4242), 0);
}
