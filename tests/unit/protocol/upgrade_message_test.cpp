// Hello and status handling: the replies, called directly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "ostupdatemgr.pb.h"
#include "protocol/protocol.h"

using pb_ostupmgr::OstUpgradeMsg;

// Feeds encoded agent messages straight to response_protobuf_msg, without a bus, and checks the
// return value, the reply string and the log. The return value is the reply's length, 0 for an
// empty reply and -1 for a body that cannot be decoded.
static std::string encode(const OstUpgradeMsg& m)
{
    std::string s;
    m.SerializeToString(&s);
    return s;
}

TEST(Hello, ReplyCopiesCmdOsAgentAndAddsManagerId)
{
    OstUpgradeMsg hello;
    hello.set_cmd(pb_ostupmgr::UPGRADE_CMD_HELLO);
    hello.set_agent_id(7);
    hello.set_os(pb_ostupmgr::OS_LINUX_x64);
    hello.mutable_version()->set_component("3.6.0");
    hello.set_error_msg("ignored");
    std::string body = encode(hello);

    LogCapture cap;
    std::string reply;
    int n = response_protobuf_msg(body.data(), static_cast<uint32_t>(body.size()), 7, reply);
    ASSERT_GT(n, 0);
    ASSERT_EQ(static_cast<size_t>(n), reply.size());
    OstUpgradeMsg r;
    ASSERT_TRUE(r.ParseFromString(reply));
    EXPECT_EQ(r.cmd(), pb_ostupmgr::UPGRADE_CMD_HELLO);
    EXPECT_EQ(r.agent_id(), 7u);
    EXPECT_EQ(r.os(), pb_ostupmgr::OS_LINUX_x64);
    // The version and error text were set in the hello, so their absence shows that the reply is
    // built from chosen fields and is not an echo.
    EXPECT_FALSE(r.has_version());
    EXPECT_TRUE(r.error_msg().empty());
    EXPECT_TRUE(cap.contains("agentid 7 hello."));
    EXPECT_TRUE(cap.contains("recv agent:7 protobuf cmd:0."));
}

TEST(Hello, AllDefaultsGiveAnEmptyReply)
{
    // cmd 0, agent 0, os 0 and (before any broker told us) manager id 0 encode to nothing.
    std::string reply = "stale";
    // Zero is a valid length here, not a failure, and the old content of the reply string has to
    // be gone afterwards.
    EXPECT_EQ(response_protobuf_msg("", 0, 0, reply), 0);
    EXPECT_TRUE(reply.empty());
}

TEST(Hello, UpdateCommandFromAnAgentIsAnsweredEmpty)
{
    OstUpgradeMsg m;
    m.set_cmd(pb_ostupmgr::UPGRADE_CMD_UPDATE);
    m.set_agent_id(3);
    std::string body = encode(m);
    LogCapture cap;
    std::string reply;
    EXPECT_EQ(response_protobuf_msg(body.data(), static_cast<uint32_t>(body.size()), 3, reply), 0);
    EXPECT_TRUE(cap.contains("unsupport proto type 1 from agentid 3."));
}

TEST(Hello, UndecodableBodyIsDumpedAndLeftUnanswered)
{
    // A byte of 0x80 says that another byte of the number follows, so the first field tag never
    // ends and protobuf rejects the body.
    std::string junk(2000, '\x80');
    LogCapture cap;
    std::string reply;
    EXPECT_EQ(response_protobuf_msg(junk.data(), static_cast<uint32_t>(junk.size()), 9, reply), -1);
    EXPECT_TRUE(cap.contains("Failed to parse upgrate info from agent:9."));
    std::string dump;
    for (const std::string& l : cap.lines())
        if (l.rfind("msg len:2000 msg:", 0) == 0) dump = l;
    ASSERT_FALSE(dump.empty());
    // Each byte is written sign-extended, and the dump stops at its 1024-byte buffer.
    EXPECT_EQ(dump.substr(0, 28), "msg len:2000 msg:0xffffff80 ");
    // One dumped byte such as "0xffffff80 " takes 11 characters, so 2000 of them would need 22000;
    // 93 of them fill the 1023 characters that fit before the terminator.
    EXPECT_LE(dump.size(), strlen("msg len:2000 msg:") + 1023);
    EXPECT_GT(dump.size(), strlen("msg len:2000 msg:") + 1000);
    // A null body with a non-zero length is refused with the same -1 as undecodable bytes.
    EXPECT_EQ(response_protobuf_msg(nullptr, 3, 9, reply), -1);
}
