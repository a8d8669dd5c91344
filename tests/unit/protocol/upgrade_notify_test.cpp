// The update notification as the agent receives it through a real lumbusd, and the handling of
// the agent's reply.
#include <gtest/gtest.h>

#include "../scheduler/cycle_fixture.h"
#include "log_capture.h"
#include "test_bus.h"

namespace {

using cycle_test::AgentDoc;
using cycle_test::current_agent;
using cycle_test::insert_doc;

// Sends update notifications through a running lumbusd to simulated agents, then checks the
// message received and what the reply, or the lack of one, does to the running map and the log. A
// test inserts an agent document, registers the agent's address on AgentPeer and calls notify(),
// which runs the event loop until the request lands in agents->received. The document has to exist
// first, since platform, version and zone are taken from it. The last test skips the bus and hands
// prepared bytes directly to the reply handler, agent_update_resp.
class UpgradeNotify : public cycle_test::CycleTest {
protected:
    TestStore store;
    TestBus bus;
    ServiceBus service_bus;
    // Stays null if SetUp stops at an earlier assertion. TearDown still runs in that case, and
    // deleting a null pointer does nothing.
    AgentPeer* agents = nullptr;

    // The order matters: the bus must be running before the service side and the agent peer
    // connect to it.
    void SetUp() override
    {
        CycleTest::SetUp();
        ASSERT_TRUE(store.ok);
        ASSERT_TRUE(bus.start());
        ASSERT_TRUE(service_bus.open());
        agents = new AgentPeer;
        ASSERT_TRUE(agents->ok());
    }
    // The peer and the service connection go first, while the bus is still up; the bus and the
    // store are members and are destroyed only after TearDown.
    void TearDown() override
    {
        delete agents;
        service_bus.close();
        CycleTest::TearDown();
    }

    // Notifies `agent` and waits until its address received the request.
    const AgentPeer::received_t* notify(uint32_t agent, uint32_t flag)
    {
        // Counted before sending, so that messages left from earlier calls in the same test are
        // not taken for the new one.
        size_t before = agents->received.size();
        if (notify_agent_update(agent, flag) != 0) return nullptr;
        if (!run_loop_until([&] { return agents->received.size() > before; })) return nullptr;
        // Points into the list of received messages, so read it before the next notification adds
        // to that list.
        return &agents->received.back();
    }

    void write_brand_file(const std::string& json) const
    {
        std::string dir = root + "/sys/data/download/product/edr";
        std::filesystem::create_directories(dir);
        // The temporary stream is closed at the end of this statement, so the JSON is completely
        // on disk before a notification looks up the brand.
        std::ofstream(dir + "/brand_res.json") << json;
    }
};

TEST_F(UpgradeNotify, EveryPlatformGetsItsOsTypeAndProgramVersion)
{
    // For domestic agents the version selects the OS type while the offered program stays 3.6.6.
    // 3.6.3 gives OS_CENTOS, 3.6.7 and 3.6.20 give OS_DOMESTIC_X86, and 3.6.21, 3.7.5 or an empty
    // version give OS_DOMESTIC_X64. The parts compare as numbers: as text, 3.6.7 would sort after
    // 3.6.21 and land in the wrong group. The trailing "build 4" does not change the choice.
    struct Case {
        const char* why;
        int plat;
        const char* agent_version;
        pb_ostupmgr::OstUpgOSType os;
        const char* component;
    } cases[] = {
        {"old agent", PLAT_AGENT_OLD, "3.0.1", pb_ostupmgr::OS_WIN_X86, "3.6.3"},
        {"Windows 32-bit", PLAT_AGENT_WIN32, "3.6.0", pb_ostupmgr::OS_WIN_X86, "3.6.3"},
        {"Windows 64-bit", PLAT_AGENT_WIN64, "3.6.0", pb_ostupmgr::OS_WIN_X64, "3.6.4"},
        {"Linux 32-bit", PLAT_AGENT_LINUX32, "3.6.0", pb_ostupmgr::OS_LINUX_x86, "3.6.0"},
        {"Linux 64-bit", PLAT_AGENT_LINUX64, "3.6.0", pb_ostupmgr::OS_LINUX_x64, "3.6.1"},
        {"old Linux", PLAT_AGENT_LINUX_O5, "3.6.0", pb_ostupmgr::OS_CENTOS, "3.6.2"},
        {"macOS", PLAT_AGENT_DARWIN, "3.6.0", pb_ostupmgr::OS_MAC_x64, "3.6.5"},
        {"domestic 3.6.7", PLAT_AGENT_DOMESTIC, "3.6.7", pb_ostupmgr::OS_DOMESTIC_X86, "3.6.6"},
        {"domestic 3.6.20", PLAT_AGENT_DOMESTIC, "3.6.20 build 4", pb_ostupmgr::OS_DOMESTIC_X86, "3.6.6"},
        {"domestic 3.6.3", PLAT_AGENT_DOMESTIC, "3.6.3", pb_ostupmgr::OS_CENTOS, "3.6.6"},
        {"domestic 3.6.21", PLAT_AGENT_DOMESTIC, "3.6.21", pb_ostupmgr::OS_DOMESTIC_X64, "3.6.6"},
        {"domestic 3.7.5", PLAT_AGENT_DOMESTIC, "3.7.5", pb_ostupmgr::OS_DOMESTIC_X64, "3.6.6"},
        {"domestic without version", PLAT_AGENT_DOMESTIC, "", pb_ostupmgr::OS_DOMESTIC_X64, "3.6.6"},
    };
    uint32_t id = 2000;
    for (const Case& c : cases) {
        // A fresh id for each row gives it its own document and bus address, so no row sees the
        // data of another.
        id++;
        AgentDoc d = current_agent(id, c.plat);
        d.agent = c.agent_version;
        insert_doc(store, d);
        ASSERT_TRUE(agents->add(id));
        const AgentPeer::received_t* got = notify(id, VERSION_VIRUS | VERSION_PATCH);
        // Has to be fatal, because the lines below read through the pointer. The same goes for the
        // decoded flag, without which the message fields mean nothing.
        ASSERT_NE(got, nullptr) << c.why;
        EXPECT_EQ(id, got->agent) << c.why;
        EXPECT_EQ(0u, got->cmd) << c.why;
        ASSERT_TRUE(got->decoded) << c.why;
        const pb_ostupmgr::OstUpgradeMsg& m = got->msg;
        EXPECT_EQ(pb_ostupmgr::UPGRADE_CMD_UPDATE, m.cmd()) << c.why;
        EXPECT_EQ(id, m.agent_id()) << c.why;
        // The flag passed to notify travels unchanged as ver_type: the virus and patch bits
        // together make 6.
        EXPECT_EQ(6u, m.ver_type()) << c.why;
        EXPECT_EQ(pb_ostupmgr::UPGRADE_STATUS_UPD, m.status()) << c.why;
        EXPECT_EQ(c.os, m.os()) << c.why;
        EXPECT_EQ(0u, m.mgr_id()) << c.why;
        EXPECT_EQ("default", m.zone_id()) << c.why;
        // Whatever the flag, every database version travels, and no brand version.
        EXPECT_EQ(c.component, m.version().component()) << c.why;
        EXPECT_EQ("20240101", m.version().virsudb()) << c.why;
        EXPECT_EQ("20240201", m.version().patchdb()) << c.why;
        EXPECT_EQ("500", m.version().ioadb()) << c.why;
        EXPECT_EQ("2.0", m.version().iocdb()) << c.why;
        EXPECT_EQ("30", m.version().appdb()) << c.why;
        EXPECT_EQ("", m.version().branddb()) << c.why;
    }
}

TEST_F(UpgradeNotify, PlatformsWithoutPackageGetNothing)
{
    struct Case {
        int plat;
        const char* logged;
    } cases[] = {
        {7, "unused host plat 7"},
        {9, "unknown agent 2102 plat type:9."},
        {-1, "unknown agent 2103 plat type:-1."},
    };
    uint32_t id = 2100;
    LogCapture cap;
    for (const Case& c : cases) {
        // Incremented before use, so the rows run as agents 2101, 2102 and 2103. The expected log
        // texts contain the last two ids, so adding or reordering rows means changing those texts.
        id++;
        insert_doc(store, current_agent(id, c.plat));
        // The address is registered although nothing should arrive; otherwise an empty list could
        // merely mean that nobody was listening.
        ASSERT_TRUE(agents->add(id));
        EXPECT_EQ(-1, notify_agent_update(id, VERSION_AGENT)) << c.plat;
        EXPECT_TRUE(cap.contains(c.logged)) << c.plat;
    }
    // The condition is never true, so the loop runs for its whole limit and a message sent by
    // mistake has time to arrive.
    run_loop_until([] { return false; }, 200);
    EXPECT_TRUE(agents->received.empty());
}

TEST_F(UpgradeNotify, BrandZoneIsSentInLowerCaseOrAsDefault)
{
    // Keys are the lower-case zone name followed by "_res", so zone "OU-17" is found under
    // "ou-17_res". There is no entry for NOWHERE or OU-21, which leads to the two other outcomes
    // below.
    write_brand_file(R"({"brands": {"ou-17_res": {"version": "2.0.1"}, "ou-20_res": {"version": "1.0"}}})");
    AgentDoc own = current_agent(2201);
    own.zone = "OU-17";
    insert_doc(store, own);
    AgentDoc none = current_agent(2202);
    none.zone = "NOWHERE";
    insert_doc(store, none);
    // A zone without its own entry inherits the nearest ancestor's.
    AgentDoc child = current_agent(2203);
    child.zone = "OU-21";
    insert_doc(store, child);
    // The path runs from the root down to the zone itself. Walking it backwards, OU-21 has no
    // brand entry and OU-20 has one, so "ou-20" is sent.
    bson_t* zone = BCON_NEW("zone_id", BCON_UTF8("OU-21"), "path", BCON_UTF8("root,OU-20,OU-21"));
    mongoc_collection_t* coll = mongoc_client_get_collection(test_mongo_client(), store.db.c_str(), "server_zone");
    ASSERT_TRUE(mongoc_collection_insert_one(coll, zone, nullptr, nullptr, nullptr));
    mongoc_collection_destroy(coll);
    bson_destroy(zone);

    const struct {
        uint32_t agent;
        const char* zone;
    } expected[] = {{2201, "ou-17"}, {2202, "default"}, {2203, "ou-20"}};
    for (const auto& e : expected) {
        ASSERT_TRUE(agents->add(e.agent));
        const AgentPeer::received_t* got = notify(e.agent, VERSION_BRAND);
        ASSERT_NE(got, nullptr) << e.agent;
        // The received zone is a std::string, so this compares the text and not two pointers.
        EXPECT_EQ(e.zone, got->msg.zone_id()) << e.agent;
    }
}

TEST_F(UpgradeNotify, ZoneFailureIsLoggedAtMostOncePerFiveSeconds)
{
    // A zone document without a path cannot be walked: the look-up fails.
    AgentDoc d = current_agent(2301);
    d.zone = "BROKEN";
    insert_doc(store, d);
    bson_t* zone = BCON_NEW("zone_id", BCON_UTF8("BROKEN"));
    mongoc_collection_t* coll = mongoc_client_get_collection(test_mongo_client(), store.db.c_str(), "server_zone");
    ASSERT_TRUE(mongoc_collection_insert_one(coll, zone, nullptr, nullptr, nullptr));
    mongoc_collection_destroy(coll);
    bson_destroy(zone);
    ASSERT_TRUE(agents->add(2301));

    cl_clock_shift_loop(10000);  // away from any earlier warning of this process
    LogCapture cap;
    const AgentPeer::received_t* got = notify(2301, VERSION_BRAND);
    ASSERT_NE(got, nullptr);
    // A failed look-up does not stop the notification; it goes out with the default zone.
    EXPECT_EQ("default", got->msg.zone_id());
    // Three seconds after the first warning is still inside the five-second window, so the second
    // notification goes out but the count stays at 1.
    cl_clock_shift_loop(3000);
    ASSERT_NE(notify(2301, VERSION_BRAND), nullptr);
    EXPECT_EQ(1, cap.count("fail to get 2301 zone_id"));
    cl_clock_shift_loop(3000);  // 6 s after the first
    ASSERT_NE(notify(2301, VERSION_BRAND), nullptr);
    EXPECT_EQ(2, cap.count("fail to get 2301 zone_id"));
}

TEST_F(UpgradeNotify, RepliesOverTheBus)
{
    // All three agents have documents, but only 2401 and 2402 get a bus address; 2403 is the one
    // that cannot be reached.
    for (uint32_t id : {2401u, 2402u, 2403u}) insert_doc(store, current_agent(id));
    ASSERT_TRUE(agents->add(2401));
    ASSERT_TRUE(agents->add(2402));
    // Entries are put in the running map by hand, because the test tells success from failure by
    // whether the agent is still in it.
    ASSERT_TRUE(insert_running_map(2401, VERSION_AGENT));
    ASSERT_TRUE(insert_running_map(2402, VERSION_AGENT));
    ASSERT_TRUE(insert_running_map(2403, VERSION_AGENT));

    LogCapture cap;
    // A framed reply acknowledges: the agent stays running, nothing is reported.
    ASSERT_NE(notify(2401, VERSION_AGENT), nullptr);
    // Runs the loop for its full limit so that the acknowledgement is handled before the map is
    // checked.
    run_loop_until([] { return false; }, 200);
    EXPECT_TRUE(is_running_map_contain(2401));
    EXPECT_FALSE(cap.contains("agent 2401 status 4"));

    // Nobody holds the address: the failure is reported at once.
    ASSERT_EQ(0, notify_agent_update(2403, VERSION_AGENT));
    EXPECT_TRUE(run_loop_until([] { return !is_running_map_contain(2403); }));
    EXPECT_TRUE(cap.contains("failed to send update notify to agent:2403, no such address on the bus"));

    // A silent agent: after the 5 s limit the notification counts as not delivered.
    agents->silent = true;
    ASSERT_NE(notify(2402, VERSION_AGENT), nullptr);
    // Moves the loop's clock forward to the limit instead of waiting for five real seconds. The
    // request has already arrived by now, so what runs out is the wait for the reply.
    cl_clock_shift_loop(5000);
    EXPECT_TRUE(run_loop_until([] { return !is_running_map_contain(2402); }));
    EXPECT_TRUE(cap.contains("failed to send update notify to agent:2402, request timed out"));
    EXPECT_TRUE(cap.contains("agent 2402 status 4"));
}

// The reply is read within the bytes that arrived; anything that does not decode is a failure.
TEST_F(UpgradeNotify, ReplyBytesAreJudgedWithinWhatArrived)
{
    pb_ostupmgr::OstUpgradeMsg ack;
    ack.set_cmd(pb_ostupmgr::UPGRADE_CMD_UPDATE);
    ack.set_agent_id(2501);
    std::string body;
    ack.SerializeToString(&body);
    char* framed = nullptr;
    int32_t n = build_module_msg(body.data(), static_cast<uint32_t>(body.size()), &framed);
    ASSERT_GT(n, 20);
    // Copied by length, because the header contains zero bytes that would end a C string early.
    // The buffer can then be freed at once.
    const std::string good(framed, static_cast<size_t>(n));
    free(framed);
    std::string overlong = good;
    // Byte 19 is the lowest byte of the length. The body holds just two small fields, so its size
    // plus 40 still fits in that one byte.
    overlong[19] = static_cast<char>(body.size() + 40);  // claims 40 bytes more than arrived
    std::string wrong_tag = good;
    wrong_tag[3] = '1';

    // Most rows are cut from the good frame. "empty body" keeps the first 16 bytes and sets the
    // length to zero, which decodes to a message of defaults and counts as an acknowledgement.
    // "undecodable body" announces three bytes of 0xff, a number that never ends; its explicit
    // size of 7 is needed because the literal starts with zero bytes. The last two rows pass no
    // message at all, and only the one with a timeout code logs the reason.
    struct Case {
        const char* why;
        int res;
        std::string bytes;
        bool null_msg;
        bool fails;
        const char* logged;
    } cases[] = {
        {"well-formed", 0, good, false, false, nullptr},
        {"empty body", 0, good.substr(0, 16) + std::string(4, '\0'), false, false, nullptr},
        {"msg_len beyond the bytes", 0, overlong, false, true,
         "Failed to parse upgrate info from agent:2501 response."},
        {"header cut short", 0, good.substr(0, 12), false, true,
         "Failed to parse upgrate info from agent:2501 response."},
        {"wrong version tag", 0, wrong_tag, false, true,
         "agentid 2501 response invalid version massage hreader:[3 2 0 1]"},
        {"undecodable body", 0, good.substr(0, 16) + std::string("\0\0\0\3\xff\xff\xff", 7), false, true,
         "Failed to parse upgrate info from agent:2501 response."},
        {"no reply", 0, "", true, true, "failed to send update notify to agent:2501"},
        {"timed out", LUM_ERR_TIMEOUT, "", true, true, "failed to send update notify to agent:2501, request timed out"},
    };
    insert_doc(store, current_agent(2501));
    for (const Case& c : cases) {
        ASSERT_TRUE(insert_running_map(2501, VERSION_AGENT)) << c.why;
        // Created anew for each row, so a line logged for an earlier row cannot satisfy this one.
        LogCapture cap;
        // An exact-size copy, so nothing past the reply is readable memory of the reply.
        std::vector<char> buf(c.bytes.begin(), c.bytes.end());
        // The last argument is the callback's context pointer, which carries the agent id itself
        // as a number and not an address.
        agent_update_resp(c.res, 0, c.null_msg ? nullptr : buf.data(), static_cast<uint32_t>(buf.size()),
                          reinterpret_cast<void*>(static_cast<uintptr_t>(2501)));
        // An agent still in the running map means the reply was accepted; a failure takes it out.
        EXPECT_EQ(c.fails, !is_running_map_contain(2501)) << c.why;
        if (c.logged) {
            EXPECT_TRUE(cap.contains(c.logged)) << c.why;
        }
        // Accepted replies leave agent 2501 in the running map, so the state is reset before the
        // next row inserts the same id.
        scheduler_reset_for_test();
    }
}

}  // namespace
