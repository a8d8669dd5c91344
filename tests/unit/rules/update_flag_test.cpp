// The update flag and eligibility: platform gates, the lite edition, automatic update and gray
// release, the first-IOC exception, the hello type, the manager update and the bulk-pass flag.
#include <gtest/gtest.h>

#include "rules_fixture.h"

using rules_test::make_agent;
using rules_test::RuntimeTable;
using rules_test::set;
using rules_test::TempInstall;

namespace {

// Everything behind: every rule fires for a platform that allows it.
agent_info_t behind_agent(uint32_t id, int plat)
{
    // Each version is lower than its counterpart in current_agent, for example 3.6.0 against 3.6.4
    // or IOA 100 against 500. Zone z1 leads to the z1_res entry that the fixture writes, where B2
    // differs from this agent's B1.
    agent_info_t a = make_agent(id, plat, "3.6.0");
    set(a.sys_version, "10.0");
    set(a.sys_machine, "x86_64");
    set(a.virus_version, "20230101");
    set(a.patch_version, "20230101");
    set(a.ioa_version, "100");
    set(a.ioc_version, "1.0");
    set(a.app_version, "10");
    set(a.zone_id, "z1");
    set(a.brand_version, "B1");
    return a;
}

// Nothing behind on a Windows 64-bit agent.
agent_info_t current_agent(uint32_t id)
{
    // Starting from the outdated record keeps OS version, machine and zone the same, so the two
    // helpers differ only in versions (and platform, if the caller chose another). A component
    // added to one helper must be added to the other.
    agent_info_t a = behind_agent(id, PLAT_AGENT_WIN64);
    set(a.agent_version, "3.6.4");
    set(a.virus_version, "20240101");
    set(a.patch_version, "20240201");
    set(a.ioa_version, "500");
    set(a.ioc_version, "2.0");
    set(a.app_version, "30");
    set(a.brand_version, "B2");
    return a;
}

// The catalogue, the scheduler settings and the cached manager type are process-wide, so they are
// set up before each test and cleared after it. Tests can therefore change s_auto_update or
// s_gray_update without restoring them.
class UpdateFlag : public ::testing::Test {
protected:
    TempInstall inst;
    void SetUp() override
    {
        test_fill_catalogue();
        scheduler_reset_for_test();
        rules_reset_mgr_type_for_test();
        // The entry is named after the zone with "_res" added, and the path lies under the
        // temporary system root, so no real brand file is read.
        TempInstall::write(inst.sys("/data/download/product/edr/brand_res.json"),
                           R"({"brands": {"z1_res": {"version": "B2"}}})");
    }
    void TearDown() override
    {
        scheduler_reset_for_test();
        rules_reset_mgr_type_for_test();
        memset(&g_agent_version, 0, sizeof(g_agent_version));
    }
};

// The result is inverted against the function's name: 1 means the platform gets no rules, 0 means
// it does. On Windows the border is 6.1, so 6.0 gives 1 and 6.1 gives 0.
TEST_F(UpdateFlag, RuleSupportByPlatform)
{
    const struct {
        int plat;
        const char* sys;
        int unsupported;
    } cases[] = {
        {PLAT_AGENT_DARWIN, "14.0", 1},
        {7, "", 0},
        {PLAT_AGENT_DOMESTIC, "", 0},
        {PLAT_NONE, "6.1", 0},
        {PLAT_AGENT_WIN32, "5.2", 1},
        {PLAT_AGENT_WIN64, "6.0", 1},
        {PLAT_AGENT_WIN64, "6.1", 0},
        {PLAT_AGENT_WIN64, "", 1},  // no OS version: older than 6.1
        {PLAT_AGENT_LINUX64, "", 0},
        {PLAT_AGENT_LINUX_O5, "", 0},
        {42, "", 0},
    };
    for (const auto& c : cases) {
        agent_info_t a = make_agent(1, c.plat, "3.6.0");
        set(a.sys_version, c.sys);
        EXPECT_EQ(c.unsupported, is_rule_support(&a)) << c.plat << " " << c.sys;
    }
}

TEST_F(UpdateFlag, DiffVersionPlatformGates)
{
    // The agent is behind in everything, so a bit absent from a row is held back by a gate. With
    // 5.2 on 64-bit Windows, IOA, IOC and APP drop out and agent, virus and patch remain. No row
    // has VERSION_BRAND although the brand differs too, because get_diff_version does not report
    // it.
    const struct {
        int plat;
        const char* sys;
        uint32_t flag;
    } cases[] = {
        {PLAT_AGENT_WIN64, "10.0",
         VERSION_AGENT | VERSION_VIRUS | VERSION_PATCH | VERSION_IOA | VERSION_IOC | VERSION_APP},
        {PLAT_AGENT_WIN64, "5.2", VERSION_AGENT | VERSION_VIRUS | VERSION_PATCH},        // no rules, no app rules
        {PLAT_AGENT_DARWIN, "14.0", VERSION_AGENT | VERSION_VIRUS},                      // never IOA, IOC or patch
        {PLAT_NONE, "10.0", VERSION_AGENT | VERSION_VIRUS | VERSION_IOA | VERSION_IOC},  // no patch
        {PLAT_AGENT_LINUX64, "", VERSION_AGENT | VERSION_VIRUS | VERSION_PATCH | VERSION_IOA | VERSION_IOC},
        {7, "", VERSION_AGENT | VERSION_VIRUS | VERSION_PATCH | VERSION_IOA | VERSION_IOC},
        {PLAT_AGENT_DOMESTIC, "", VERSION_AGENT | VERSION_VIRUS | VERSION_PATCH | VERSION_IOA | VERSION_IOC},
        {11, "", VERSION_AGENT | VERSION_VIRUS | VERSION_IOA | VERSION_IOC},  // unknown: no patch
    };
    for (const auto& c : cases) {
        agent_info_t a = behind_agent(1, c.plat);
        set(a.sys_version, c.sys);
        EXPECT_EQ(c.flag, get_diff_version(&a)) << "plat " << c.plat << " sys " << c.sys;
    }
    agent_info_t cur = current_agent(1);
    EXPECT_EQ(VERSION_NONE, get_diff_version(&cur));
}

TEST_F(UpdateFlag, LiteEditionNeverFlagsVirus)
{
    TempInstall::write(inst.sys("/zt/dc/config/version_lite_flag"), "");
    // The reset has to follow the write, or an answer cached without the marker would stay in
    // force.
    rules_reset_mgr_type_for_test();
    for (int plat : {PLAT_AGENT_WIN64, PLAT_AGENT_LINUX64, PLAT_AGENT_DARWIN, PLAT_AGENT_DOMESTIC}) {
        // An empty virus version would be the clearest reason to update, and the lite edition must
        // still leave the bit out. The agent bit checked below shows that the other rules keep
        // working.
        agent_info_t a = behind_agent(1, plat);
        set(a.virus_version, "");
        uint32_t flag = get_diff_version(&a);
        EXPECT_EQ(0u, flag & VERSION_VIRUS) << plat;
        EXPECT_NE(0u, flag & VERSION_AGENT) << plat;
    }
}

TEST_F(UpdateFlag, AllowableUnderSettings)
{
    s_auto_update = 0;
    EXPECT_EQ(0, is_agent_allowable(1, UPD_FLAG_MSG_TYPE_OTHER));
    EXPECT_EQ(0, is_agent_allowable(1, UPD_FLAG_MSG_TYPE_HELLO));

    s_auto_update = 1;
    EXPECT_EQ(1, is_agent_allowable(1, UPD_FLAG_MSG_TYPE_OTHER));  // table not open: counts as found

    s_gray_update = 1;  // gray release with an empty list allows nobody
    EXPECT_EQ(0, is_agent_allowable(1, UPD_FLAG_MSG_TYPE_OTHER));
    // A hello message gets no exemption from the gray list.
    EXPECT_EQ(0, is_agent_allowable(2, UPD_FLAG_MSG_TYPE_HELLO));
    insert_agent_gray_list(2);
    EXPECT_EQ(0, is_agent_allowable(1, UPD_FLAG_MSG_TYPE_OTHER));
    EXPECT_EQ(1, is_agent_allowable(2, UPD_FLAG_MSG_TYPE_OTHER));
}

TEST_F(UpdateFlag, AllowableNeedsRuntimeEntryExceptForHello)
{
    // Once a table is attached, a lookup can really miss: agent 1 is found and agent 2 is not.
    RuntimeTable table({{1, 1}});
    EXPECT_EQ(1, is_agent_allowable(1, UPD_FLAG_MSG_TYPE_OTHER));
    EXPECT_EQ(0, is_agent_allowable(2, UPD_FLAG_MSG_TYPE_OTHER));
    EXPECT_EQ(1, is_agent_allowable(2, UPD_FLAG_MSG_TYPE_HELLO));
}

TEST_F(UpdateFlag, AutoUpdateOffStillGivesTheFirstIocDatabaseOnly)
{
    s_auto_update = 0;
    for (const char* ioc : {"", "0.0"}) {
        // The record is built anew in each round because the check writes to it: an empty IOC
        // version comes back as "0.0".
        agent_info_t a = behind_agent(1, PLAT_AGENT_WIN64);
        set(a.ioc_version, ioc);
        EXPECT_EQ((int)VERSION_IOC, agent_check_update(1, &a, UPD_FLAG_MSG_TYPE_OTHER)) << "\"" << ioc << "\"";
        EXPECT_STREQ("0.0", a.ioc_version);
    }
    // An agent that already has an IOC database gets nothing.
    agent_info_t a = behind_agent(1, PLAT_AGENT_WIN64);
    // Its IOC version 1.0 is behind 2.0, but the exception covers only agents with no database
    // yet.
    EXPECT_EQ(0, agent_check_update(1, &a, UPD_FLAG_MSG_TYPE_OTHER));
    // Nor does a platform without rule support.
    a = behind_agent(1, PLAT_AGENT_DARWIN);
    set(a.ioc_version, "");
    EXPECT_EQ(0, agent_check_update(1, &a, UPD_FLAG_MSG_TYPE_OTHER));
}

TEST_F(UpdateFlag, CheckUpdateWhenAllowedAddsBrand)
{
    agent_info_t a = behind_agent(1, PLAT_AGENT_WIN64);
    // The cast is needed because agent_check_update returns a signed value, which leaves room for
    // the -1 of a running manager update.
    EXPECT_EQ(
        (int)(VERSION_AGENT | VERSION_VIRUS | VERSION_PATCH | VERSION_IOA | VERSION_IOC | VERSION_BRAND | VERSION_APP),
        agent_check_update(1, &a, UPD_FLAG_MSG_TYPE_OTHER));
    agent_info_t cur = current_agent(1);
    EXPECT_EQ(0, agent_check_update(1, &cur, UPD_FLAG_MSG_TYPE_OTHER));
}

TEST_F(UpdateFlag, ManagerUpdateAnswersMinusOneWithoutTouchingTheRecord)
{
    s_mgr_updating = 1;
    agent_info_t a = behind_agent(1, PLAT_AGENT_WIN64);
    set(a.ioa_version, "");
    set(a.ioc_version, "");  // the rules would write placeholders here
    agent_info_t before;
    // A byte copy carries the padding as well, so the memcmp below can compare whole records.
    memcpy(&before, &a, sizeof(a));
    EXPECT_EQ(-1, agent_check_update(1, &a, UPD_FLAG_MSG_TYPE_OTHER));
    EXPECT_EQ(0, memcmp(&before, &a, sizeof(a)));
}

TEST_F(UpdateFlag, HelloTypeKeptOnlyForAnIocOnlyFlag)
{
    RuntimeTable table({});  // the agent is missing from the runtime table
    agent_info_t ioc_only = current_agent(5);
    set(ioc_only.ioc_version, "1.0");
    // Only IOC differs, 1.0 against 2.0, so the message still counts as hello and the missing
    // table entry does not matter.
    EXPECT_EQ((int)VERSION_IOC, agent_check_update(5, &ioc_only, UPD_FLAG_MSG_TYPE_HELLO));
    EXPECT_EQ(0, agent_check_update(5, &ioc_only, UPD_FLAG_MSG_TYPE_OTHER));

    agent_info_t more = ioc_only;
    set(more.agent_version, "3.6.0");  // also the agent program: judged as a non-hello message
    // The flag now holds agent and IOC, so the hello exemption is lost and the missing entry
    // refuses everything, the IOC part included.
    EXPECT_EQ(0, agent_check_update(5, &more, UPD_FLAG_MSG_TYPE_HELLO));
}

TEST_F(UpdateFlag, BulkFlagOfflineAndOldAgentsGetNothing)
{
    // Agents 1 and 3 are online, agent 2 is present but offline, and agent 4, used below, has no
    // entry at all.
    RuntimeTable table({{1, 1}, {2, 0}, {3, 1}});
    agent_info_t online = behind_agent(1, PLAT_AGENT_WIN64);
    EXPECT_EQ(VERSION_AGENT | VERSION_VIRUS | VERSION_PATCH | VERSION_IOA | VERSION_IOC | VERSION_BRAND | VERSION_APP,
              get_update_flag(1, &online, UPD_FLAG_MSG_TYPE_HELLO));

    agent_info_t offline = behind_agent(2, PLAT_AGENT_WIN64);
    EXPECT_EQ(0u, get_update_flag(2, &offline, UPD_FLAG_MSG_TYPE_OTHER));
    agent_info_t absent = behind_agent(4, PLAT_AGENT_WIN64);
    EXPECT_EQ(0u, get_update_flag(4, &absent, UPD_FLAG_MSG_TYPE_OTHER));

    // Agent 3 is online, so its age alone decides: 3.2.4 is below 3.2.5. The empty IOC version
    // shows that even the first-database exception does not help an old agent.
    agent_info_t old = behind_agent(3, PLAT_AGENT_WIN64);
    set(old.agent_version, "3.2.4");
    set(old.ioc_version, "");
    EXPECT_EQ(0u, get_update_flag(3, &old, UPD_FLAG_MSG_TYPE_OTHER));
}

TEST_F(UpdateFlag, BulkFlagGivesBrandAndFirstIocWhateverEligibility)
{
    RuntimeTable table({{1, 1}});
    s_gray_update = 1;  // empty white list: not eligible
    agent_info_t a = behind_agent(1, PLAT_AGENT_WIN64);
    // IOC 1.0 is outdated but not a first database, so the brand alone passes the gray release.
    EXPECT_EQ(VERSION_BRAND, get_update_flag(1, &a, UPD_FLAG_MSG_TYPE_OTHER));
    set(a.ioc_version, "0.0");
    EXPECT_EQ(VERSION_BRAND | VERSION_IOC, get_update_flag(1, &a, UPD_FLAG_MSG_TYPE_OTHER));
    set(a.sys_version, "5.2");  // no rule support: no IOC
    // The IOC version is still "0.0", yet 5.2 is below 6.1 and removes the exception; the brand
    // does not depend on rule support.
    EXPECT_EQ(VERSION_BRAND, get_update_flag(1, &a, UPD_FLAG_MSG_TYPE_OTHER));
}

}  // namespace
