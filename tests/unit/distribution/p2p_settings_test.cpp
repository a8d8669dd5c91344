// P2P limits and network settings from their three files, the refused-address request and the
// connection count for the dispatcher.
#include "dist_fixture.h"

using namespace dist_test;

namespace {

// Rewrites the P2P configuration files and checks the globals filled from them: version limits
// from upgrade.ini, concurrency and port from the server's file, switch and network limit from
// p2p_config.json. The last file also yields the refused addresses, returned as a ready request
// body and posted to blackips/set. The getters keep old values on many errors, so several
// expectations depend on what an earlier step or row left behind. The final test follows the
// connection count from the server's reply to the dispatcher's s_p2p_conn.
class SettingsTest : public DistTest {
protected:
    // The argument is pasted in as raw JSON, so it must be a complete value, braces included.
    void p2p_config(const std::string& inner)
    {
        write_file(config("p2p_config.json"), "{\"p2p_config\":" + inner + "}");
    }
};

TEST_F(SettingsTest, VersionLimits)
{
    LogCapture cap;
    get_p2p_package_limit();  // no file: the limits stay as they were
    EXPECT_EQ(g_p2p_package_limit.agent_limit, 0u);
    EXPECT_TRUE(cap.contains("fail to open file:"));

    // The section is there but holds no keys: each limit then takes the default of 2.
    write_file(config("upgrade.ini"), "[p2p_packages]\n");
    get_p2p_package_limit();
    EXPECT_EQ(g_p2p_package_limit.agent_limit, 2u);
    EXPECT_EQ(g_p2p_package_limit.virus_limit, 2u);
    EXPECT_EQ(g_p2p_package_limit.patch_limit, 2u);
    EXPECT_EQ(g_p2p_package_limit.ioac_limit, 2u);

    // A key that is present but unusable gives 0, not the default: "many" is no number and -4 is
    // negative. The reconciliation counts a limit of 0 as 1.
    write_file(config("upgrade.ini"), "[p2p_packages]\nagent = 3\nvirus = many\npatch = -4\nioac = 7\n");
    get_p2p_package_limit();
    EXPECT_EQ(g_p2p_package_limit.agent_limit, 3u);
    EXPECT_EQ(g_p2p_package_limit.virus_limit, 0u);
    EXPECT_EQ(g_p2p_package_limit.patch_limit, 0u);
    EXPECT_EQ(g_p2p_package_limit.ioac_limit, 7u);
    EXPECT_TRUE(cap.contains("get p2p package limit, agent:3 virus:0 patch:0 ioac:7"));

    // Without the file the call changes nothing, so the 7 read just before must survive.
    std::filesystem::remove(config("upgrade.ini"));
    get_p2p_package_limit();
    EXPECT_EQ(g_p2p_package_limit.ioac_limit, 7u);
}

TEST_F(SettingsTest, ServerConcurrencyAndPort)
{
    struct Row {
        const char* why;
        std::string text;
        int64_t concurrency;
        uint32_t port;
        const char* message;
    };
    // The rows run in order and build on each other. Row two rejects concurrency 0, keeping 8, but
    // takes port 9002. Row three has no concurrency, so reading ends before port 9003 is seen. Row
    // four stores concurrency 4 before its port fails, and the remaining rows leave 4 and 9002
    // untouched.
    const Row rows[] = {
        {"both", R"({"master_server":{"sever_concurrency":8,"inner_port":9001}})", 8, 9001, "\x01"},
        {"concurrency 0 keeps its value, the port is taken",
         R"({"master_server":{"sever_concurrency":0,"inner_port":9002}})", 8, 9002,
         "json sever_concurrency, value = 0 not correct"},
        {"concurrency missing: the port is not read", R"({"master_server":{"inner_port":9003}})", 8, 9002,
         "Failed to parse sever_concurrency"},
        {"port not an integer", R"({"master_server":{"sever_concurrency":4,"inner_port":"x"}})", 4, 9002,
         "Failed to parse inner_port"},
        {"no master_server", R"({"other":{}})", 4, 9002, "get object[master_server] from object"},
        {"not JSON", "{", 4, 9002, "json load file ("},
    };
    for (const auto& row : rows) {
        write_file(p2p_server_conf(), row.text);
        LogCapture cap;
        get_p2p_server_concurrency();
        EXPECT_EQ(g_p2p_server_concurrency, row.concurrency) << row.why;
        EXPECT_EQ(g_p2p_server_port, row.port) << row.why;
        // A message of "\x01" marks a row that expects no particular log text.
        if (row.message[0] != '\x01') {
            EXPECT_TRUE(cap.contains(row.message)) << row.why;
        }
    }
}

TEST_F(SettingsTest, NetworkSettingsAndTheRefusedAddressBody)
{
    // The largest uint32_t, in effect no limit; it is expected whenever the switch or the limit
    // could not be used.
    const uint32_t ALL = 4294967295u;
    // The body is compared character by character, so the blank after the second colon counts.
    const std::string OPEN = "{\"client_ip\":\"127.0.0.1\",\"black_ips\": [";
    struct Row {
        const char* why;
        std::string inner;  // the "p2p_config" object; "" leaves the file out
        bool switch_before;
        bool switch_after;
        uint32_t limit;
        std::string body;
        const char* message;
    };
    const Row rows[] = {
        {"switch on, a limit, two addresses",
         R"({"p2p_switch":true,"network_max_concurrency":10,"not_disp_agent":[{"ip":"10.0.0.1"},{"ip":"10.0.0.2"}]})",
         false, true, 10, OPEN + "\"10.0.0.1\",\"10.0.0.2\"]}", "\x01"},
        {"switch off", R"({"p2p_switch":false,"network_max_concurrency":10})", true, false, ALL, "",
         "p2p switch closed"},
        {"switch as a string keeps the previous value", R"({"p2p_switch":"true","network_max_concurrency":10})", true,
         true, ALL, "", "p2p switch data format not boolean"},
        {"limit 0", R"({"p2p_switch":true,"network_max_concurrency":0})", false, true, ALL, "",
         "json network_max_concurrency, value = 0 not correct"},
        {"no address list: still a closed body", R"({"p2p_switch":true,"network_max_concurrency":3})", false, true, 3,
         OPEN + "]}", "Failed to parse not_disp_agent array"},
        {"an element without ip ends the list",
         R"({"p2p_switch":true,"network_max_concurrency":3,"not_disp_agent":[{"ip":"10.0.0.1"},{"addr":"x"},{"ip":"10.0.0.3"}]})",
         false, true, 3, OPEN + "\"10.0.0.1\"]}", "Failed to parse ip"},
        {"file missing", "", true, true, ALL, "", "json load file ("},
    };
    for (const auto& row : rows) {
        std::filesystem::remove(config("p2p_config.json"));
        if (!row.inner.empty()) p2p_config(row.inner);
        g_p2p_package_limit.p2p_switch = row.switch_before;
        // No row expects 1, so a limit the call failed to set would show.
        g_p2p_package_limit.max_concurrency_limit = 1;
        LogCapture cap;
        std::string body;
        get_p2p_max_network_concurrency(body);
        EXPECT_EQ(g_p2p_package_limit.p2p_switch, row.switch_after) << row.why;
        EXPECT_EQ(g_p2p_package_limit.max_concurrency_limit, row.limit) << row.why;
        EXPECT_EQ(body, row.body) << row.why;
        if (row.message[0] != '\x01') {
            EXPECT_TRUE(cap.contains(row.message)) << row.why;
        }
    }
}

TEST_F(SettingsTest, AnAddressIsAlwaysOneJsonString)
{
    // Once decoded, the address contains quotes and a comma. Copied into the body unescaped, it
    // would end its string early and the list would hold two addresses instead of one.
    p2p_config(R"({"p2p_switch":true,"network_max_concurrency":3,"not_disp_agent":[{"ip":"1.2.3.4\",\"0.0.0.0/0"}]})");
    std::string body;
    get_p2p_max_network_concurrency(body);
    json_t* root = parse_body(body);
    ASSERT_NE(root, nullptr);
    json_t* ips = json_object_get(root, "black_ips");
    ASSERT_EQ(json_array_size(ips), 1u);
    EXPECT_STREQ(json_string_value(json_array_get(ips, 0)), "1.2.3.4\",\"0.0.0.0/0");
    // json_object_get and json_array_get lend their results, so releasing the root is enough; ips
    // must not be used afterwards.
    json_decref(root);
}

TEST_F(SettingsTest, SendingTheRefusedAddresses)
{
    p2p_config(R"({"p2p_switch":true,"network_max_concurrency":3,"not_disp_agent":[{"ip":"10.0.0.9"}]})");
    srv_.reply("blackips/set", {200, R"({"code":1})"});
    LogCapture cap;
    send_not_disp_agent();
    ASSERT_EQ(srv_.count("blackips/set"), 1u);
    EXPECT_EQ(srv_.bodies("blackips/set")[0], "{\"client_ip\":\"127.0.0.1\",\"black_ips\": [\"10.0.0.9\"]}");
    EXPECT_FALSE(cap.contains("send not dispatch agent ip to p2p2server failed"));

    // The HTTP status is still 200; it is the code in the reply, 2 instead of 1, that makes this a
    // failure.
    srv_.reply("blackips/set", {200, R"({"code":2})"});
    send_not_disp_agent();
    EXPECT_EQ(cap.count("request body empty or send not dispatch agent ip to p2p2server failed"), 1);

    // Switch off: nothing to send, the server is not called.
    p2p_config(R"({"p2p_switch":false})");
    send_not_disp_agent();
    // The count still stands at the two earlier requests, while the log message, shared by an
    // empty body and a failed send, rises from 1 to 2.
    EXPECT_EQ(srv_.count("blackips/set"), 2u);
    EXPECT_EQ(cap.count("request body empty or send not dispatch agent ip to p2p2server failed"), 2);
}

bool s_counted = false;
void counted(void)
{
    s_counted = true;
}
// The dispatch timer's work: the count, kept by the scheduler, then the dispatch pass.
void dispatch_after_count(void)
{
    // Has to be cleared before the count is requested; left true by an earlier call, it would end
    // the wait before the new count had been handled.
    s_counted = false;
    transfer_w2r_after_count(counted);
    wait_for(s_counted);
}

// Distribution hands the count to its caller; the dispatch keeps it, and keeps the previous one
// when none came.
TEST_F(SettingsTest, ConnectionCount)
{
    srv_.reply("p2ptask/statisticsconnection", {200, R"({"code":1,"data":{"client_count":7}})"});
    EXPECT_EQ(get_cur_connections(), 7);
    dispatch_after_count();
    EXPECT_EQ(s_p2p_conn, 7u);
    // With a 404 the caller gets -1, but the dispatcher must not store it: s_p2p_conn stays at the
    // 7 from the first round.
    srv_.reply("p2ptask/statisticsconnection", {404, ""});
    LogCapture cap;
    EXPECT_EQ(get_cur_connections(), -1);
    dispatch_after_count();
    EXPECT_EQ(s_p2p_conn, 7u);
    EXPECT_TRUE(cap.contains("get p2p connections number not correct, conn_num = -1"));
}

}  // namespace
