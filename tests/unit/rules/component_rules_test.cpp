// The seven component rules: platforms, empty manager and agent fields, placeholders written into
// the record, the marker file of the patch rule and the brand look-up by zone.
#include <gtest/gtest.h>

#include "agent_docs.h"
#include "log_capture.h"
#include "rules_fixture.h"

using rules_test::make_agent;
using rules_test::set;
using rules_test::TempInstall;

namespace {

// Calls the rule functions one at a time on hand-made agent records, comparing them with a manager
// catalogue held in the global g_agent_version. A test usually overwrites one catalogue field and
// one agent field, calls the rule, and checks the result and sometimes the record, because the IOA
// and IOC rules write into it. The rules do not share one way of comparing: some test text
// inequality, some byte order and some numeric order. The catalogue is filled before a test and
// zeroed afterwards, so changes do not leak into the next one.
class ComponentRules : public ::testing::Test {
protected:
    TempInstall inst;
    void SetUp() override { test_fill_catalogue(); }
    void TearDown() override { memset(&g_agent_version, 0, sizeof(g_agent_version)); }
};

TEST_F(ComponentRules, AgentProgramByPlatform)
{
    // Outside the domestic platform, a different text is enough: 3.6.9 against 3.6.4 gives 1
    // although the agent is newer. Domestic agents are matched by machine name and differ only
    // when numerically older, so x86_64 with 3.6.10 against 3.6.6 gives 0, and a machine name
    // without a match gives 0 as well. Platforms 7, 9 and -1 give 1 here, yet notify_agent_update
    // sends them nothing.
    struct Case {
        int plat;
        const char* machine;
        const char* version;
        int diff;
    } cases[] = {
        {PLAT_NONE, "", "3.6.3", 0},  // unset platform uses the Windows 32-bit build
        {PLAT_AGENT_WIN32, "", "3.6.3", 0},
        {PLAT_AGENT_WIN32, "", "3.6.2", 1},
        {PLAT_AGENT_WIN64, "", "3.6.4", 0},
        {PLAT_AGENT_WIN64, "", "3.6.9", 1},            // newer still differs: text inequality
        {PLAT_AGENT_WIN64, "", "3.6.4 (build 7)", 0},  // the token ends at white space
        {PLAT_AGENT_LINUX32, "", "3.6.0", 0},
        {PLAT_AGENT_LINUX64, "", "3.6.1", 0},
        {PLAT_AGENT_LINUX64, "", "3.6.0", 1},
        {PLAT_AGENT_LINUX_O5, "", "3.6.2", 0},
        {PLAT_AGENT_DARWIN, "", "3.6.5", 0},
        {PLAT_AGENT_DARWIN, "", "3.6.4", 1},
        {7, "", "3.6.4", 1},  // retired platform
        {9, "", "3.6.4", 1},  // unknown platform
        {-1, "", "3.6.4", 1},
        {PLAT_AGENT_DOMESTIC, "x86_64", "3.6.5", 1},
        {PLAT_AGENT_DOMESTIC, "x86_64", "3.6.6", 0},
        {PLAT_AGENT_DOMESTIC, "x86_64", "3.6.10", 0},  // newer domestic agents are left alone
        {PLAT_AGENT_DOMESTIC, "mips64", "3.6.6", 1},
        {PLAT_AGENT_DOMESTIC, "mips64el", "3.6.7", 0},
        {PLAT_AGENT_DOMESTIC, "aarch64", "3.6.7", 1},
        {PLAT_AGENT_DOMESTIC, "AARCH64", "3.6.0", 0},  // exact, case-sensitive machine names
        {PLAT_AGENT_DOMESTIC, "sw_64", "3.6.8", 1},
        {PLAT_AGENT_DOMESTIC, "loongarch64", "3.6.9", 1},  // 3.6.9 < 3.6.10 numerically
        {PLAT_AGENT_DOMESTIC, "i386", "3.5.0", 1},
        {PLAT_AGENT_DOMESTIC, "i686", "3.6.0", 0},
        {PLAT_AGENT_DOMESTIC, "riscv64", "1.0", 0},
    };
    for (const auto& c : cases) {
        agent_info_t a = make_agent(7, c.plat, c.version);
        set(a.sys_machine, c.machine);
        EXPECT_EQ(c.diff, is_agent_version_diff(&a)) << "plat " << c.plat << " " << c.machine << " " << c.version;
    }
}

TEST_F(ComponentRules, AgentProgramEmptyManagerFieldsAndLongTokens)
{
    set(g_agent_version.agent_win32, "");
    agent_info_t a = make_agent(7, PLAT_AGENT_WIN32, "3.6.3");
    // An empty manager version still counts as different on this path, unlike the domestic case at
    // the end of this test.
    EXPECT_EQ(1, is_agent_version_diff(&a));  // no empty-field test on the text path

    // A token is at most 15 characters: the rest of a longer version is not compared.
    set(g_agent_version.agent_win64, "3.6.4.123456789");
    // The first 15 characters are "3.6.4.123456789", exactly the manager's text, so the three
    // further digits make no difference.
    a = make_agent(7, PLAT_AGENT_WIN64, "3.6.4.123456789999");
    EXPECT_EQ(0, is_agent_version_diff(&a));

    set(g_agent_version.agent_aarch64, "");
    a = make_agent(7, PLAT_AGENT_DOMESTIC, "1.0");
    set(a.sys_machine, "aarch64");
    LogCapture cap;
    EXPECT_EQ(0, is_agent_version_diff(&a));  // nothing offered for this machine
    EXPECT_TRUE(cap.contains("mgr_agt_aarch64:  version info is empty, no need to upgrade."));
}

TEST_F(ComponentRules, DomesticProcedureLogsCatalogueAndUnknownMachine)
{
    // The " x" after the version is dropped before logging: the first expected line shows 3.6.5
    // alone.
    agent_info_t a = make_agent(7, PLAT_AGENT_DOMESTIC, "3.6.5 x");
    set(a.sys_machine, "x86_64");
    LogCapture cap;
    EXPECT_EQ(1, is_agent_version_diff(&a));
    // The order is part of the check: the agent's version and machine, the whole catalogue, the
    // matched machine name, and last the two versions compared.
    const std::vector<std::string> expect = {
        "agent_version:3.6.5, agt_machine:x86_64.",
        "===============print begin=============",
        "agent_linux32:3.6.0",
        "agent_linux64:3.6.1",
        "agent_dom:3.6.6",
        "agent_mips64:3.6.7",
        "agent_aarch64:3.6.8",
        "agent_sw_64:3.6.9",
        "agent_loongarch64:3.6.10",
        "agent_win32:3.6.3",
        "agent_win64:3.6.4",
        "virus:20240101",
        "patch:20240201",
        "ioa_engine:500",
        "ioc_engine:2.0",
        "===============end=============",
        "agt_machine:x86_64 eq x86_64.",
        "agent version: 3.6.5, mgr_agt_dom64 version: 3.6.6",
    };
    std::vector<std::string> got;
    // Lines from the version comparison itself are left out, so their wording can change without
    // breaking this list.
    for (const auto& line : cap.lines())
        if (line.find("VersionCompare") == std::string::npos) got.push_back(line);
    // Without this check, resize would pad a short log with empty strings, and the failure would
    // be harder to read.
    ASSERT_GE(got.size(), expect.size());
    got.resize(expect.size());
    EXPECT_EQ(expect, got);

    set(a.sys_machine, "AARCH64");
    LogCapture cap2;
    EXPECT_EQ(0, is_agent_version_diff(&a));
    EXPECT_TRUE(cap2.contains("[func:is_dom_agt_version_diff] unknown sys_machine AARCH64"));
}

TEST_F(ComponentRules, VirusByteOrder)
{
    // clang-format off
    const struct {
        // The rule holds when the agent's text sorts before the manager's. "9" sorts after "10"
        // because '9' is greater than '1', so it counts as newer. The empty rows follow the same
        // order: nothing sorts before an empty manager version, and an empty agent version sorts
        // before any other text.
        const char* agent;
        const char* mgr;
        bool diff;
    } cases[] = {
        {"20231231", "20240101", true},
        {"20240101", "20240101", false},
        {"20240102", "20240101", false},
        {"9", "10", false},  // byte order, not numbers
        {"", "20240101", true},
        {"20240101", "", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        set(g_agent_version.virus, c.mgr);
        agent_info_t a = make_agent(7, PLAT_AGENT_WIN64, "3.6.4");
        set(a.virus_version, c.agent);
        EXPECT_EQ(c.diff, is_virus_version_diff(&a)) << c.agent << " vs " << c.mgr;
    }
}

TEST_F(ComponentRules, PatchByteOrderAndMarkerFile)
{
    const std::string marker = inst.config("rule_fixgch.flg");
    // Without the marker only an older agent differs. With it any inequality does, so 20240301
    // against the catalogue's 20240201 changes from 0 to 1.
    const struct {
        const char* agent;
        bool marker;
        int diff;
    } cases[] = {
        {"20240101", false, 1}, {"20240201", false, 0}, {"20240301", false, 0},
        {"20240101", true, 1},  {"20240201", true, 0},  {"20240301", true, 1},  // forced back
    };
    // The file outlasts a row, so each row writes or removes it explicitly.
    for (const auto& c : cases) {
        if (c.marker) TempInstall::write(marker, "");
        else std::filesystem::remove(marker);
        agent_info_t a = make_agent(7, PLAT_AGENT_WIN64, "3.6.4");
        set(a.patch_version, c.agent);
        // Passed by reference and expected back unchanged: with a manager version present, the
        // rule leaves the state alone. PatchRule below covers the case where it is written.
        int state = -1;
        EXPECT_EQ(c.diff, is_patch_version_diff(&a, state)) << c.agent << " marker " << c.marker;
        EXPECT_EQ(-1, state);
    }
}

TEST_F(ComponentRules, IoaNumericWithPlaceholder)
{
    // The agent's empty field becomes "0" only when the manager offers a database; with "0" or ""
    // on the manager's side the rule returns before touching the record. The last row uses the
    // largest unsigned 64-bit number and its neighbour, which a signed or floating-point
    // conversion could not tell apart.
    const struct {
        const char* mgr;
        const char* agent;
        bool diff;
        const char* left;  // the agent's field afterwards
    } cases[] = {
        {"0", "", false, ""},  // the manager has no IOA database: the record is untouched
        {"", "3", false, "3"},
        {"5", "", true, "0"},
        {"5", "4", true, "4"},
        {"5", "5", false, "5"},
        {"10", "9", true, "9"},                                                          // numeric, not byte order
        {"18446744073709551615", "18446744073709551614", true, "18446744073709551614"},  // 64-bit
    };
    for (const auto& c : cases) {
        set(g_agent_version.ioa_engine, c.mgr);
        agent_info_t a = make_agent(7, PLAT_AGENT_WIN64, "3.6.4");
        set(a.ioa_version, c.agent);
        EXPECT_EQ(c.diff, is_ioa_version_diff(&a)) << c.agent << " vs " << c.mgr;
        EXPECT_STREQ(c.left, a.ioa_version);
    }
}

TEST_F(ComponentRules, IocVersionCmpWithPlaceholder)
{
    // clang-format off
    const struct {
        // "0.0" plays the part that "0" has in the IOA rule: on the manager's side it means no
        // database, and on the agent's side it replaces an empty field. Components compare as
        // numbers, so 1.10 is newer than 1.9, and 2.0 is not newer than 2.0.0.
        const char* mgr;
        const char* agent;
        bool diff;
        const char* left;
    } cases[] = {
        {"0.0", "", false, ""},
        {"", "1.0", false, "1.0"},
        {"1.0", "", true, "0.0"},
        {"1.0", "0.0", true, "0.0"},
        {"1.10", "1.9", true, "1.9"},  // numeric components
        {"1.9", "1.10", false, "1.10"},
        {"2.0", "2.0.0", false, "2.0.0"},
    };
    // clang-format on
    for (const auto& c : cases) {
        set(g_agent_version.ioc_engine, c.mgr);
        agent_info_t a = make_agent(7, PLAT_AGENT_WIN64, "3.6.4");
        set(a.ioc_version, c.agent);
        EXPECT_EQ(c.diff, is_ioc_version_diff(&a)) << c.agent << " vs " << c.mgr;
        EXPECT_STREQ(c.left, a.ioc_version);
    }
}

TEST_F(ComponentRules, AppRulesWindowsFrom61Only)
{
    // Three conditions come before the comparison: a Windows platform, system version 6.1 or
    // later, and a manager version that is not empty. 10.0 passes the second because the parts are
    // numbers; as text it would sort before 6.1. PLAT_NONE is excluded here, although the program
    // rule treats it as 32-bit Windows. The row with 99 and 100 shows that the app versions are
    // numbers too.
    const struct {
        int plat;
        const char* sys;
        const char* mgr;
        const char* agent;
        bool diff;
    } cases[] = {
        {PLAT_AGENT_WIN64, "6.0", "30", "", false},
        {PLAT_AGENT_WIN64, "6.1", "30", "", true},  // empty agent field: upgrade
        {PLAT_AGENT_WIN32, "10.0", "30", "29", true},
        {PLAT_AGENT_WIN32, "10.0", "30", "30", false},
        {PLAT_AGENT_WIN32, "10.0", "100", "99", true},
        {PLAT_AGENT_WIN32, "10.0", "", "1", false},  // empty manager field
        {PLAT_NONE, "10.0", "30", "", false},
        {PLAT_AGENT_LINUX64, "10.0", "30", "", false},
        {PLAT_AGENT_DARWIN, "10.0", "30", "", false},
    };
    for (const auto& c : cases) {
        set(g_agent_version.app_version, c.mgr);
        agent_info_t a = make_agent(7, c.plat, "3.6.4");
        set(a.sys_version, c.sys);
        set(a.app_version, c.agent);
        EXPECT_EQ(c.diff, is_app_version_diff(&a)) << c.plat << " " << c.sys << " " << c.agent << " vs " << c.mgr;
    }
    // A null record is accepted and simply means no difference.
    EXPECT_FALSE(is_app_version_diff(nullptr));
}

TEST_F(ComponentRules, BrandByZoneCaseInsensitive)
{
    TempInstall::write(inst.sys("/data/download/product/edr/brand_res.json"),
                       R"({"brands": {"ou-17_res": {"version": "B2.0.1"}, "blank_res": {"version": ""}}})");
    // Brands need a Windows platform and an agent of at least 3.5.35. After that, any difference
    // beyond letter case counts, so B2.0.2 against B2.0.1 is true although it is newer. The zone
    // "blank" has an entry with an empty version, which means there is nothing to send.
    const struct {
        int plat;
        const char* version;
        const char* zone;
        const char* brand;
        bool diff;
    } cases[] = {
        {PLAT_AGENT_WIN64, "3.5.34", "OU-17", "B1", false},      // too old for brands
        {PLAT_AGENT_WIN64, "3.5.35", "OU-17", "b2.0.1", false},  // letter case only
        {PLAT_AGENT_WIN64, "3.5.35", "OU-17", "B2.0.0", true},
        {PLAT_AGENT_WIN32, "3.6.0", "OU-17", "B2.0.2", true},  // newer differs too
        {PLAT_AGENT_WIN64, "3.5.35", "OU-17", "", true},
        {PLAT_AGENT_WIN64, "3.5.35", "blank", "B1", false},  // the zone has no brand version
        {PLAT_AGENT_LINUX64, "3.6.0", "OU-17", "", false},
        {PLAT_NONE, "3.6.0", "OU-17", "", false},
    };
    for (const auto& c : cases) {
        agent_info_t a = make_agent(7, c.plat, c.version);
        set(a.zone_id, c.zone);
        set(a.brand_version, c.brand);
        EXPECT_EQ(c.diff, is_brand_version_diff(&a)) << c.plat << " " << c.version << " " << c.zone << " " << c.brand;
    }
    EXPECT_FALSE(is_brand_version_diff(nullptr));
}

// The patch rule's one database effect: a manager without a patch database clears the agent's
// stored patch state through the batch writer.
TEST(PatchRule, ManagerWithoutPatchClearsTheStoredState)
{
    rules_test::TempInstall inst;
    // This test does not use the ComponentRules fixture, so it fills the catalogue itself and
    // zeroes it at the end.
    test_fill_catalogue();
    TestStore store;
    ASSERT_TRUE(store.ok);
    store.insert_agent(401, UPGRADE_STATE_WAITING);
    store.insert_agent(402, UPGRADE_STATE_WAITING);

    // Has to follow test_fill_catalogue, which sets a patch version.
    g_agent_version.patch[0] = '\0';
    rules_test::TempInstall::write(inst.config("rule_fixgch.flg"), "");  // no effect without a manager version
    agent_info_t a = rules_test::make_agent(401, PLAT_AGENT_WIN64, "3.6.4");
    strcpy(a.patch_version, "20240101");
    a.patch_upd_state = UPGRADE_STATE_WAITING;
    LogCapture cap;
    // -1 is a third result beside 0 and 1: there was nothing to compare. The state is passed by
    // reference, so the record's own field is the one cleared.
    EXPECT_EQ(-1, is_patch_version_diff(&a, a.patch_upd_state));
    EXPECT_EQ(UPGRADE_STATE_NULL, a.patch_upd_state);
    EXPECT_TRUE(cap.contains("patch version for local mgr is:."));

    // The update flag never asks for the patch database then.
    agent_info_t b = rules_test::make_agent(402, PLAT_AGENT_WIN64, "3.6.4");
    // Computing the flag also runs the patch rule, which is how agent 402 gets its stored state
    // cleared without a direct call.
    EXPECT_EQ(0u, get_diff_version(&b) & VERSION_PATCH);

    // The changes wait in the batch writer, so reading the store before this flush could still
    // show the old states.
    db_set_upgrade_state_flush();
    // Only the third of the seven states, the one for the patch, drops to 0; the others keep the
    // waiting state they were inserted with.
    EXPECT_EQ((std::vector<int>{3, 3, 0, 3, 3, 3, 3}), store.states(401));
    EXPECT_EQ((std::vector<int>{3, 3, 0, 3, 3, 3, 3}), store.states(402));
    memset(&g_agent_version, 0, sizeof(g_agent_version));
}

}  // namespace
