// The debug dump: every section and line format, empty and with content.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "cycle_fixture.h"

namespace {

// printf into a string, for the right-aligned columns.
template <typename... A>
std::string pad(const char* fmt, A... args)
{
    // snprintf cuts longer output at 127 characters; the lines built here are far shorter.
    char buf[128];
    snprintf(buf, sizeof(buf), fmt, args...);
    return buf;
}

// The dump prints the install directory and the register list, so both are given known contents on
// top of the base fixture's state and cleared again before the base fixture is torn down.
class UpgradeDump : public cycle_test::CycleTest {
protected:
    void SetUp() override
    {
        CycleTest::SetUp();
        snprintf(g_mgr_dir, sizeof(g_mgr_dir), "/opt/mgr/");
        s_register_list.clear();
    }
    void TearDown() override
    {
        s_register_list.clear();
        g_mgr_dir[0] = '\0';
        CycleTest::TearDown();
    }

    // The dump's text, with the clock line checked against the wall clock and replaced by
    // "current time:T".
    static std::string dump(void)
    {
        char* buf = nullptr;
        size_t len = 0;
        // The stream's buffer and length are only dependable after a flush or close, so fclose()
        // comes before the text is copied. The buffer then belongs to the caller, hence the
        // free().
        FILE* f = open_memstream(&buf, &len);
        // Readings on both sides of the dump bound the time it may print, even if a second passes
        // in between.
        const long before = static_cast<long>(cl_time_now());
        dump_debug(f);
        const long after = static_cast<long>(cl_time_now());
        fclose(f);
        std::string text(buf, len);
        free(buf);

        // The leading newline ties the match to the start of a line. The search for the line's end
        // therefore begins at at + 1, or it would find that same newline.
        const std::string key = "\ncurrent time:";
        size_t at = text.find(key);
        EXPECT_NE(std::string::npos, at);
        if (at == std::string::npos) return text;
        size_t end = text.find('\n', at + 1);
        long t = strtol(text.substr(at + key.size(), end - at - key.size()).c_str(), nullptr, 10);
        EXPECT_LE(before, t);
        EXPECT_GE(after, t);
        // Only the digits are replaced; the newline after them stays.
        return text.replace(at + key.size(), end - at - key.size(), "T");
    }
};

TEST_F(UpgradeDump, EmptyStateStillHasEveryLine)
{
    // Compared as a whole, so an extra, lost or moved line fails the test. Empty lists still print
    // their headings.
    const std::string expected =
        "------common------\n"
        "own ipc name:mgr_um\n"
        "manager install dir:/opt/mgr/\n"
        "manager now update:0\n"
        "agent update timeout:3600\n"
        "------version------\n"
        "virus:20240101\n"
        "agent linux32:3.6.0\n"
        "agent linux64:3.6.1\n"
        "agent linuxo5:3.6.2\n"
        "agent win64:3.6.4\n"
        "agent win32:3.6.3\n"
        "agent dom:3.6.6\n"
        "manager version:3.6.0\n"
        "------agent limit------\n"
        "allow agent count:0\n"
        "limit update count:5\n"
        "auto update:1\n"
        "gray update:0\n"
        "register list flag:0\n"
        "query list flag:0\n"
        "complete load all package:0\n"
        "P2P server concurrency number:16\n"
        "P2P server port:8090\n"
        "connect limits:5\n"
        "current p2p client count:0\n"
        "allow agent list:\n"
        "\n"
        "------running update agent------\n"
        "current update agent count:0\n"
        "current time:T\n"
        "running agent list:\n"
        "------waiting update list------\n"
        "waiting agent list:\n"
        "------update ctx list------\n"
        "update ctx list:\n"
        "------register list------\n"
        "register list content:\n"
        "------query list------\n"
        "------delete list------\n"
        "delete list content:\n"
        "\n";
    EXPECT_EQ(expected, dump());
}

TEST_F(UpgradeDump, ContentInAscendingAgentOrder)
{
    s_mgr_updating = 1;
    s_conn_limits = 8;
    g_complete_load = 1;
    s_p2p_conn = 4;
    // Inserted in descending order, so the ascending list expected below cannot come from
    // insertion order.
    insert_agent_gray_list(1234);
    insert_agent_gray_list(7);
    // AGENT (1) and VIRUS (2) give the update_flag of 3; the fixed start time makes the uptime
    // field predictable.
    ledger_run_for_test(5, VERSION_AGENT | VERSION_VIRUS, 1700000000);
    // Dispatch order 1234 before 9; the dump lists by agent id.
    sched_test::queue_agent(1234, VERSION_AGENT | VERSION_BRAND);
    sched_test::queue_agent(9, VERSION_AGENT);
    // The time is too large for 32 bits on purpose: 5000000000 - 4294967296 = 705032704 is what
    // the dump prints.
    ledger_counters_for_test(1234, update_ctx_t{2, 9, static_cast<time_t>(5000000000LL), 0});
    s_register_list.push_back({VERSION_VIRUS, 1, "", "20240101", "virus.tgz", "/edr/virus/virus.tgz", "md5", "v"});
    s_register_list.push_back({VERSION_AGENT, 1, "", "extra", "tool.tgz", "/edr/extra/tool.tgz", "md5", ""});

    const std::string text = dump();
    // Several fragments run on into the next heading, which proves that nothing else is printed
    // between the last entry and that heading. The 33 for agent 1234 is AGENT (1) plus BRAND (32).
    const std::string sections[] = {
        "manager now update:1\n",
        "allow agent count:2\n",
        "limit update count:8\n",
        "complete load all package:1\n",
        "connect limits:8\n",
        "current p2p client count:4\n",
        "allow agent list:\n" + pad("    %10u\n", 7) + pad("    %10u\n", 1234) + "\n",
        "current update agent count:1\n",
        "running agent list:\n    agent:5 uptime:1700000000 update_flag:3\n------waiting update list------\n",
        "waiting agent list:\n" + pad("    %10u : %10u\n", 9, 1) + pad("    %10u : %10u\n", 1234, 33) +
            "------update ctx list------\n",
        // 5000000000 in 32 bits is 705032704.
        "update ctx list:\n" + pad("    %10u : %10u %10u\n", 1234, 2, 705032704u) + "------register list------\n",
        "register list content:\n    type:2 version:20240101 path:/edr/virus/virus.tgz\n"
        "    type:1 version:extra path:/edr/extra/tool.tgz\n------query list------\n",
    };
    // Each search starts behind the previous match, which enforces the order. After a miss the
    // position stays, so the remaining fragments are still checked.
    size_t from = 0;
    for (const std::string& s : sections) {
        size_t at = text.find(s, from);
        EXPECT_NE(std::string::npos, at) << "missing or out of order:\n" << s << "\nin:\n" << text;
        if (at != std::string::npos) from = at + s.size();
    }
}

}  // namespace
