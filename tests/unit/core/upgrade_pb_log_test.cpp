// The protobuf library's messages: in the service log, not on stderr, and no more than one line
// per call site every 5000 ms however many agents send invalid UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "cl_event.h"
#include "core/core.h"
#include "log_capture.h"
#include "protocol/protocol.h"

namespace {

// A status message whose error_msg (field 7) holds bytes that are no UTF-8.
std::string invalid_utf8_status(void)
{
    std::string body = "\x08\x02\x10\x07";  // cmd 2 (status), agent_id 7
    body +=
        "\x3a\x03"
        "a\xff\xfe";
    return body;
}

TEST(ProtobufLog, LibraryMessagesAreRateLimitedIntoTheServiceLog)
{
    upgrade_pb_log_init();
    cl_clock_reset_shifts();
    const std::string body = invalid_utf8_status();
    LogCapture cap(3);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 50; i++) {
        std::string reply;
        EXPECT_EQ(response_protobuf_msg(body.data(), static_cast<uint32_t>(body.size()), 7, reply), -1);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("UTF-8"), std::string::npos) << err;
    EXPECT_EQ(cap.count("invalid UTF-8"), 1);
    EXPECT_EQ(cap.count("Failed to parse upgrate info from agent:7."), 50);  // the service's own line stays

    // Once the period is over, the next line says how many were held back.
    cl_clock_shift_loop(5001);
    cap.clear();
    std::string reply;
    (void)response_protobuf_msg(body.data(), static_cast<uint32_t>(body.size()), 7, reply);  // only its log counts
    EXPECT_EQ(cap.count("invalid UTF-8"), 1);
    EXPECT_TRUE(cap.contains("(49 more like it held back)"));
    cl_clock_reset_shifts();
}

}  // namespace
