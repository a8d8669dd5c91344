// The database connection and agent records: reading into agent_info_t, writing versions and
// error texts, reading all live agents, the configuration of the connection, reconnects when the
// database goes away and comes back, and the look-ups in the runtime agent table written by a real
// lumbusd.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "lum_ipc.h"
#include "rdb.h"
#include "store_fixture.h"
#include "str_util.h"
#include "test_dir.h"
#include "test_lumbusd.h"

namespace {

bool valid_utf8(const char* s)
{
    return bson_utf8_validate(s, strlen(s), false);
}

}  // namespace

TEST_F(StoreTest, StatesReadAsMinusOneWhenAbsentAndAsStoredOtherwise)
{
    insert_json(
        R"({"agent_id":"11","zone_id":"OU-1","agent_version":"1.0.0.1","host_plat":{"$numberInt":"2"},)"
        R"("host_type":{"$numberInt":"1"},"sys_machine":"x86_64","error_msg":"boom","deleted":{"$numberInt":"0"}})");
    insert_json(R"({"agent_id":"12","agent_upgrade_state":{"$numberInt":"2"},"app_upgrade_state":{"$numberInt":"4"}})");

    agent_info_t a;
    memset(&a, 0, sizeof(a));
    ASSERT_EQ(db_get_agent_info(11, &a), 0);
    EXPECT_STREQ(a.agentid, "11");
    EXPECT_STREQ(a.zone_id, "OU-1");
    EXPECT_STREQ(a.agent_version, "1.0.0.1");
    EXPECT_STREQ(a.error_msg, "boom");
    EXPECT_STREQ(a.sys_machine, "x86_64");
    EXPECT_EQ(a.host_plat, 2);
    EXPECT_EQ(a.host_type, 1);
    for (const upgrade_component_info_t& c : UPGRADE_COMPONENTS) EXPECT_EQ(a.*c.state, -1) << c.state_key;

    memset(&a, 0, sizeof(a));
    ASSERT_EQ(db_get_agent_info(12, &a), 0);
    EXPECT_EQ(a.agent_upd_state, 2);
    EXPECT_EQ(a.app_upd_state, 4);
    EXPECT_EQ(a.virus_upd_state, -1);
    EXPECT_EQ(a.brand_upd_state, -1);

    // Each component's keys land in its own fields.
    insert_json(
        R"({"agent_id":"13","agent_upgrade_state":{"$numberInt":"10"},"virus_upgrade_state":{"$numberInt":"11"},)"
        R"("patch_upgrade_state":{"$numberInt":"12"},"ioa_upgrade_state":{"$numberInt":"13"},)"
        R"("ioc_upgrade_state":{"$numberInt":"14"},"brand_upgrade_state":{"$numberInt":"15"},)"
        R"("app_upgrade_state":{"$numberInt":"16"},"agent_version":"v0","virus_db_version":"v1",)"
        R"("patch_db_version":"v2","ioa_db_version":"v3","ioc_db_version":"v4","brand_db_version":"v5",)"
        R"("app_db_version":"v6"})");
    memset(&a, 0, sizeof(a));
    ASSERT_EQ(db_get_agent_info(13, &a), 0);
    EXPECT_EQ(std::vector<int>({a.agent_upd_state, a.virus_upd_state, a.patch_upd_state, a.ioa_upd_state,
                                a.ioc_upd_state, a.brand_upd_state, a.app_upd_state}),
              std::vector<int>({10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(std::vector<std::string>({a.agent_version, a.virus_version, a.patch_version, a.ioa_version, a.ioc_version,
                                        a.brand_version, a.app_version}),
              std::vector<std::string>({"v0", "v1", "v2", "v3", "v4", "v5", "v6"}));

    int state = 77;
    EXPECT_EQ(db_get_upgrade_state(12, "app_upgrade_state", &state), 0);
    EXPECT_EQ(state, 4);
    state = 77;
    EXPECT_EQ(db_get_upgrade_state(12, "virus_upgrade_state", &state), 0);
    EXPECT_EQ(state, 77);  // absent: untouched
}

TEST_F(StoreTest, NoDocumentLeavesTheRecordUnchanged)
{
    agent_info_t a;
    memset(&a, 0x5a, sizeof(a));
    agent_info_t before = a;
    EXPECT_EQ(db_get_agent_info(999999, &a), 0);
    EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0);
}

// Cuts at 63 and 64 characters, and never inside a character: a cut character would make the
// next write of the text refused as invalid UTF-8.
TEST_F(StoreTest, LongTextsAreCutOnCharacterBoundaries)
{
    std::string ascii70(70, 'v');
    std::string sys70(70, 's');
    // 62 ASCII bytes then "é" (2 bytes): a byte cut at 63 would split it.
    std::string accent = std::string(62, 'a') + "\xc3\xa9" + "tail";
    // 63 ASCII bytes then "中" (3 bytes) for the 64-byte field.
    std::string han = std::string(63, 'b') + "\xe4\xb8\xad";
    insert_json(R"({"agent_id":"21","agent_version":")" + ascii70 + R"(","sys_version":")" + sys70 + R"("})");
    insert_json(R"({"agent_id":"22","agent_version":")" + accent + R"(","sys_version":")" + han +
                R"(","virus_db_version":"1"})");

    agent_info_t a;
    memset(&a, 0, sizeof(a));
    ASSERT_EQ(db_get_agent_info(21, &a), 0);
    EXPECT_EQ(std::string(a.agent_version), ascii70.substr(0, 63));
    EXPECT_EQ(std::string(a.sys_version), sys70.substr(0, 64));

    memset(&a, 0, sizeof(a));
    ASSERT_EQ(db_get_agent_info(22, &a), 0);
    EXPECT_EQ(std::string(a.agent_version), std::string(62, 'a'));
    EXPECT_EQ(std::string(a.sys_version), std::string(63, 'b'));
    EXPECT_TRUE(valid_utf8(a.agent_version));
    EXPECT_TRUE(valid_utf8(a.sys_version));

    // The cut text goes back into the document intact.
    EXPECT_EQ(db_set_agent_info(22, &a), 0);
    EXPECT_EQ(agent_text("22", "agent_version"), std::string(62, 'a'));
}

TEST_F(StoreTest, SetAgentInfoWritesSixVersionsAndLeavesBrandAlone)
{
    insert_json(R"({"agent_id":"31","brand_db_version":"brand-old","agent_version":"0","sys_version":"keep"})");
    agent_info_t a;
    memset(&a, 0, sizeof(a));
    strcpy(a.agent_version, "1.1");
    strcpy(a.virus_version, "2.2");
    strcpy(a.patch_version, "3.3");
    strcpy(a.ioa_version, "4.4");
    strcpy(a.ioc_version, "5.5");
    strcpy(a.brand_version, "brand-new");
    strcpy(a.app_version, "7.7");
    strcpy(a.sys_version, "changed");
    ASSERT_EQ(db_set_agent_info(31, &a), 0);
    EXPECT_EQ(agent_text("31", "agent_version"), "1.1");
    EXPECT_EQ(agent_text("31", "virus_db_version"), "2.2");
    EXPECT_EQ(agent_text("31", "patch_db_version"), "3.3");
    EXPECT_EQ(agent_text("31", "ioa_db_version"), "4.4");
    EXPECT_EQ(agent_text("31", "ioc_db_version"), "5.5");
    EXPECT_EQ(agent_text("31", "app_db_version"), "7.7");
    EXPECT_EQ(agent_text("31", "brand_db_version"), "brand-old");
    EXPECT_EQ(agent_text("31", "sys_version"), "keep");

    // An agent without a document: nothing written, still a success; the service never inserts.
    EXPECT_EQ(db_set_agent_info(32, &a), 0);
    EXPECT_EQ(agent_text("32", "agent_id"), "");

    EXPECT_EQ(db_set_upgrade_error_msg(31, "error_msg", "download failed \xe4\xb8\xad"), 0);
    EXPECT_EQ(agent_text("31", "error_msg"), "download failed \xe4\xb8\xad");
    EXPECT_EQ(db_set_agent_info(31, nullptr), -1);
}

TEST_F(StoreTest, GetAllAgentReturnsLiveDocumentsOnly)
{
    multi_agent_t* m = nullptr;
    ASSERT_EQ(get_all_agent(&m), 0);  // empty collection
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 0);
    free(m);

    insert_json(R"({"agent_id":"1","deleted":{"$numberInt":"0"},"agent_version":"1.0","error_msg":"x",)"
                R"("virus_upgrade_state":{"$numberInt":"3"}})");
    insert_json(R"({"agent_id":"2","deleted":{"$numberInt":"1"}})");
    insert_json(R"({"agent_id":"3"})");
    insert_json(R"({"agent_id":"4","deleted":{"$numberInt":"0"}})");
    EXPECT_EQ(get_agent_count(), 4);  // every document, deleted ones included
    m = nullptr;
    ASSERT_EQ(get_all_agent(&m), 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->count, 2);
    std::string ids = std::string(m->info[0].agentid) + "," + m->info[1].agentid;
    EXPECT_TRUE(ids == "1,4" || ids == "4,1") << ids;
    const agent_info_t& one = strcmp(m->info[0].agentid, "1") == 0 ? m->info[0] : m->info[1];
    EXPECT_STREQ(one.agent_version, "1.0");
    EXPECT_STREQ(one.error_msg, "");  // not fetched by the bulk reader
    EXPECT_EQ(one.virus_upd_state, 3);
    EXPECT_EQ(one.agent_upd_state, -1);
    free(m);
}

// Documents added between the count and the find: the block grows by 50 records at a time and
// every document is returned. The documents are added by a second client from the store client's
// command monitoring, just before its find goes out.
namespace {

struct GrowBeforeFind {
    std::string db;
    bool done = false;

    static void on_started(const mongoc_apm_command_started_t* ev)
    {
        auto* self = static_cast<GrowBeforeFind*>(mongoc_apm_command_started_get_context(ev));
        if (self->done || strcmp(mongoc_apm_command_started_get_command_name(ev), "find") != 0) return;
        self->done = true;
        // 120 documents: beyond the count (1) plus 50 spare, so the block must grow twice.
        mongoc_collection_t* c = mongoc_client_get_collection(test_mongo_client(), self->db.c_str(), "agent_info");
        bson_t* docs[120];
        for (int i = 0; i < 120; i++) {
            std::string id = std::to_string(200000 + i);
            docs[i] = BCON_NEW("agent_id", BCON_UTF8(id.c_str()), "deleted", BCON_INT32(0));
        }
        bson_error_t err;
        EXPECT_TRUE(mongoc_collection_insert_many(c, const_cast<const bson_t**>(docs), 120, nullptr, nullptr, &err))
            << err.message;
        for (bson_t* d : docs) bson_destroy(d);
        mongoc_collection_destroy(c);
    }
};

}  // namespace

TEST_F(StoreTest, GetAllAgentGrowsPastTheCount)
{
    insert_json(R"({"agent_id":"100000","deleted":{"$numberInt":"0"}})");
    GrowBeforeFind grow{db_};
    mongoc_apm_callbacks_t* cbs = mongoc_apm_callbacks_new();
    mongoc_apm_set_command_started_cb(cbs, GrowBeforeFind::on_started);
    ASSERT_TRUE(mongoc_client_set_apm_callbacks(db_client(), cbs, &grow));
    mongoc_apm_callbacks_destroy(cbs);

    multi_agent_t* m = nullptr;
    int ret = get_all_agent(&m);
    mongoc_client_set_apm_callbacks(db_client(), nullptr, nullptr);
    ASSERT_TRUE(grow.done);
    ASSERT_EQ(ret, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 121);
    int seen = 0;
    for (int i = 0; i < m->count; i++) seen += atoi(m->info[i].agentid) >= 200000 ? 1 : 0;
    EXPECT_EQ(seen, 120);
    free(m);
}

// Configuration: the file's URI wins over the business store's default, which is used when the
// file has none or is missing; a URI is logged with its password masked.
class StoreConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.empty());
        uri_ = test_mongo_uri();
        ASSERT_FALSE(uri_.empty());
        db_ = test_db_name();
        // Prime the driver and the store's seams the way every store test does.
        ASSERT_EQ(store_test_open(uri_, db_), 0);
        store_test_close();
        const char* old = getenv("LUM_BUSINESS_FILE");
        saved_business_ = old ? old : "";
        had_business_ = old != nullptr;
    }
    void TearDown() override
    {
        store_test_close();
        if (had_business_) setenv("LUM_BUSINESS_FILE", saved_business_.c_str(), 1);
        else unsetenv("LUM_BUSINESS_FILE");
    }
    void business(const std::string& url)
    {
        std::string p = tmp_.write("business.ini", "[mongo]\ndefault_mongodb_url = " + url + "\n", 0600);
        setenv("LUM_BUSINESS_FILE", p.c_str(), 1);
    }
    std::string ini(const std::string& body) { return tmp_.write("mongodb.ini", body); }
    TestDir tmp_{"store-config-"};
    std::string dir_ = tmp_.path(), uri_, db_, saved_business_;
    bool had_business_ = false;
};

TEST_F(StoreConfigTest, UriFromFileOrBusinessStore)
{
    const std::string dead = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300";
    struct Case {
        const char* name;
        std::string business;
        std::string file;  // empty: no file
        int expect;
        const char* db;
    };
    const Case cases[] = {
        {"file url wins", dead, "[config]\nurl = " + uri_ + "\n[db]\nname = " + db_ + "\n", 0, nullptr},
        {"no url in file", uri_, "[db]\nname = " + db_ + "\n[table]\nagent = agents2\npeer_upgrade = peers2\n", 0,
         nullptr},
        {"no file", uri_, "", 0, "tervane_edr"},
        {"no file, dead default", dead, "", -1, "tervane_edr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        business(c.business);
        std::string path = c.file.empty() ? dir_ + "/missing.ini" : ini(c.file);
        LogCapture cap;
        EXPECT_EQ(init_mongodb(path.c_str()), c.expect);
        EXPECT_EQ(cap.contains("No such file, use default table and db."), c.file.empty());
        if (c.db) {
            EXPECT_STREQ(db_name(), c.db);
        }
        store_test_close();
    }
    // Table names from the file, defaults otherwise.
    business(uri_);
    std::string path = ini("[db]\nname = " + db_ + "\n[table]\nagent = agents2\npeer_upgrade = peers2\n");
    ASSERT_EQ(init_mongodb(path.c_str()), 0);
    EXPECT_STREQ(db_tab_agent(), "agents2");
    EXPECT_STREQ(db_tab_peer_upgrade(), "peers2");
    EXPECT_STREQ(db_tab_device(), "device_registration");
}

// The driver takes unescaped '?' and '@' in a password, and a '/' makes the URI fail to parse only
// after it was logged: none of them may reach the log.
TEST_F(StoreConfigTest, PasswordNeverLogged)
{
    setenv("LUM_BUSINESS_FILE", (dir_ + "/absent.ini").c_str(), 1);
    const char* const opts = "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300";
    struct Case {
        std::string url;
        const char* secret;
        const char* shown;
    };
    // secret: the password as the driver reads it (up to the first '@').
    const Case cases[] = {
        {std::string("mongodb://admin:Xq7pw@127.0.0.1:1") + opts, "Xq7pw", "admin:****@127.0.0.1:1"},
        {std::string("mongodb://admin:Xq7?pw@127.0.0.1:1") + opts, "Xq7?pw", "admin:****@127.0.0.1:1"},
        {std::string("mongodb://admin:Xq7@pw@127.0.0.1:1") + opts, "Xq7", "admin:****@127.0.0.1:1"},
        {"mongodb://admin:Xq7/pw@127.0.0.1:1/", "Xq7/pw", "admin:****@127.0.0.1:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string path = ini("[config]\nurl = " + c.url + "\n");
        LogCapture cap;
        EXPECT_EQ(init_mongodb(path.c_str()), -1);
        EXPECT_TRUE(cap.contains("get decrypt failed, ret is "));
        EXPECT_TRUE(cap.contains(c.shown));
        for (const std::string& line : cap.lines()) EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
        store_test_close();
    }
}

// ---- reconnects ----

// Stops a private server under a running store: reads fail with -1 and replace the client, writes
// fail without reconnecting, and reads recover once the server is back.
TEST(StoreReconnectTest, ReadsFailAndRecoverWritesNeverReconnect)
{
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
    void SetUp() override
    {
        ASSERT_FALSE(dir_.empty());
        sock_ = dir_ + "/bus.sock";
        rdb_dir_ = dir_ + "/rdb";
        timer_init();
        lum_ipc_set_socket(sock_.c_str());
        rdb_set_path(rdb_dir_.c_str());
        ASSERT_TRUE(broker_.start(TEST_BIN_DIR, sock_, rdb_dir_, {"--log-level", "1"})) << "lumbusd did not come up";
    }
    void TearDown() override
    {
        if (ipc_) lum_ipc_destroy(ipc_);
        agent_table_detach();
        broker_.stop();
        timer_uninit();
        lum_ipc_set_socket(nullptr);
        rdb_set_path(nullptr);
    }
    TestDir tmp_{"store-rdb-"};
    std::string dir_ = tmp_.path(), sock_, rdb_dir_;
    LumbusdInstance broker_;
    lum_ipc_st* ipc_ = nullptr;
};

TEST_F(AgentTableTest, PresenceAndSessionStateFromTheTable)
{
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
    ASSERT_EQ(agent_table_attach(), 0);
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

namespace {

// The record as a look-up per field reads it: the first occurrence of each key, a text only
// when it is a string, an integer 0 unless it is an int32, the states -1 when absent.
void fill_by_lookup(const bson_t* doc, agent_info_t* a, bool with_error_msg)
{
    const char* keys[DB_AGENT_FIELDS_MAX];
    size_t n = db_agent_fields(with_error_msg, keys, DB_AGENT_FIELDS_MAX);
    for (const upgrade_component_info_t& c : UPGRADE_COMPONENTS) a->*c.state = -1;
    for (size_t k = 0; k < n; k++) {
        bson_iter_t it;
        if (!bson_iter_init_find(&it, doc, keys[k])) continue;
        std::string key = keys[k];
        int* num = nullptr;
        if (key == "host_plat") num = &a->host_plat;
        if (key == "host_type") num = &a->host_type;
        for (const upgrade_component_info_t& c : UPGRADE_COMPONENTS)
            if (key == c.state_key) num = &(a->*c.state);
        if (num) {
            *num = BSON_ITER_HOLDS_INT32(&it) ? bson_iter_int32(&it) : 0;
            continue;
        }
        char* text = nullptr;
        size_t size = 0;
        if (key == "agent_id") text = a->agentid, size = sizeof(a->agentid);
        if (key == "zone_id") text = a->zone_id, size = sizeof(a->zone_id);
        if (key == "sys_version") text = a->sys_version, size = sizeof(a->sys_version);
        if (key == "sys_machine") text = a->sys_machine, size = sizeof(a->sys_machine);
        if (key == "error_msg") text = a->error_msg, size = sizeof(a->error_msg);
        for (const upgrade_component_info_t& c : UPGRADE_COMPONENTS)
            if (key == c.version_key) text = a->*c.version, size = sizeof(a->*c.version);
        ASSERT_NE(text, nullptr) << key;
        if (BSON_ITER_HOLDS_UTF8(&it)) str_strlcpy(text, bson_iter_utf8(&it, nullptr), size);
    }
}

}  // namespace

// Documents in any key order, with keys twice, of other types, absent or foreign, each read into
// a record already holding values: the one pass reads what a look-up per field reads.
TEST(AgentRecordTest, OnePassReadsWhatALookupPerFieldReads)
{
    const char* keys[DB_AGENT_FIELDS_MAX];
    const size_t n = db_agent_fields(true, keys, DB_AGENT_FIELDS_MAX);
    ASSERT_GT(n, 20u);
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    for (int round = 0; round < 400; round++) {
        std::vector<std::string> order(keys, keys + n);
        order.push_back("_id");
        order.push_back("deleted");
        for (size_t i = order.size(); i > 1; i--) std::swap(order[i - 1], order[rnd(uint32_t(i))]);
        bson_t* doc = bson_new();
        for (const std::string& k : order) {
            uint32_t what = rnd(10);
            if (what == 0) continue;  // absent
            int reps = what == 1 ? 2 : 1;
            for (int r = 0; r < reps; r++) {
                uint32_t type = rnd(6);
                if (type == 0) BSON_APPEND_INT64(doc, k.c_str(), 7);
                else if (type == 1) BSON_APPEND_NULL(doc, k.c_str());
                else if (type < 4) BSON_APPEND_INT32(doc, k.c_str(), int32_t(rnd(5)) - 1);
                else BSON_APPEND_UTF8(doc, k.c_str(), (k + "-" + std::to_string(round * 10 + r)).c_str());
            }
        }
        for (bool with_error_msg : {true, false}) {
            agent_info_t got, want;
            memset(&got, 0x5a, sizeof(got));
            got.agentid[sizeof(got.agentid) - 1] = got.zone_id[sizeof(got.zone_id) - 1] = '\0';
            memcpy(&want, &got, sizeof(got));
            db_fill_agent_info(doc, &got, with_error_msg);
            fill_by_lookup(doc, &want, with_error_msg);
            char* j = bson_as_relaxed_extended_json(doc, nullptr);
            ASSERT_EQ(memcmp(&got, &want, sizeof(got)), 0) << "round " << round << " error_msg " << with_error_msg << ": " << j;
            bson_free(j);
        }
        bson_destroy(doc);
    }
}
