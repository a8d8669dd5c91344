// File-backed stand-ins: ini reader, paths, configuration client, business store, catalogue,
// shell, log file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "autolog.h"
#include "business.h"
#include "cfgc.h"
#include "dirutils.h"
#include "ini_file.h"
#include "log_capture.h"
#include "oste_i18n.h"
#include "shell.h"

namespace fs = std::filesystem;

namespace {

class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/platform_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        dirutils_set_exe_dir(nullptr);
        dirutils_set_sysroot(nullptr);
        unsetenv("LUM_CFGC_ROOT");
        unsetenv("LUM_BUSINESS_FILE");
        oste_i18n_uninit();
    }
    std::string write(const std::string& rel, const std::string& text, mode_t mode = 0644)
    {
        std::string p = dir_ + "/" + rel;
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
        return p;
    }
    std::string dir_;
};

using IniFile = TempDir;

TEST_F(IniFile, SectionsWithSlashesCommentsAndDuplicates)
{
    std::string p = write("a.ini",
                          "top = 1\n"
                          "[/gray/white_agent/]\n"
                          "0 = 1001\n"
                          "  1 = 1002\n"  // indented: a key, not a continuation of "0"
                          "; comment\n"
                          "# comment\n"
                          "[common]\n"
                          "magic = 7\n"
                          "magic = 8\n"
                          "url = mongodb://u:p@h:27017/db?a=1;b=2\n"
                          "[empty]\n"
                          "long = " + std::string(600, 'x') + "\n");
    ini_file* ini = ini_file_load(p.c_str());
    ASSERT_NE(ini, nullptr);
    EXPECT_STREQ(ini_file_get(ini, "", "top"), "1");
    EXPECT_STREQ(ini_file_get(ini, "/gray/white_agent/", "0"), "1001");
    EXPECT_STREQ(ini_file_get(ini, "/gray/white_agent/", "1"), "1002");
    EXPECT_STREQ(ini_file_get(ini, "common", "magic"), "8");
    EXPECT_STREQ(ini_file_get(ini, "common", "url"), "mongodb://u:p@h:27017/db?a=1;b=2");
    EXPECT_EQ(ini_file_get(ini, "empty", "long"), std::string(600, 'x'));
    EXPECT_EQ(ini_file_get(ini, "common", "missing"), nullptr);
    EXPECT_EQ(ini_file_get(ini, "nosuch", "magic"), nullptr);
    ini_file_free(ini);

    EXPECT_EQ(ini_file_load((dir_ + "/none.ini").c_str()), nullptr);
    EXPECT_EQ(ini_file_load(write("bad.ini", "[s]\nno equals sign here\n").c_str()), nullptr);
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

using Business = TempDir;

TEST_F(Business, RefusesFilesOthersCanReadOrWrite)
{
    const char* secret = "mongodb://admin:s3cret@127.0.0.1:27017/?authSource=admin";
    std::string p = write("business.ini", std::string("[mongo]\ndefault_mongodb_url = ") + secret + "\n", 0600);
    setenv("LUM_BUSINESS_FILE", p.c_str(), 1);
    LogCapture cap;
    char buf[129] = {0};
    EXPECT_EQ(get_business_value("mongo", "default_mongodb_url", 0, 1, buf, 128), 0);
    EXPECT_STREQ(buf, secret);
    EXPECT_EQ(get_business_value("mongo", "nokey", 0, 1, buf, 128), -3);

    struct {
        mode_t mode;
        int want;
    } modes[] = {{0644, -2}, {0640, -2}, {0602, -2}, {0400, 0}};
    for (auto& m : modes) {
        chmod(p.c_str(), m.mode);
        memset(buf, 0, sizeof(buf));
        EXPECT_EQ(get_business_value("mongo", "default_mongodb_url", 0, 1, buf, 128), m.want) << std::oct << m.mode;
        if (m.want < 0) {
            EXPECT_STREQ(buf, "");
        }
    }
    chmod(p.c_str(), 0600);

    std::string link = dir_ + "/link.ini";
    ASSERT_EQ(symlink(p.c_str(), link.c_str()), 0);
    setenv("LUM_BUSINESS_FILE", link.c_str(), 1);
    EXPECT_EQ(get_business_value("mongo", "default_mongodb_url", 0, 1, buf, 128), -2);
    setenv("LUM_BUSINESS_FILE", dir_.c_str(), 1);  // a directory
    EXPECT_EQ(get_business_value("mongo", "default_mongodb_url", 0, 1, buf, 128), -2);
    setenv("LUM_BUSINESS_FILE", (dir_ + "/none.ini").c_str(), 1);
    EXPECT_EQ(get_business_value("mongo", "default_mongodb_url", 0, 1, buf, 128), -1);

    EXPECT_FALSE(cap.contains("s3cret"));
}

using Catalogue = TempDir;

TEST_F(Catalogue, LoadsLanguageFromConfiguration)
{
    std::string conf = write("config/i18n.ini", "[i18n]\nlanguage = zh_CN\n");
    write("lang/upgrade/upgrade_zh_CN.json", "{\"UPD_TIMEOUT\": \"\xe5\x8d\x87\xe7\xba\xa7\xe8\xb6\x85\xe6\x97\xb6\", \"N\": 5}");
    write("lang/upgrade/upgrade_en_US.json", "{\"UPD_TIMEOUT\": \"Upgrade timed out\"}");
    std::string prefix = dir_ + "/lang/upgrade/upgrade";

    EXPECT_EQ(oste_i18n_get_str("UPD_TIMEOUT"), nullptr);  // not initialised: no crash
    EXPECT_EQ(oste_i18n_load(prefix.c_str()), I18N_RET_STATE);
    ASSERT_EQ(oste_i18n_init(conf.c_str(), OSTE_I18N_DEV_MANAGER, 0), I18N_RET_OK);
    ASSERT_EQ(oste_i18n_load(prefix.c_str()), I18N_RET_OK);
    oste_i18n_str* e = oste_i18n_get_str("UPD_TIMEOUT");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(oste_i18n_get_utf8(e), "\xe5\x8d\x87\xe7\xba\xa7\xe8\xb6\x85\xe6\x97\xb6");
    oste_i18n_str_free(e);
    EXPECT_EQ(oste_i18n_get_str("N"), nullptr);  // not a text
    EXPECT_EQ(oste_i18n_get_str("NOPE"), nullptr);
    EXPECT_EQ(oste_i18n_get_utf8(nullptr), nullptr);
    oste_i18n_str_free(nullptr);

    EXPECT_EQ(oste_i18n_load((dir_ + "/lang/upgrade/missing").c_str()), I18N_RET_LOAD);
    e = oste_i18n_get_str("UPD_TIMEOUT");  // a failed load keeps the loaded catalogue
    EXPECT_NE(e, nullptr);
    oste_i18n_str_free(e);

    oste_i18n_uninit();
    EXPECT_EQ(oste_i18n_get_str("UPD_TIMEOUT"), nullptr);
}

TEST_F(Catalogue, BadConfigurationFailsInit)
{
    EXPECT_LT(oste_i18n_init((dir_ + "/missing.ini").c_str(), OSTE_I18N_DEV_MANAGER, 0), 0);
    EXPECT_LT(oste_i18n_init(write("nokey.ini", "[i18n]\nlang = en_US\n").c_str(), OSTE_I18N_DEV_MANAGER, 0), 0);
    EXPECT_LT(oste_i18n_init(write("empty.ini", "[i18n]\nlanguage =\n").c_str(), OSTE_I18N_DEV_MANAGER, 0), 0);
    EXPECT_EQ(oste_i18n_load((dir_ + "/x").c_str()), I18N_RET_STATE);
    std::string conf = write("i18n.ini", "[i18n]\nlanguage = en_US\n");
    ASSERT_EQ(oste_i18n_init(conf.c_str(), OSTE_I18N_DEV_MANAGER, 0), I18N_RET_OK);
    write("arr_en_US.json", "[1, 2]");  // a catalogue must be an object
    EXPECT_EQ(oste_i18n_load((dir_ + "/arr").c_str()), I18N_RET_LOAD);
}

using Shell = TempDir;

TEST_F(Shell, ExecuteCapturesOutputAndStatus)
{
    char buf[64];
    EXPECT_EQ(shell_execute("printf 'id-123'", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "id-123");
    EXPECT_EQ(shell_execute("printf abc; exit 3", buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "abc");
    char small[5];
    // Long output is cut on a character boundary and the command is not killed by SIGPIPE.
    EXPECT_EQ(shell_execute("printf 'ab\\344\\270\\255'; head -c 200000 /dev/zero", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "ab");
}

TEST_F(Shell, TimeoutKillsTheWholeGroup)
{
    EXPECT_EQ(shell_execute_timeout("true", 5), 0);
    EXPECT_EQ(shell_execute_timeout("exit 4", 5), 4);
    std::string marker = dir_ + "/late";
    std::string cmd = "(sleep 2; touch " + marker + ") & sleep 30";
    time_t start = time(nullptr);
    EXPECT_EQ(shell_execute_timeout(cmd.c_str(), 1), -1);
    EXPECT_LE(time(nullptr) - start, 5);
    sleep(3);
    EXPECT_FALSE(fs::exists(marker));  // the background child died with the group
}

TEST_F(Shell, DockerDetectionUnderSysroot)
{
    dirutils_set_sysroot(dir_.c_str());
    EXPECT_FALSE(is_docker_env());
    write("proc/1/cgroup", "0::/system.slice/containerd.service\n");
    EXPECT_TRUE(is_docker_env());
    fs::remove(dir_ + "/proc/1/cgroup");
    write(".dockerenv", "");
    EXPECT_TRUE(is_docker_env());
}

using Autolog = TempDir;

TEST_F(Autolog, RecordsReachFileAndHookAboveLevelAreSkipped)
{
    LogCapture cap(3);
    std::string dir = dir_ + "/var/log/upgrade";
    ASSERT_EQ(autolog_init(dir.c_str(), 5), 0);
    LOG_OUT(ET_INFO, "hello %d", 42);
    LOG_OUT(ET_DEBUG, "hidden %d", 1);
    LOG_OUT(ET_ERROR, "text with {} braces and %s", "100%");
    autolog_uninit();
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"hello 42", "text with {} braces and 100%"}));
    EXPECT_EQ(cap.count_level(ET_ERROR), 1);

    std::ifstream in(dir + "/" + autolog_file_name());
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("[info] files_test.cpp:"), std::string::npos) << all;
    EXPECT_NE(all.find(" hello 42\n"), std::string::npos) << all;
    EXPECT_NE(all.find("[error]"), std::string::npos) << all;
    EXPECT_EQ(all.find("hidden"), std::string::npos);
    LOG_OUT(ET_INFO, "after uninit goes only to the hook");
    EXPECT_TRUE(cap.contains("after uninit"));
}

}  // namespace
