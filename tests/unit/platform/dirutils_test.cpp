// Paths: "@" as the executable's directory, the system root, where platform files live, and
// overrides set before main.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "dirutils.h"
#include "platform_fixture.h"
#include "rdb.h"
#include "test_dir.h"

namespace fs = std::filesystem;
using platform_test::TempDir;

namespace {

// Overrides set by a static constructor of this file, which may run before the path units' own
// statics are initialised: they must still be in force once main runs.
struct EarlyOverrides {
    TestDir dir{"dirutils_early_"};
    std::string root = dir.path();
    EarlyOverrides()
    {
        dirutils_set_exe_dir((root + "/bin").c_str());
        dirutils_set_sysroot((root + "/sys").c_str());
        rdb_set_path((root + "/rdb").c_str());
    }
};
EarlyOverrides s_early;

// What the overrides gave before the first test ran (another test may reset them later).
struct EarlySnapshot : ::testing::Environment {
    static std::string at_path, sys_path;
    static bool rdb_found;
    void SetUp() override
    {
        char buf[4096];
        at_path = dirutils_path_transform("@/../config", buf, sizeof(buf)) == 0 ? buf : "";
        sys_path = dirutils_sysroot_path("/etc/x", buf, sizeof(buf)) ? buf : "";
        // The runtime table written where the early override points; rdb_attach must find it.
        rdb_t* w = nullptr;
        fs::create_directories(s_early.root + "/rdb");
        if (rdb_writer_open(&w, (s_early.root + "/rdb").c_str()) == 0) {
            agent_db_t rec;
            memset(&rec, 0, sizeof(rec));
            rec.agentid = 77;
            rec.state = 1;
            rdb_put_agent(&w, &rec);
            rdb_detach(&w);
        }
        rdb_t* r = nullptr;
        agent_db_t got;
        rdb_found = rdb_attach(&r) == 0 && rdb_get_agent(&r, 77, &got) == 0 && got.state == 1;
        rdb_detach(&r);
        dirutils_set_exe_dir(nullptr);
        dirutils_set_sysroot(nullptr);
        rdb_set_path(nullptr);
    }
};
std::string EarlySnapshot::at_path, EarlySnapshot::sys_path;
bool EarlySnapshot::rdb_found = false;
::testing::Environment* const s_snapshot = ::testing::AddGlobalTestEnvironment(new EarlySnapshot);

}  // namespace

TEST(PathOverrides, SetBeforeMainStayInForce)
{
    ASSERT_FALSE(s_early.root.empty());
    EXPECT_EQ(EarlySnapshot::at_path, s_early.root + "/bin/../config");
    EXPECT_EQ(EarlySnapshot::sys_path, s_early.root + "/sys/etc/x");
    EXPECT_TRUE(EarlySnapshot::rdb_found);
}

// Override, else environment, else the default under the system root; never a cut path.
TEST(PlatformPath, OverrideThenEnvironmentThenDefault)
{
    const char* const var = "DIRUTILS_TEST_PATH";
    struct Case {
        const char* name;
        const char* override_path;
        const char* env;  // null: unset
        const char* expect;
    } cases[] = {
        {"override wins", "/o/sock", "/e/sock", "/o/sock"},
        {"empty override: environment", "", "/e/sock", "/e/sock"},
        {"no override: environment", nullptr, "/e/sock", "/e/sock"},
        {"empty environment: default under root", nullptr, "", "/srv/root/run/lum/x.sock"},
        {"nothing set: default under root", nullptr, nullptr, "/srv/root/run/lum/x.sock"},
    };
    dirutils_set_sysroot("/srv/root");
    char buf[64];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.env) setenv(var, c.env, 1);
        else unsetenv(var);
        const char* got = dirutils_platform_path(c.override_path, var, "/run/lum/x.sock", buf, sizeof(buf));
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.expect);
    }
    char small[8];
    setenv(var, "/a/long/path", 1);
    EXPECT_EQ(dirutils_platform_path(nullptr, var, "/x", small, sizeof(small)), nullptr);
    EXPECT_EQ(dirutils_platform_path("/a/long/path", var, "/x", small, sizeof(small)), nullptr);
    unsetenv(var);
    dirutils_set_sysroot(nullptr);
}

using Paths = TempDir;

TEST_F(Paths, AtIsExecutableDirectory)
{
    char buf[256];
    ASSERT_EQ(dirutils_path_transform("@/../config/i18n.ini", buf, sizeof(buf)), 0);
    char exe[256];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    EXPECT_EQ(std::string(buf), fs::path(exe).parent_path().string() + "/../config/i18n.ini");

    dirutils_set_exe_dir("/opt/edr/bin");
    ASSERT_EQ(dirutils_path_transform("@/../lang/upgrade/upgrade", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/opt/edr/bin/../lang/upgrade/upgrade");
    ASSERT_EQ(dirutils_path_transform("/etc/x", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/etc/x");
    char small[10];
    EXPECT_EQ(dirutils_path_transform("@/../config", small, sizeof(small)), -1);  // never a cut path
}

TEST_F(Paths, SysrootPrefixesAbsolutePaths)
{
    char buf[256];
    unsetenv("UPGRADED_SYSROOT");
    EXPECT_STREQ(dirutils_sysroot_path("/tmp/upgraded_dump", buf, sizeof(buf)), "/tmp/upgraded_dump");
    setenv("UPGRADED_SYSROOT", "/srv/root1/", 1);  // read on each call
    EXPECT_STREQ(dirutils_sysroot_path("/tmp/upgraded_dump", buf, sizeof(buf)), "/srv/root1/tmp/upgraded_dump");
    EXPECT_STREQ(dirutils_sysroot_path("relative/x", buf, sizeof(buf)), "relative/x");
    dirutils_set_sysroot("/srv/other");
    EXPECT_STREQ(dirutils_sysroot_path("/zt/dc/config/version_lite_flag", buf, sizeof(buf)),
                 "/srv/other/zt/dc/config/version_lite_flag");
    char small[12];
    EXPECT_EQ(dirutils_sysroot_path("/tmp/upgraded_dump", small, sizeof(small)), nullptr);
    unsetenv("UPGRADED_SYSROOT");
}
