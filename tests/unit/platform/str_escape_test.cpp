// Wire bytes made fit for one log line: nothing that cuts, breaks or disguises a line survives.
#include <gtest/gtest.h>

#include <string>

#include "str_util.h"

namespace {

TEST(StrEscape, NonPrintablesBecomeHex)
{
    struct Case {
        std::string in;
        const char* want;
    };
    const Case cases[] = {
        {"3200", "3200"},
        {std::string("32\0"
                     "1",
                     4),
         "32\\x001"},  // a NUL no longer cuts the line
        {"ok\n2026-05-01 [error] forged", "ok\\x0a2026-05-01 [error] forged"},
        {"\r\t\x1b[31m\x7f", "\\x0d\\x09\\x1b[31m\\x7f"},
        {"a\\x41", "a\\x5cx41"},  // a literal "\x41" stays tellable
        {"\xe5\x8d\x87\xe7\xba\xa7 caf\xc3\xa9", "\xe5\x8d\x87\xe7\xba\xa7 caf\xc3\xa9"},  // text stays text
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xe4\xb8", "\\xe4\\xb8"},           // cut sequence
        {"\xc0\xaf", "\\xc0\\xaf"},           // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // surrogate
        {"\xc2\x85", "\\xc2\\x85"},           // C1 next line
        {"a\xe2\x80\xa8"
         "b",
         "a\\xe2\\x80\\xa8b"},  // line separator
        {"\xe2\x80\xae"
         "gnp.exe",
         "\\xe2\\x80\\xaegnp.exe"},  // right-to-left override
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(str_escape(c.in.data(), c.in.size()), c.want);
    }
    EXPECT_EQ(str_escape(nullptr, 4), "");
}

}  // namespace
