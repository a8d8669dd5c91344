// Control commands: the manager-update bracket, the rule-update bracket and its watchdog (on the
// shifted loop clock), the brand and configuration reloads, and the dump file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "../scheduler/cycle_fixture.h"
#include "autolog.h"
#include "log_capture.h"
#include "protocol/protocol.h"
#include "protocol/protocol_internal.h"

namespace {

// The level of the first record holding `text`, 0 when none does.
int level_of(const LogCapture& cap, const std::string& text)
{
    for (const auto& [level, line] : cap.records())
        if (line.find(text) != std::string::npos) return level;
    return 0;
}

class Control : public cycle_test::CycleTest {
protected:
    TestStore store;
    char reply[128];

    void SetUp() override
    {
        CycleTest::SetUp();
        ASSERT_TRUE(store.ok);
        // "@" is <root>/bin; the installation has no files, so reloads find nothing to read.
        std::filesystem::create_directories(root + "/bin");
        dirutils_set_exe_dir((root + "/bin").c_str());
        load_conf_set_retry_delay_for_test(0);
        control_reset_for_test();
        memset(reply, 0, sizeof(reply));
    }
    void TearDown() override
    {
        control_reset_for_test();
        dirutils_set_exe_dir(nullptr);
        CycleTest::TearDown();
    }

    int cmd14(const std::string& body) { return resp_lua_update_state(body.data(), body.size(), reply, 127); }
    int cmd15(const std::string& body) { return recv_osteupdrule_update_state(body.data(), body.size(), reply, 127); }

    // Moves the loop clock on by one watchdog period and lets the watchdog run.
    static void next_period(void)
    {
        cl_clock_shift_loop(300000);
        for (int i = 0; i < 5; i++) cl_event_loop_poll();
    }
    std::string dump_path() const { return root + "/sys/tmp/upgraded_dump"; }
};

TEST_F(Control, ManagerUpdateStateBodies)
{
    struct Case {
        const char* body;
        int before;
        int after;
        const char* logged;
    } cases[] = {
        {"0", 0, 1, "now manager updating, clear all agent update wait..."},
        {"1", 1, 0, "now manager update done, begin load all online agent."},
        {"abc", 0, 1, "now manager updating"},  // not a number: 0
        {"", 0, 1, "now manager updating"},
        {"2", 0, 0, nullptr},
        {"2", 1, 1, nullptr},
        {"1234567890123456789", 0, 0, nullptr},  // 15 bytes read: 123456789012345
    };
    for (const Case& c : cases) {
        s_mgr_updating = c.before;
        LogCapture cap;
        EXPECT_EQ(0, cmd14(c.body)) << c.body;
        EXPECT_EQ(c.after, s_mgr_updating) << c.body;
        std::string shown = std::string(c.body).substr(0, 15);
        EXPECT_EQ(ET_INFO, level_of(cap, "msg = " + shown + ", msg size = " + std::to_string(strlen(c.body))))
            << c.body;
        if (c.logged) EXPECT_TRUE(cap.contains(c.logged)) << c.body;
        else EXPECT_FALSE(cap.contains("now manager update")) << c.body;
    }
}

TEST_F(Control, RuleStateBodies)
{
    struct Case {
        const char* body;
        int result;
        const char* logged;
        bool watching;
        int updating;
    } cases[] = {
        {R"({"updateState":"1","startTimestamp":"1700000000"})", 0, "now manager updating", true, 1},
        {R"({"updateState":"2","startTimestamp":"1700000000"})", 0, "now manager updating", true, 1},
        {R"({"updateState":"3","startTimestamp":"1700000000"})", 0, "now manager update done", false, 0},
        {R"({"updateState":"4","startTimestamp":"1700000000"})", 0, "now manager update done", false, 0},
        {R"({"updateState":"1"})", -1, "startTimestamp is param invalid!", false, 0},
        {R"({"updateState":1,"startTimestamp":"1"})", -1, "updateState is param invalid!", false, 0},
        {R"([1, 2])", -1, "updateState is param invalid!", false, 0},
        {R"({"updateState":"1",)", -1, "json_loads failed with column:", false, 0},
        {"", -1, "get osteupdrule msg failed.", false, 0},
        {R"({"updateState":"5","startTimestamp":"1"})", 0, "unknow updstate: 5", false, 0},
        {R"({"updateState":"0","startTimestamp":"1"})", 0, "unknow updstate: 0", false, 0},
        {R"({"updateState":"x","startTimestamp":"1"})", 0, "unknow updstate: 0", false, 0},
        // The state is the low 32 bits of the number: 2^32 + 1 is a start, 2^32 is none.
        {R"({"updateState":"4294967297","startTimestamp":"1"})", 0, "now manager updating", true, 1},
        {R"({"updateState":"4294967296","startTimestamp":"1"})", 0, "unknow updstate: 0", false, 0},
    };
    for (const Case& c : cases) {
        control_reset_for_test();
        s_mgr_updating = 0;
        LogCapture cap;
        EXPECT_EQ(c.result, cmd15(c.body)) << c.body;
        // Refusals and unknown states are warnings; the update's own messages information.
        EXPECT_EQ(c.result < 0 || strstr(c.logged, "unknow") ? ET_WARN : ET_INFO, level_of(cap, c.logged)) << c.body;
        EXPECT_EQ(1, s_updruleC) << c.body << ": every message counts";
        EXPECT_EQ(c.watching, s_chkupdruleT != nullptr) << c.body;
        EXPECT_EQ(c.updating, s_mgr_updating) << c.body;
    }
}

TEST_F(Control, TwoStartsMakeOneWatch)
{
    const std::string start = R"({"updateState":"1","startTimestamp":"1700000000"})";
    LogCapture cap;
    EXPECT_EQ(0, cmd15(start));
    cl_timerplus* watch = s_chkupdruleT;
    EXPECT_EQ(0, cmd15(start));
    EXPECT_EQ(watch, s_chkupdruleT);
    EXPECT_EQ(1, cap.count("now manager updating"));
    EXPECT_EQ(2, s_updruleC);
}

TEST_F(Control, WatchdogEndsTheUpdateAfterTwoSilentPeriods)
{
    ASSERT_EQ(0, cmd15(R"({"updateState":"1","startTimestamp":"1700000000"})"));
    LogCapture cap;
    next_period();
    EXPECT_EQ(ET_INFO, level_of(cap, "s_updruleC = 1, s_chkupdruleC = 0"));
    ASSERT_NE(nullptr, s_chkupdruleT) << "the first run only records the count";
    EXPECT_EQ(1, s_mgr_updating);

    // A refused message still counts and keeps the watch alive for another period.
    EXPECT_EQ(-1, cmd15(R"({"updateState":"2"})"));
    next_period();
    EXPECT_TRUE(cap.contains("s_updruleC = 2, s_chkupdruleC = 1"));
    ASSERT_NE(nullptr, s_chkupdruleT);
    EXPECT_EQ(1, s_mgr_updating);

    next_period();
    EXPECT_TRUE(cap.contains("s_updruleC = 2, s_chkupdruleC = 2"));
    EXPECT_EQ(nullptr, s_chkupdruleT);
    EXPECT_EQ(0, s_mgr_updating);
    EXPECT_EQ(1, cap.count("now manager update done"));
    cap.clear();
    next_period();
    EXPECT_FALSE(cap.contains("s_updruleC")) << "the watch has stopped";
}

TEST_F(Control, ManagerUpdateEndDoesNotStopTheRuleWatch)
{
    ASSERT_EQ(0, cmd15(R"({"updateState":"1","startTimestamp":"1700000000"})"));
    EXPECT_EQ(0, cmd14("1"));
    EXPECT_EQ(0, s_mgr_updating);
    ASSERT_NE(nullptr, s_chkupdruleT);
    LogCapture cap;
    next_period();
    next_period();
    EXPECT_EQ(nullptr, s_chkupdruleT);
    EXPECT_EQ(1, cap.count("now manager update done"));  // once more, from the watchdog
}

TEST_F(Control, BrandAndConfigurationReloadsReplyOk)
{
    LogCapture cap;
    EXPECT_EQ(2, resp_update_brand("", 0, reply, 127));
    cycle_test::finish_bulk_passes();
    EXPECT_STREQ("OK", reply);
    EXPECT_EQ(ET_INFO, level_of(cap, "start load brand update list"));
    EXPECT_TRUE(cap.contains("get agent_info collection agent count:0"));  // the brand walk ran

    memset(reply, 0, sizeof(reply));
    cap.clear();
    EXPECT_EQ(2, resp_update_conf("", 0, reply, 127));  // no configuration to read: OK all the same
    cycle_test::finish_bulk_passes();
    EXPECT_STREQ("OK", reply);
    EXPECT_TRUE(cap.contains("get agent_info collection agent count:0"));  // the waiting list was walked
}

TEST_F(Control, DumpReplacesTheFileWithOneOnlyTheServiceCanRead)
{
    std::filesystem::create_directories(root + "/sys/tmp");
    const std::string path = dump_path();
    auto read = [](const std::string& p) {
        std::ifstream f(p);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    struct stat st;

    // Someone else's link at the path: removed, its target untouched.
    const std::string victim = root + "/victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
    LogCapture cap;
    EXPECT_EQ(0, resp_debug_dump("", 0, reply, 127));
    EXPECT_EQ(ET_INFO, level_of(cap, "call dump mem:" + path));
    EXPECT_EQ("keep", read(victim));
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    const std::string text = read(path);
    EXPECT_EQ(0u, text.find("------upgrade info begin------\n------common------\nown ipc name:mgr_um\n"));
    const std::string end = "delete list content:\n\n------upgrade info end------\n";
    EXPECT_EQ(text.size() - end.size(), text.rfind(end));

    // A readable file left from before: replaced by a new one.
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    std::ofstream(path, std::ios::app) << "stale tail";
    EXPECT_EQ(0, resp_debug_dump("", 0, reply, 127));
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(std::string::npos, read(path).find("stale tail"));

    // A hard link to another file: the link goes, the file it shares is neither emptied nor written.
    std::filesystem::remove(path);
    const std::string linked = root + "/sys/tmp/linked";
    std::ofstream(linked) << "keep too";
    ASSERT_EQ(0, link(linked.c_str(), path.c_str()));
    EXPECT_EQ(0, resp_debug_dump("", 0, reply, 127));
    EXPECT_EQ("keep too", read(linked));
    EXPECT_EQ(0u, read(path).find("------upgrade info begin------"));

    // Something at the path that cannot be replaced: logged, the request still answered.
    std::filesystem::remove(path);
    std::filesystem::create_directories(path + "/inside");
    cap.clear();
    EXPECT_EQ(0, resp_debug_dump("", 0, reply, 127));
    EXPECT_EQ(ET_INFO, level_of(cap, "cann't open file for dump:" + path));
    EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
}

}  // namespace
