// The agent frame: the 20-byte header built around a message body.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/protocol.h"

// Builds agent frames around bodies of four lengths and checks the header bytes, the two functions
// that read the header back, and the copied body. The length sits in bytes 16 to 19, most
// significant first: 4096 is 0x1000, so byte 18 is 0x10 and byte 19 is 0.
TEST(Frame, HeaderLayoutForEveryLength)
{
    struct Case {
        uint32_t len;
        uint8_t b16, b17, b18, b19;
    } cases[] = {
        {0, 0, 0, 0, 0},
        {10, 0, 0, 0, 0x0a},
        {4096, 0, 0, 0x10, 0},
        {0x01020304, 1, 2, 3, 4},
    };
    for (const Case& c : cases) {
        // The largest case allocates about 16 MB, because only a length above 0xffffff puts a
        // non-zero value in byte 16.
        std::string body(c.len, 'z');
        char* out = nullptr;
        int32_t n = build_module_msg(body.data(), c.len, &out);
        ASSERT_EQ(n, static_cast<int32_t>(c.len + 20)) << c.len;
        const uint8_t* f = reinterpret_cast<const uint8_t*>(out);
        EXPECT_EQ(0, memcmp(f, "3200", 4));
        for (int i : {4, 5, 6, 7, 10, 11, 12, 13, 14, 15}) EXPECT_EQ(f[i], 0) << "byte " << i;
        EXPECT_EQ(f[8], 0x00);
        EXPECT_EQ(f[9], 0x01);
        EXPECT_EQ(f[16], c.b16);
        EXPECT_EQ(f[17], c.b17);
        EXPECT_EQ(f[18], c.b18);
        EXPECT_EQ(f[19], c.b19);
        EXPECT_EQ(module_msg_len(f), c.len);
        EXPECT_EQ(module_proto_type(f), 1);
        EXPECT_EQ(0, memcmp(f + 20, body.data(), c.len));
        // The frame belongs to the caller and is released with free, not delete.
        free(out);
    }
    EXPECT_EQ(build_module_msg("x", 1, nullptr), -1);
}
