// The configuration client: objects are sections, attributes are keys, and the root.
#include "cfgc.h"
#include "platform_fixture.h"

using platform_test::TempDir;
namespace fs = std::filesystem;

namespace {

using Cfgc = TempDir;

TEST_F(Cfgc, ObjectsAndAttributes)
{
    write("cfgc/mgr_upgrade/local/agent_upgrade.conf",
          "[/common]\nmagic = 3\nconn_limit = -5\n[/gray]\n[/gray/white_agent/]\n0 = 11\n1 = 12\n");
    setenv("LUM_CFGC_ROOT", (dir_ + "/cfgc").c_str(), 1);
    cfgc_t* c = cfgc_open("mgr_upgrade", "local", "agent_upgrade.conf");
    ASSERT_NE(c, nullptr);
    xmsg_t* common = cfgc_get_object(c, 79, "/common", nullptr, 0);
    ASSERT_NE(common, nullptr);
    EXPECT_STREQ(xmsg_get(common, "magic", 5, nullptr, nullptr), "3");
    EXPECT_STREQ(xmsg_get(common, "conn_limit", 10, nullptr, nullptr), "-5");
    EXPECT_STREQ(xmsg_get(common, "magicXYZ", 5, nullptr, nullptr), "3");  // only `len` bytes count
    EXPECT_EQ(xmsg_get(common, "auto_update", 11, nullptr, nullptr), nullptr);
    xmsg_t* gray = cfgc_get_object(c, 79, "/gray", nullptr, 0);
    EXPECT_NE(gray, nullptr);  // present without attributes
    EXPECT_EQ(cfgc_get_object(c, 79, "/nosuch", nullptr, 0), nullptr);
    xmsg_t* white = cfgc_get_object(c, 79, "/gray/white_agent/", nullptr, 0);
    ASSERT_NE(white, nullptr);
    cfgc_close(c);  // objects outlive the handle
    EXPECT_STREQ(xmsg_get(white, "1", 1, nullptr, nullptr), "12");
    xmsg_release(white);
    xmsg_release(gray);
    xmsg_release(common);

    EXPECT_EQ(cfgc_open("mgr_upgrade", "local", "missing.conf"), nullptr);
    // Without LUM_CFGC_ROOT the root is /etc/lum/cfgc under the system root.
    unsetenv("LUM_CFGC_ROOT");
    write("sys/etc/lum/cfgc/m/s/f.conf", "[/common]\nmagic = 9\n");
    dirutils_set_sysroot((dir_ + "/sys").c_str());
    c = cfgc_open("m", "s", "f.conf");
    ASSERT_NE(c, nullptr);
    cfgc_close(c);
}

}  // namespace
