// The scheduler's view of one agent (control command 22): waiting with its place in the dispatch
// order, running with its flag and clock, the frequency counters, and the bodies that are no id.
#include <gtest/gtest.h>

#include <string>

#include "cycle_fixture.h"
#include "protocol/protocol.h"

namespace {

class UpgradeView : public cycle_test::CycleTest {
protected:
    static std::string view(uint32_t agent)
    {
        char buf[128] = {0};
        int n = sched_describe_agent(agent, buf, 127);
        EXPECT_EQ(static_cast<int>(strlen(buf)), n);
        return buf;
    }
};

TEST_F(UpgradeView, WaitingRunningAndCounters)
{
    // Dispatch order 30, 20, 10: the position is the place in that order, not in id order.
    sched_test::queue_agent(30, VERSION_AGENT | VERSION_VIRUS);
    sched_test::queue_agent(20, VERSION_AGENT);
    sched_test::queue_agent(10, VERSION_BRAND);
    ASSERT_EQ((std::vector<uint32_t>{30, 20, 10}), queue_order());
    ledger_counters_for_test(20, update_ctx_t{3, 1, 1766100000, 0});
    ledger_run_for_test(5, VERSION_PATCH, 1766000000);

    EXPECT_EQ("{\"agent\":30,\"waiting\":3,\"position\":1}", view(30));
    EXPECT_EQ("{\"agent\":20,\"waiting\":1,\"position\":2,\"count\":3,\"brand_count\":1,\"queued\":1766100000}",
              view(20));
    EXPECT_EQ("{\"agent\":10,\"waiting\":32,\"position\":3}", view(10));
    EXPECT_EQ("{\"agent\":5,\"running\":4,\"since\":1766000000}", view(5));
    EXPECT_EQ("{\"agent\":6}", view(6));

    // The largest values still fit the control reply; a buffer too small gets nothing.
    ledger_counters_for_test(4294967295u, update_ctx_t{4294967295u, 4294967295u, 1766100000, 0});
    EXPECT_LT(view(4294967295u).size(), 127u);
    char tiny[8];
    EXPECT_EQ(-1, sched_describe_agent(5, tiny, sizeof(tiny)));
}

TEST_F(UpgradeView, ControlReplyOnlyForAnAgentId)
{
    ledger_run_for_test(42, VERSION_AGENT, 1766000000);
    char reply[128] = {0};
    const std::string expected = "{\"agent\":42,\"running\":1,\"since\":1766000000}";
    EXPECT_EQ(static_cast<int>(expected.size()), resp_agent_view("42", 2, reply, 127));
    EXPECT_EQ(expected, reply);

    const struct {
        std::string body;
        const char* why;
    } refused[] = {
        {"", "no id"},
        {"-1", "a sign"},
        {"4x", "letters"},
        {"4294967296", "above 32 bits"},
        {" 42", "a blank first"},
        {"00000000042", "more than ten digits"},
        {std::string("42\0", 3), "a NUL after the id"},
    };
    for (const auto& c : refused) {
        char out[128] = {0};
        EXPECT_EQ(0, resp_agent_view(c.body.data(), static_cast<uint32_t>(c.body.size()), out, 127)) << c.why;
        EXPECT_STREQ("", out) << c.why;
    }
}

}  // namespace
