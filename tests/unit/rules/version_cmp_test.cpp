// The three comparison primitives: each has its own semantics, and the rules depend on them.
#include <gtest/gtest.h>

#include "rules_fixture.h"

namespace {

struct OlderCase {
    const char* v1;
    const char* v2;
    bool older;
};

TEST(VersionCmp, StrictOlderThanOnIntegerComponents)
{
    // clang-format off
    const OlderCase cases[] = {
        {"1.2", "1.2.0", false},     // a missing component counts as 0
        {"1.2.0", "1.2", false},
        {"", "0.0", false},          // empty equals 0
        {"", "0.1", true},
        {"", "", false},
        {"5.10", "5.9", false},      // numeric, not text order
        {"5.9", "5.10", true},
        {"1.02", "1.2", false},      // leading zeros do not matter
        {"1.2", "1.02", false},
        {"3.5.9", "3.5.35", true},
        {"3.5.35", "3.5.35", false},
        {"3.5.36", "3.5.35", false},
        {"10.0", "9.9", false},
        {"9.9", "10.0", true},
        {"5.2", "6.1", true},        // the Windows threshold
        {"6.1", "6.1", false},
        {"6.1.7601", "6.1", false},
        {"1..2", "1.0.3", true},     // an empty component is 0
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(c.older, version_cmp(c.v1, c.v2)) << "version_cmp(\"" << c.v1 << "\", \"" << c.v2 << "\")";
}

struct ThreeWayCase {
    const char* agt;
    const char* mgr;
    int result;
};

TEST(VersionCompare, IntegerComponentsThenFloatingPointTail)
{
    // clang-format off
    const ThreeWayCase cases[] = {
        {"1.2.3", "1.2.4", -1},
        {"1.2.10", "1.2.9", 1},
        {"1.2", "1.2.3", -1},      // tail 2 against 2.3
        {"1.2", "1.2.0", 0},
        {"6.1", "6", 1},
        {"1.9.5", "1.10", -1},     // tail 9.5 against 10
        {"", "1.0", -1},
        {"1.3", "1.2.9", 1},
        {"", "", 0},
        {"1.2.3", "1.2.3", 0},
        {"1.2.3abc", "1.2.3", 0},  // text after the final number is ignored
        {"2.0.0", "10.0.0", -1},
        {"3.6.6", "3.6.6", 0},
        {"3.6.7", "3.6.6", 1},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(c.result, VersionCompare(c.agt, c.mgr)) << "VersionCompare(\"" << c.agt << "\", \"" << c.mgr << "\")";
}

TEST(IsAgentVersionOld, OlderThan325)
{
    // clang-format off
    const struct {
        const char* version;
        int old;
    } cases[] = {
        {"0", 0},  // "0" is never old
        {"", 1},   // unparsable counts as 0.0.0
        {"abc", 1},
        {"3.2.4", 1},
        {"3.2.5", 0},
        {"3.10.0", 0},
        {"2.99.99", 1},
        {"3.1.99", 1},
        {"4", 0},
        {"3.2.5.1234 build", 0},  // anything after the third number is ignored
    };
    // clang-format on
    for (const auto& c : cases) {
        agent_info_t a = rules_test::make_agent(1, PLAT_AGENT_WIN64, c.version);
        EXPECT_EQ(c.old, is_agent_version_old(&a)) << "\"" << c.version << "\"";
    }
}

}  // namespace
