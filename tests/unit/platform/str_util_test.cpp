// Bounded string helpers: cuts on UTF-8 boundaries, split and find.
#include <gtest/gtest.h>

#include <cstring>

#include "str_util.h"

namespace {

struct CopyCase {
    const char* src;
    size_t size;
    const char* want;
};

TEST(StrStrlcpy, CutsOnCharacterBoundary)
{
    // "é" is 2 bytes, "中" 3, "😀" 4; "\xff" is an invalid byte (one character of its own).
    const CopyCase cases[] = {
        {"abc", 10, "abc"},
        {"abc", 3, "ab"},
        {"abc", 1, ""},
        {"h\xc3\xa9llo", 2, "h"},  // room for 1 byte: the 2-byte é does not fit
        {"h\xc3\xa9llo", 3, "h"},  // 2 bytes of room, é needs bytes 1-2 plus h
        {"h\xc3\xa9llo", 4, "h\xc3\xa9"},
        {"\xe4\xb8\xad\xe6\x96\x87", 3, ""},  // 中文: 2 bytes of room, no whole character
        {"\xe4\xb8\xad\xe6\x96\x87", 6, "\xe4\xb8\xad"},
        {"\xe4\xb8\xad\xe6\x96\x87", 7, "\xe4\xb8\xad\xe6\x96\x87"},
        {"a\xf0\x9f\x98\x80", 5, "a"},
        {"a\xf0\x9f\x98\x80", 6, "a\xf0\x9f\x98\x80"},
        {"a\xff\xfe"
         "b",
         3, "a\xff"},  // invalid bytes are single characters
        {"a\xe4\xb8"
         "b",
         3, "a\xe4"},  // truncated sequence: its bytes count singly
        {"\x80\x80\x80", 3, "\x80\x80"},
    };
    for (const auto& c : cases) {
        char buf[32];
        memset(buf, 'X', sizeof(buf));
        size_t n = str_strlcpy(buf, c.src, c.size);
        EXPECT_STREQ(buf, c.want) << "src=" << c.src << " size=" << c.size;
        EXPECT_EQ(n, strlen(c.want));
    }
    char buf[4] = "zz";
    EXPECT_EQ(str_strlcpy(buf, nullptr, sizeof(buf)), 0u);
    EXPECT_STREQ(buf, "");
}

TEST(StrSnprintf, ReturnsWrittenAndCutsOnBoundary)
{
    char buf[8];
    EXPECT_EQ(str_snprintf(buf, sizeof(buf), "%d-%s", 42, "ab"), 5);
    EXPECT_STREQ(buf, "42-ab");
    // 6 ASCII bytes then a 3-byte character: only 7 bytes fit, so the character is dropped.
    EXPECT_EQ(str_snprintf(buf, sizeof(buf), "abcdef%s", "\xe4\xb8\xad"), 6);
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(str_snprintf(buf, sizeof(buf), "%s", "0123456789"), 7);
    EXPECT_STREQ(buf, "0123456");
}

TEST(StrSplit, KeepsEmptyPieces)
{
    struct {
        const char* text;
        const char* sep;
        std::vector<std::string> want;
    } cases[] = {
        {"1.2.3", ".", {"1", "2", "3"}},
        {"a,,b,", ",", {"a", "", "b", ""}},
        {"one", ",", {"one"}},
        {"x::y::z", "::", {"x", "y", "z"}},
    };
    for (auto& c : cases) {
        std::vector<std::string> out;
        EXPECT_TRUE(str_split(c.text, c.sep, out));
        EXPECT_EQ(out, c.want) << c.text;
    }
    std::vector<std::string> out;
    EXPECT_FALSE(str_split("", ",", out));
    EXPECT_FALSE(str_split("a", "", out));
    EXPECT_FALSE(str_split(nullptr, ",", out));
    EXPECT_TRUE(out.empty());
}

TEST(StrFind, FromStartIndex)
{
    const char* t = "abcabc";
    EXPECT_EQ(str_find(t, 6, "bc", 2, 0), 1);
    EXPECT_EQ(str_find(t, 6, "bc", 2, 2), 4);
    EXPECT_EQ(str_find(t, 6, "bc", 2, 5), -1);
    EXPECT_EQ(str_find(t, 3, "ca", 2, 0), -1);  // only the first `len` bytes are searched
    EXPECT_EQ(str_find(t, 6, "x", 1, 0), -1);
    EXPECT_EQ(str_find(t, 6, "a", 1, 7), -1);
}

TEST(StrUtf8Prefix, NeverEndsInsideCharacter)
{
    const char* s = "\xc3\xa9\xc3\xa9";  // éé
    EXPECT_EQ(str_utf8_prefix(s, 4, 4), 4u);
    EXPECT_EQ(str_utf8_prefix(s, 4, 3), 2u);
    EXPECT_EQ(str_utf8_prefix(s, 4, 1), 0u);
}

}  // namespace
