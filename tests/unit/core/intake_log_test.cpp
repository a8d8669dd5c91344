// Bytes an agent or a peer sent reach log lines only with their non-printable bytes as \xNN: a
// NUL cannot cut a line, a line feed cannot start a forged one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/core.h"
#include "log_capture.h"
#include "ostupdatemgr.pb.h"
#include "protocol/protocol.h"

namespace {

// Clearing the whole struct first zeroes the fields not set here. A name that fills the field is
// stored without a terminator, so a reader of it has to stop at the field's size.
lum_addr_st agent_addr(uint32_t hostid, const char* name)
{
    lum_addr_st a;
    memset(&a, 0, sizeof(a));
    a.hostid = hostid;
    strncpy(a.name, name, sizeof(a.name));
    a.loc = LUM_LOC_AGNT;
    return a;
}

// Bytes from 0x80 up pass, so the \xff of the first case below is checked only by its expected
// text. The loop variable must be unsigned: as a signed char, 0xff would be -1 and count as a
// control byte.
bool no_raw_controls(const LogCapture& cap)
{
    for (const std::string& line : cap.lines())
        for (unsigned char c : line)
            if (c < 0x20 || c == 0x7f) return false;
    return true;
}

TEST(IntakeLog, WrongFrameTagIsLoggedEscaped)
{
    struct Case {
        std::string frame;
        const char* logged;
    };
    // The explicit length 4 keeps the tag's bytes after its NUL.
    const Case cases[] = {
        {std::string("3\n\0\xff", 4) + std::string(16, '\0'),
         "recv invalid version massage hreader:[3 \\x0a \\x00 \\xff] from agentid:7"},
        {"3201" + std::string(16, '\0'), "recv invalid version massage hreader:[3 2 0 1] from agentid:7"},
        {"32", "recv invalid version massage hreader:[3 2  ] from agentid:7"},  // only what came
    };
    lum_addr_st from = agent_addr(7, "agt_upd");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // A fresh capture for each case, so a line logged for an earlier one cannot satisfy this
        // check.
        LogCapture cap(3);
        // The intake queue is not started here, so the frame is handled inside this call and its
        // line can be checked at once.
        recv_request_msg(nullptr, &from, 1, 0, c.frame.data(), static_cast<uint32_t>(c.frame.size()), nullptr);
        EXPECT_TRUE(cap.contains(c.logged)) << (cap.lines().empty() ? "" : cap.lines().back());
        EXPECT_TRUE(no_raw_controls(cap));
    }
}

TEST(IntakeLog, SenderNameStatusTextAndControlTextAreEscaped)
{
    LogCapture cap(4);
    // A bus name of nine bytes with a line feed in it.
    lum_addr_st from = agent_addr(7, "ag\nt\x01upd1");
    std::string frame = "3201" + std::string(16, '\0');
    recv_request_msg(nullptr, &from, 1, 0, frame.data(), static_cast<uint32_t>(frame.size()), nullptr);
    EXPECT_TRUE(cap.contains("recv senderName:ag\\x0at\\x01upd1, cmd:0, hostid:7.")) << cap.lines().front();

    pb_ostupmgr::OstUpgradeMsg status;
    status.set_cmd(pb_ostupmgr::UPGRADE_CMD_STATUS);
    status.set_agent_id(7);
    // The 53 bytes are 48 up to "forged", the NUL and "tail"; without the length the string would
    // end at the NUL.
    status.set_error_msg(std::string("disk full\n2026-05-01 12:00:00.000 [error] forged\0tail", 53));
    std::string body;
    status.SerializeToString(&body);
    std::string reply;
    EXPECT_GT(response_protobuf_msg(body.data(), static_cast<uint32_t>(body.size()), 7, reply), 0);
    EXPECT_TRUE(cap.contains("error_msg:disk full\\x0a2026-05-01 12:00:00.000 [error] forged\\x00tail"));

    char out[128] = {0};
    // The logged size counts the 3 bytes received, not the 9 characters of their escaped form.
    EXPECT_EQ(resp_lua_update_state("7\r\n", 3, out, 127), 0);
    EXPECT_TRUE(cap.contains("msg = 7\\x0d\\x0a, msg size = 3"));
    EXPECT_TRUE(no_raw_controls(cap));
}

}  // namespace
