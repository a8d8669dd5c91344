// The manager catalogue read from plat_version.conf, and the lite-edition marker.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "rules_fixture.h"

using rules_test::TempInstall;

namespace {

// Writes a small plat_version.conf into a temporary installation, runs get_mgr_path and checks
// what lands in the global g_agent_version and in the captured log. The fixture's setup spoils
// that global before each test, so an expected value can only come from the test's own reads. The
// last test stands outside the fixture and covers the cached answer of oste_get_mgr_type, which
// looks at its marker file again only after a reset.
class Catalogue : public ::testing::Test {
protected:
    TempInstall inst;
    // The 0xAB filler makes an untouched field differ from an empty string, so the checks for ""
    // prove that the read really wrote the field.
    void SetUp() override { memset(&g_agent_version, 0xAB, sizeof(g_agent_version)); }  // not yet read
    void write_conf(const std::string& text) { TempInstall::write(inst.config("plat_version.conf"), text); }
};

TEST_F(Catalogue, OnlyAgentKeyGivesDefaultsForRuleDatabases)
{
    write_conf("[local]\nagent = 3.6.1\n");
    get_mgr_path();

    const version_info_t& v = g_agent_version;
    EXPECT_STREQ("3.6.1", v.agent_linux64);
    EXPECT_STREQ("0", v.ioa_engine);
    EXPECT_STREQ("0.0", v.ioc_engine);
    EXPECT_STREQ("0", v.app_version);
    // Absent keys must leave empty strings here; just the three rule versions checked above get a
    // textual default.
    for (const char* f :
         {v.agent_linux32, v.agent_linuxo5, v.agent_win32, v.agent_win64, v.agent_darwin, v.agent_dom, v.virus, v.patch,
          v.brand_version, v.mgr_version, v.agent_mips64, v.agent_aarch64, v.agent_sw_64, v.agent_loongarch64})
        EXPECT_STREQ("", f);
    // The directory is compared as text, so the "/bin/../" part has to stay unresolved.
    EXPECT_EQ(inst.root + "/bin/../", std::string(g_mgr_dir));
}

TEST_F(Catalogue, EveryKeyLandsInItsField)
{
    // The key "manager" occurs in four sections, and the section picks the field: "mgr" under
    // [local] goes to mgr_version, 41 under [ioa] to ioa_engine. The values differ so that a
    // swapped pair shows up.
    write_conf(
        "[local]\n"
        "agent_32 = a32\nagent = a64\nagent_os5 = ao5\nagent_win32 = w32\nagent_win = w64\n"
        "agent_darwin = mac\nagent_dom = dom\nagent_mips64 = mips\nagent_aarch64 = arm\n"
        "agent_sw_64 = sw\nagent_loongarch64 = loong\nvirus = vir\npatchs = pat\nmanager = mgr\n"
        "brand = ignored\n"
        "[ioa]\nmanager = 41\n"
        "[ioc_threats_domain]\nmanager = 4.2\n"
        "[behaviorctrl]\nmanager = 43\n");
    LogCapture cap;
    get_mgr_path();

    const version_info_t& v = g_agent_version;
    const std::pair<const char*, const char*> expect[] = {
        {v.agent_linux32, "a32"}, {v.agent_linux64, "a64"}, {v.agent_linuxo5, "ao5"},       {v.agent_win32, "w32"},
        {v.agent_win64, "w64"},   {v.agent_darwin, "mac"},  {v.agent_dom, "dom"},           {v.agent_mips64, "mips"},
        {v.agent_aarch64, "arm"}, {v.agent_sw_64, "sw"},    {v.agent_loongarch64, "loong"}, {v.virus, "vir"},
        {v.patch, "pat"},         {v.mgr_version, "mgr"},   {v.ioa_engine, "41"},           {v.ioc_engine, "4.2"},
        {v.app_version, "43"},    {v.brand_version, ""},
    };
    for (const auto& [field, value] : expect) EXPECT_STREQ(value, field);

    EXPECT_TRUE(cap.contains("get patch version:pat."));
    EXPECT_TRUE(cap.contains("get manager version:mgr."));
    EXPECT_TRUE(cap.contains("get ioa engine version:41."));
    EXPECT_TRUE(cap.contains("get ioc engine version:4.2."));
    EXPECT_TRUE(cap.contains("get behaviorctrl rules version:43."));
    // The summary is matched as one exact string, spacing and tabs included, so a change to the
    // log format must be repeated here.
    EXPECT_TRUE(
        cap.contains("get agent version, linux32:a32 linux64:a64 linuxo5:ao5 win32:w32 win64:w64mac:mac "
                     "dom:dom virus:vir patch:pat ioa_engine:41 ioc_engine:4.2 \t\t\tapp_version:43 manager:mgr"));
}

TEST_F(Catalogue, WrongPatchKeyLongValuesAndDefaultLogs)
{
    // Of the 80 characters 63 are kept, which leaves room for the terminator.
    std::string longv(80, '7');
    write_conf("[local]\npatch = 20240101\nvirus = " + longv + "\n");
    LogCapture cap;
    get_mgr_path();

    EXPECT_STREQ("", g_agent_version.patch);  // the key is "patchs"
    EXPECT_EQ(longv.substr(0, 63), std::string(g_agent_version.virus));
    EXPECT_TRUE(cap.contains("mgr ioa engine version is null, init ioa_engine = 0"));
    EXPECT_TRUE(cap.contains("mgr ioc engine versionis null, init ioc_engine = 0.0"));
    EXPECT_TRUE(cap.contains("mgr app version is null, default app_version = 0"));
}

TEST_F(Catalogue, MissingFileKeepsThePreviousCatalogue)
{
    write_conf("[local]\nagent_win = 3.6.4\n[ioa]\nmanager = 7\n");
    get_mgr_path();
    ASSERT_STREQ("3.6.4", g_agent_version.agent_win64);

    // The first read succeeded, so the values checked below can only survive if a failed open
    // returns before any field is reset.
    std::filesystem::remove(inst.config("plat_version.conf"));
    LogCapture cap;
    get_mgr_path();
    EXPECT_STREQ("3.6.4", g_agent_version.agent_win64);
    EXPECT_STREQ("7", g_agent_version.ioa_engine);
    EXPECT_TRUE(cap.contains("fail to open file:" + inst.root + "/bin/..//config/plat_version.conf"));
    EXPECT_EQ(1, cap.count_level(2));
}

TEST(MgrType, LiteMarkerIsLookedAtOncePerProcess)
{
    TempInstall inst;
    const std::string marker = inst.sys("/zt/dc/config/version_lite_flag");

    // Another test in the same process may already have cached an answer, so it is dropped first.
    rules_reset_mgr_type_for_test();
    EXPECT_EQ(0, oste_get_mgr_type());
    // An empty file is enough: the marker counts by its presence, not its content.
    TempInstall::write(marker, "");
    EXPECT_EQ(0, oste_get_mgr_type());  // cached: the marker appeared too late

    rules_reset_mgr_type_for_test();
    EXPECT_EQ(1, oste_get_mgr_type());
    // The cache holds in the other direction too: a 1 stays after the marker is gone.
    std::filesystem::remove(marker);
    EXPECT_EQ(1, oste_get_mgr_type());
    // Without this reset the cached 1 would reach later tests and suppress their virus flag.
    rules_reset_mgr_type_for_test();
}

}  // namespace
