// The manager's system version in its device document, and the machine id from the
// installation's control script (the one shipped in dist/), whatever the installation is called.
#include <unistd.h>

#include <filesystem>

#include "autolog.h"
#include "log_capture.h"
#include "rules/rules.h"
#include "rules/rules_internal.h"
#include "shell.h"
#include "store_fixture.h"
#include "str_util.h"
#include "test_dir.h"

namespace {

// Three steps up from the directory of this source lead to the top of the tree. The path is
// normalised as text only, so a relative __FILE__ gives a relative path;
// AnInstallationNameCannotChangeTheCommand copies the script after changing directory, which needs
// an absolute one.
const std::string k_dist_script =
    (std::filesystem::path(__FILE__).parent_path() / "../../../dist/bin/cascade/mgr_ctrl.sh").lexically_normal();

// Gives each test an installation called "inst" next to its database. Two things name the current
// installation: `install`, where write() puts files, and g_mgr_dir, which the code under test
// reads. make_install() sets only g_mgr_dir, so a test that makes another installation must assign
// the result to `install` as well.
class DeviceVersionTest : public StoreTest {
protected:
    TestDir tmp{"device_test_"};
    std::string install;

    void SetUp() override
    {
        StoreTest::SetUp();
        install = make_install("inst");
    }
    void TearDown() override
    {
        // g_mgr_dir is a global and outlives the fixture; emptied here, it does not carry this
        // test's directory into the next test.
        g_mgr_dir[0] = '\0';
        StoreTest::TearDown();
    }

    // An installation at <tmp>/<name> with the shipped control script; g_mgr_dir points at it the
    // way the catalogue sets it ("<dir>/bin/../").
    std::string make_install(const std::string& name) const
    {
        std::string dir = tmp / name;
        std::filesystem::create_directories(dir + "/bin/cascade");
        std::filesystem::create_directories(dir + "/config");
        std::filesystem::copy_file(k_dist_script, dir + "/bin/cascade/mgr_ctrl.sh",
                                   std::filesystem::copy_options::overwrite_existing);
        // Resolving "bin/../" passes through bin, so that directory has to exist, even for files
        // that lie in config.
        str_snprintf(g_mgr_dir, sizeof(g_mgr_dir), "%s/bin/../", dir.c_str());
        return dir;
    }
    void write(const std::string& rel, const std::string& text, mode_t mode = 0644) const
    {
        // tmp.write() takes a path below the temporary directory, so that prefix and its slash are
        // cut off `install`: with tmp at "/tmp/d", "/tmp/d/inst" loses 7 characters and leaves
        // "inst". `install` must therefore lie inside tmp.
        tmp.write(install.substr(tmp.path().size() + 1) + "/" + rel, text, mode);
    }
    // Reads the first matching document on the test's own client. The two placeholder texts keep a
    // lost document apart from a version that is absent or not a string.
    std::string device_version(const char* device_id)
    {
        mongoc_collection_t* c = coll("device_registration");
        bson_t* filter = BCON_NEW("device_id", BCON_UTF8(device_id));
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter, nullptr, nullptr);
        const bson_t* doc;
        std::string v = "<no document>";
        bson_iter_t it;
        // The document and its text belong to the cursor; copying into `v` keeps the value past
        // the cursor's destruction below.
        if (mongoc_cursor_next(cur, &doc))
            v = bson_iter_init_find(&it, doc, "system_version") && BSON_ITER_HOLDS_UTF8(&it)
                    ? bson_iter_utf8(&it, nullptr)
                    : "<missing>";
        mongoc_cursor_destroy(cur);
        bson_destroy(filter);
        mongoc_collection_destroy(c);
        return v;
    }
    // The empty filter counts the whole collection. A failed count gives -1, which no expected
    // number matches.
    int64_t devices()
    {
        mongoc_collection_t* c = coll("device_registration");
        bson_t empty = BSON_INITIALIZER;
        int64_t n = mongoc_collection_count_documents(c, &empty, nullptr, nullptr, nullptr, nullptr);
        mongoc_collection_destroy(c);
        return n;
    }
};

TEST_F(DeviceVersionTest, SetsTheVersionOfThisManagersDeviceOnly)
{
    write("config/machine_id", "m-1\n");
    write("config/plat_version.conf", "[local]\nmanager = 3.6.0\n");
    insert_json(R"({"device_id": "m-1", "system_version": "3.5.0"})", "device_registration");
    // The second device starts at the same old version, so an update that did not filter by device
    // id would show.
    insert_json(R"({"device_id": "m-2", "system_version": "3.5.0"})", "device_registration");

    LogCapture cap;
    EXPECT_EQ(0, db_set_system_version());
    EXPECT_EQ(1, cap.count("set system version: 3.6.0"));
    for (const auto& [level, line] : cap.records()) {
        if (line.find("set system version") != std::string::npos) {
            EXPECT_EQ(ET_INFO, level);
        }
    }
    EXPECT_EQ("3.6.0", device_version("m-1"));
    EXPECT_EQ("3.5.0", device_version("m-2"));
}

TEST_F(DeviceVersionTest, NoDeviceDocumentIsSuccessAndWritesNothing)
{
    write("config/machine_id", "m-1\n");
    write("config/plat_version.conf", "[local]\nmanager = 3.6.0\n");
    // The only document belongs to another device: an upsert would raise the count to 2, and an
    // unfiltered update would change its version.
    insert_json(R"({"device_id": "other", "system_version": "3.5.0"})", "device_registration");
    EXPECT_EQ(0, db_set_system_version());
    EXPECT_EQ(1, devices());  // no upsert
    EXPECT_EQ("3.5.0", device_version("other"));
}

TEST_F(DeviceVersionTest, FailuresAreLoggedAndTouchNothing)
{
    struct Case {
        const char* why;
        const char* script;   // replaces the control script; null keeps the shipped one
        const char* version;  // plat_version.conf; null: no file
        const char* message;
        const char* absent;  // a message that must not appear (no later step was tried)
    } cases[] = {
        {"failing script", "#!/bin/sh\nexit 1\n", "[local]\nmanager = 3.6.0\n", "fail to get device id",
         "fail to open file"},
        {"no script", "", "[local]\nmanager = 3.6.0\n", "fail to get device id", "fail to open file"},
        {"no manager key", nullptr, "[local]\nagent = 3.6.1\n", "fail to get mgr version, file:", "set system version"},
        {"no version file", nullptr, nullptr, "fail to open file:", "set system version"},
    };
    insert_json(R"({"device_id": "m-1", "system_version": "3.5.0"})", "device_registration");
    for (const Case& c : cases) {
        write("config/machine_id", "m-1\n");
        // The cases share one installation, so each round sets the script anew. An empty text
        // removes it, any other text replaces it, and null copies the shipped one back, which the
        // third case needs after the second removed it.
        if (c.script && !*c.script) std::filesystem::remove(install + "/bin/cascade/mgr_ctrl.sh");
        else if (c.script) write("bin/cascade/mgr_ctrl.sh", c.script, 0755);
        else
            std::filesystem::copy_file(k_dist_script, install + "/bin/cascade/mgr_ctrl.sh",
                                       std::filesystem::copy_options::overwrite_existing);
        // Without this the last case would still find the version file of the case before it.
        std::filesystem::remove(install + "/config/plat_version.conf");
        if (c.version) write("config/plat_version.conf", c.version);

        LogCapture cap;
        EXPECT_EQ(-1, db_set_system_version()) << c.why;
        EXPECT_TRUE(cap.contains(c.message)) << c.why;
        EXPECT_FALSE(cap.contains(c.absent)) << c.why;
        // Exactly one error line: the step that failed reports, and nothing after it adds another.
        EXPECT_EQ(1, cap.count_level(ET_ERROR)) << c.why;
        EXPECT_EQ("3.5.0", device_version("m-1")) << c.why;
    }
    LogCapture cap;
    EXPECT_EQ(-1, get_device_id(nullptr, 10));
    EXPECT_TRUE(cap.contains("device id is null"));
}

TEST_F(DeviceVersionTest, TheIdIsTakenExactlyAsPrinted)
{
    // The doubled backslash leaves \n for the shell's printf, so the output ends in a newline that
    // get_device_id() must keep.
    write("bin/cascade/mgr_ctrl.sh", "#!/bin/sh\nprintf 'id-1\\n'\n", 0755);
    char id[64];
    // The length leaves out the terminator, hence the size minus one. The call with 2 below shows
    // it: the buffer still holds "id-1\n", and reading back "id" means a terminator was written at
    // index 2.
    ASSERT_EQ(0, get_device_id(id, sizeof(id) - 1));
    EXPECT_STREQ("id-1\n", id);
    // At most `len` bytes.
    ASSERT_EQ(0, get_device_id(id, 2));
    EXPECT_STREQ("id", id);
}

TEST_F(DeviceVersionTest, ShippedScriptFallsBackToTheSystemMachineId)
{
    std::string system_id;
    FILE* f = fopen("/etc/machine-id", "r");
    if (!f) GTEST_SKIP() << "no /etc/machine-id on this machine";
    char line[128] = {0};
    if (fgets(line, sizeof(line), f)) system_id = line;
    fclose(f);
    // When the line is blank the search returns npos, and npos + 1 wraps to 0, so the whole text
    // is erased.
    system_id.erase(system_id.find_last_not_of(" \t\r\n") + 1);

    char id[128];
    // SetUp() writes no config/machine_id, so here the script has only the system's id to print.
    ASSERT_EQ(0, get_device_id(id, sizeof(id) - 1));
    EXPECT_EQ(system_id, id);
    // The blanks around the id are removed by the script, since get_device_id() itself passes
    // output on unchanged.
    write("config/machine_id", "  m-7 \n");
    ASSERT_EQ(0, get_device_id(id, sizeof(id) - 1));
    EXPECT_STREQ("m-7", id);
}

TEST_F(DeviceVersionTest, ShippedScriptFindsItsInstallationFromARelativePath)
{
    // An operator in the parent directory, with a CDPATH that holds another installation of the
    // same name: the script still reads its own.
    write("config/machine_id", "m-own\n");
    TestDir elsewhere{"device_test_cdpath_"};
    elsewhere.write("inst/config/machine_id", "m-other\n");
    // With this directory present, a cd to inst/bin/cascade through CDPATH would succeed and lead
    // to the wrong id.
    elsewhere.mkdir("inst/bin/cascade");
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path());
    char id[64];
    int rc = shell_execute(("CDPATH=" + elsewhere.path() + " sh inst/bin/cascade/mgr_ctrl.sh --get_machineID").c_str(),
                           id, sizeof(id));
    // The working directory belongs to the whole process, so it is restored before the checks.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(0, rc);
    EXPECT_STREQ("m-own", id);
}

TEST_F(DeviceVersionTest, AnInstallationNameCannotChangeTheCommand)
{
    // The commands these names would run unquoted create "pwned" in the working directory.
    const char* names[] = {"with space",    "it's", "$(touch pwned)", "a;touch pwned",
                           "`touch pwned`", "x\"y", "a|touch pwned",  "-n"};
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path());
    int n = 0;
    for (const char* name : names) {
        install = make_install(name);
        // A new id each round, "m-1", "m-2" and so on, so reading an earlier installation's file
        // cannot pass.
        std::string expected = "m-" + std::to_string(++n);
        write("config/machine_id", expected + "\n");
        char id[64];
        EXPECT_EQ(0, get_device_id(id, sizeof(id) - 1)) << name;
        EXPECT_EQ(expected, id) << name;
    }
    bool pwned = std::filesystem::exists(tmp / "pwned");
    std::filesystem::current_path(cwd);
    EXPECT_FALSE(pwned);
}

}  // namespace
