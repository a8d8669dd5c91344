// The intake queue: control commands answered in the bus callback, ahead of the agent frames
// received before them; agent frames handled from the loop in arrival order, a bounded share per
// turn; the bound keeps the order; a stop drops what is queued; replies to frames of a lost
// connection are not sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cl_event.h"
#include "core/core.h"
#include "core/core_internal.h"
#include "log_capture.h"
#include "protocol/protocol.h"
#include "test_bus.h"
#include "test_loop.h"

namespace {

lum_addr_st addr(uint32_t hostid, const char* name, uint8_t loc)
{
    lum_addr_st a;
    memset(&a, 0, sizeof(a));
    a.hostid = hostid;
    strncpy(a.name, name, sizeof(a.name));
    a.loc = loc;
    return a;
}

// A framed agent message with an empty body: refused with a log line of its own and an empty
// reply, without the database. `proto` 1 is the protobuf the protocol expects; the tag "3201"
// is a wrong version.
std::string frame(const char* tag, uint16_t proto)
{
    std::string f(tag, 4);
    f += std::string(4, '\0');
    uint16_t p = htons(proto);
    f.append(reinterpret_cast<const char*>(&p), 2);
    f += std::string(10, '\0');
    return f;
}
const std::string kBadVersion = frame("3201", 1);
const std::string kNotProtobuf = frame(MODULE_HEADER_VERSION, 2);
std::string bad_version_line(uint32_t agent)
{
    return "recv invalid version massage hreader:[3 2 0 1] from agentid:" + std::to_string(agent);
}
std::string not_protobuf_line(uint32_t agent)
{
    return "unsupport proto type 2 from agentid " + std::to_string(agent) + ".";
}

void send_agent(uint32_t agent, const std::string& f, uint32_t reqid = 1)
{
    lum_addr_st from = addr(agent, "agt_upd", LUM_LOC_AGNT);
    recv_request_msg(nullptr, &from, reqid, 0, f.data(), static_cast<uint32_t>(f.size()), nullptr);
}

// Index of the first record holding `text`, -1 when none does.
int position(const LogCapture& cap, const std::string& text)
{
    std::vector<std::string> lines = cap.lines();
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

class IntakeQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        timer_init();
        intake_start();
    }
    void TearDown() override
    {
        intake_stop();
        intake_set_bound_for_test(0, 0);
        expect_loop_closes_empty();
    }
    static bool drained() { return intake_metrics().queued == 0; }
};

TEST_F(IntakeQueue, AControlCommandIsHandledAheadOfEarlierAgentFramesWhichKeepTheirOrder)
{
    LogCapture cap(3);
    send_agent(7, kBadVersion, 1);
    send_agent(8, kNotProtobuf, 2);
    send_agent(7, kNotProtobuf, 3);
    lum_addr_st ctl = addr(0, "upgctl", LUM_LOC_MGR);
    recv_request_msg(nullptr, &ctl, 4, 17, "x", 1, nullptr);

    // The control command is handled in the callback; the frames before it wait for the loop.
    EXPECT_TRUE(cap.contains("unsupport cmd:17, ignore the message"));
    EXPECT_EQ(position(cap, "from agentid"), -1);
    EXPECT_EQ(intake_metrics().queued, 3u);

    ASSERT_TRUE(run_loop_until(drained));
    int a = position(cap, bad_version_line(7)), b = position(cap, not_protobuf_line(8)),
        c = position(cap, not_protobuf_line(7));
    EXPECT_LT(position(cap, "unsupport cmd:17"), a);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST_F(IntakeQueue, ATurnOfTheLoopHandlesABoundedShare)
{
    LogCapture cap(3);
    for (uint32_t i = 0; i < 300; i++) send_agent(1000 + i, kBadVersion, i + 1);
    cl_event_loop_poll();
    // The slice stops at its count (cheap frames never reach its time): the rest waits for later turns.
    const size_t left = intake_metrics().queued;
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, 300u);
    ASSERT_TRUE(run_loop_until(drained));
    int prev = -1;
    for (uint32_t i = 0; i < 300; i++) {
        int at = position(cap, bad_version_line(1000 + i));
        ASSERT_GT(at, prev) << "agent " << 1000 + i;
        prev = at;
    }
}

TEST_F(IntakeQueue, AtItsBoundTheOldestFramesAreHandledAtOnceInOrder)
{
    intake_set_bound_for_test(3, 0);
    LogCapture cap(3);
    const uint64_t before = intake_metrics().made_room;
    for (uint32_t i = 0; i < 5; i++) send_agent(2000 + i, kBadVersion, i + 1);
    // The fourth and fifth frames made room for themselves: the first two were handled at once.
    EXPECT_EQ(intake_metrics().queued, 3u);
    EXPECT_EQ(intake_metrics().made_room - before, 2u);
    EXPECT_TRUE(cap.contains(bad_version_line(2000)));
    EXPECT_TRUE(cap.contains(bad_version_line(2001)));
    EXPECT_FALSE(cap.contains(bad_version_line(2002)));

    // A byte bound works the same way.
    intake_set_bound_for_test(100, 3 * kBadVersion.size());
    send_agent(2005, kBadVersion, 6);
    EXPECT_EQ(intake_metrics().queued, 3u);
    EXPECT_TRUE(cap.contains(bad_version_line(2002)));

    ASSERT_TRUE(run_loop_until(drained));
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_LT(position(cap, bad_version_line(2000 + i)), position(cap, bad_version_line(2001 + i))) << i;
}

TEST_F(IntakeQueue, AStopDropsWhatIsQueuedAndSaysHowMany)
{
    LogCapture cap(3);
    for (uint32_t i = 0; i < 4; i++) send_agent(3000 + i, kBadVersion, i + 1);
    EXPECT_EQ(intake_stop(), 4u);
    EXPECT_TRUE(cap.contains("intake: 4 queued agent frames and session events dropped unanswered at stop"));
    EXPECT_EQ(position(cap, "from agentid"), -1);
    // Stopped, a frame is handled in the callback again, as before the queue started.
    send_agent(3010, kBadVersion);
    EXPECT_TRUE(cap.contains(bad_version_line(3010)));
}

// Over the real bus: an agent's requests to "mgr_um" get their (empty) replies, unless the service's
// connection was lost while they were queued.
TEST(IntakeBus, FramesQueuedWhenTheConnectionWasLostAreHandledButNotAnswered)
{
    timer_init();
    {
        TestBus bus;
        ASSERT_TRUE(bus.start());
        lum_ipc_st* svc = lum_ipc_create("mgr_um", 1);
        ASSERT_NE(svc, nullptr);
        ASSERT_EQ(lum_ipc_on_request(svc, recv_request_msg, nullptr), 0);
        intake_start();
        lum_ipc_st* agent = lum_ipc_create("agentpeer", 1);
        ASSERT_NE(agent, nullptr);
        ASSERT_EQ(lum_ipc_add_addr(agent, "agt_upd", LUM_LOC_AGNT, 4001), 0);
        lum_addr_st from = addr(4001, "agt_upd", LUM_LOC_AGNT);
        lum_addr_st to = addr(0, "mgr_um", LUM_LOC_MGR);

        struct result_t {
            std::vector<int> results;
        } got;
        auto cb = [](int result, uint32_t, const void*, uint32_t, void* ud) {
            static_cast<result_t*>(ud)->results.push_back(result);
        };
        auto send3 = [&] {
            for (int i = 0; i < 3; i++)
                ASSERT_EQ(lum_ipc_make_request_from(agent, &from, &to, 0, kBadVersion.data(),
                                                    static_cast<uint32_t>(kBadVersion.size()), cb, &got, 1),
                          0);
        };

        LogCapture cap(3);
        send3();
        ASSERT_TRUE(run_loop_until([&] { return got.results.size() == 3; }));
        EXPECT_EQ(got.results, (std::vector<int>{0, 0, 0}));

        // Queued, then the connection they came on is lost before their turn.
        got.results.clear();
        cap.clear();
        intake_hold_for_test(true);
        send3();
        ASSERT_TRUE(run_loop_until([] { return intake_metrics().queued == 3; }));
        intake_link_lost();
        intake_hold_for_test(false);
        ASSERT_TRUE(run_loop_until([&] { return got.results.size() == 3; }, 5000));
        EXPECT_EQ(cap.count(bad_version_line(4001)), 3);  // handled all the same
        EXPECT_EQ(got.results, (std::vector<int>{LUM_ERR_TIMEOUT, LUM_ERR_TIMEOUT, LUM_ERR_TIMEOUT}));

        intake_stop();
        lum_ipc_destroy(agent);
        lum_ipc_destroy(svc);
    }
    expect_loop_closes_empty();
}

}  // namespace
