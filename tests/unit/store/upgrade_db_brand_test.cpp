// Brand versions by zone: the resource file (cache, lock, malformed entries) and the walk up the
// zone tree in "server_zone".
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "autolog.h"
#include "dirutils.h"
#include "log_capture.h"
#include "store_fixture.h"
#include "test_dir.h"

class BrandTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_FALSE(root_.empty());
        tmp_.mkdir("data/download/product/edr");
        dirutils_set_sysroot(root_.c_str());
        file_ = root_ + "/data/download/product/edr/brand_res.json";
    }
    void TearDown() override
    {
        dirutils_set_sysroot(nullptr);
        StoreTest::TearDown();
    }
    void write_brands(const std::string& json, time_t mtime = 0)
    {
        std::ofstream(file_, std::ios::trunc) << json;
        if (mtime) {
            struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
            utimes(file_.c_str(), tv);
        }
    }
    void zone(const char* id, const char* path)
    {
        std::string doc = std::string(R"({"zone_id":")") + id + "\"";
        if (path) doc += std::string(R"(,"path":")") + path + "\"";
        insert_json(doc + "}", "server_zone");
    }
    TestDir tmp_{"store-brand-"};
    std::string root_ = tmp_.path(), file_;
};

TEST_F(BrandTest, ZoneWalkTable)
{
    struct Case {
        const char* name;
        const char* brands;   // members of "brands"
        const char* zone_id;  // the agent's zone
        int type;
        const char* want_zone;
        const char* want_version;
    };
    // Zone Z9 has no entry; its path in server_zone is root,a,b.
    const Case cases[] = {
        {"own zone, version", R"("ou-17_res":{"version":"2.0.1"})", "OU-17", 1, "OU-17", "2.0.1"},
        {"own zone, zone id", R"("ou-17_res":{"version":"2.0.1"})", "OU-17", 0, "OU-17", ""},
        {"nearest ancestor b", R"("b_res":{"version":"3.b"},"a_res":{"version":"3.a"})", "Z9", 1, "", "3.b"},
        {"ancestor a, zone id", R"("a_res":{"version":"3.a"},"root_res":{"version":"3.r"})", "Z9", 0, "a", ""},
        {"root", R"("root_res":{"version":"3.r"},"default_res":{"version":"3.d"})", "Z9", 1, "", "3.r"},
        {"default, zone id", R"("default_res":{"version":"3.d"})", "Z9", 0, "default", ""},
        {"nothing anywhere", R"("other_res":{"version":"9"})", "Z9", 1, "", ""},
        {"no zone document", R"("default_res":{"version":"3.d"})", "NOZONE", 1, "", ""},
    };
    zone("Z9", "root,a,b");
    time_t t = time(nullptr) - 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_brands(std::string(R"({"brands":{)") + c.brands + "}}", t++);  // a new mtime each time
        brand_info_t b;
        memset(&b, 0, sizeof(b));
        EXPECT_EQ(do_get_zone_id_or_version(c.type, c.zone_id, &b), 0);
        EXPECT_STREQ(b.zone_id, c.want_zone);
        EXPECT_STREQ(b.brand_version, c.want_version);
    }
}

TEST_F(BrandTest, MissingFileIsCreatedEmptyAndEveryLookUpFails)
{
    zone("Z9", "root,a,b");
    ASSERT_NE(access(file_.c_str(), F_OK), 0);
    LogCapture cap;
    brand_info_t b;
    memset(&b, 0, sizeof(b));
    EXPECT_EQ(do_get_zone_id_or_version(1, "Z9", &b), 0);  // the walk ran and found nothing
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Z9, then b, a, root, default: one line, the other four held back.
    EXPECT_EQ(cap.count("fail to json_load_file"), 1);
    EXPECT_STREQ(b.brand_version, "");
}

// Without the resource file every look-up fails: a fleet's look-ups write one warning per 5 s,
// the mandated text at its level, and the next one says how many were held back.
TEST_F(BrandTest, LookUpsOfAFleetWithoutTheFileDoNotFloodTheLog)
{
    zone("Z9", "root,a,b");
    cl_clock_shift_loop(1000);
    LogCapture cap;
    uint64_t total = autolog_suppressed_total();
    for (int i = 0; i < 375; i++) {
        brand_info_t b;
        memset(&b, 0, sizeof(b));
        EXPECT_EQ(do_get_zone_id_or_version(1, i % 2 ? "Z9" : "OU-1", &b), 0);
    }
    EXPECT_EQ(cap.count_level(ET_WARN), 1);
    ASSERT_EQ(cap.count("fail to json_load_file " + file_ + ": "), 1);
    // Five file look-ups for an agent of Z9 (its zone and the walk b, a, root, default), one for
    // an agent whose zone has no document.
    const uint64_t held = 187 * 5 + 188 - 1;
    EXPECT_EQ(autolog_suppressed_total() - total, held);

    cl_clock_shift_loop(5000);
    brand_info_t b;
    memset(&b, 0, sizeof(b));
    (void)do_get_zone_id_or_version(1, "Z9", &b);  // the file is broken: only the log lines count
    EXPECT_EQ(cap.count("fail to json_load_file"), 2);
    EXPECT_TRUE(cap.contains("(" + std::to_string(held) + " more like it held back)"));
    cl_clock_reset_shifts();
}

TEST_F(BrandTest, CachedWhileSizeAndTimeStayAndParsedAgainAfterAChange)
{
    time_t t = time(nullptr) - 100;
    write_brands(R"({"brands":{"z_res":{"version":"1.0"}}})", t);
    brand_info_t b;
    LogCapture cap;
    for (int i = 0; i < 3; i++) {
        memset(&b, 0, sizeof(b));
        EXPECT_EQ(do_get_brand_tgz_version(1, "Z", &b), 0);
        EXPECT_STREQ(b.brand_version, "1.0");
    }
    EXPECT_EQ(cap.count("cache branch config["), 1);

    // Same size, new modification time: parsed again.
    write_brands(R"({"brands":{"z_res":{"version":"2.0"}}})", t + 10);
    memset(&b, 0, sizeof(b));
    EXPECT_EQ(do_get_brand_tgz_version(1, "Z", &b), 0);
    EXPECT_STREQ(b.brand_version, "2.0");
    // New size, same time: parsed again.
    write_brands(R"({"brands":{"z_res":{"version":"3.0.0"}}})", t + 10);
    memset(&b, 0, sizeof(b));
    EXPECT_EQ(do_get_brand_tgz_version(1, "Z", &b), 0);
    EXPECT_STREQ(b.brand_version, "3.0.0");
    EXPECT_EQ(cap.count("cache branch config["), 3);
}

TEST_F(BrandTest, FileStepFailures)
{
    brand_info_t b;
    memset(&b, 0, sizeof(b));

    write_brands(R"({"brands":{"z_res":{"version":2}}})");
    {
        LogCapture cap;
        EXPECT_EQ(do_get_brand_tgz_version(1, "Z", &b), 1);
        EXPECT_TRUE(cap.contains("failed to get brand version"));
    }
    write_brands(R"({"brands":[1,2]})", time(nullptr) - 50);
    {
        LogCapture cap;
        EXPECT_EQ(do_get_brand_tgz_version(1, "Z", &b), 1);
        EXPECT_TRUE(cap.contains("brands object is param invalid!"));
    }
    EXPECT_EQ(do_get_brand_tgz_version(1, nullptr, &b), 1);
    EXPECT_STREQ(b.brand_version, "");

    // Held by the writing component: the reader gives up at once.
    write_brands(R"({"brands":{"z_res":{"version":"1.0"}}})", time(nullptr) - 20);
    int fd = open(file_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    {
        LogCapture cap;
        EXPECT_EQ(do_get_brand_tgz_version(1, "Z", &b), 1);
        EXPECT_TRUE(cap.contains("flock "));
    }
    flock(fd, LOCK_UN);
    close(fd);
    EXPECT_EQ(do_get_brand_tgz_version(1, "Z", &b), 0);
    EXPECT_STREQ(b.brand_version, "1.0");
}

TEST_F(BrandTest, PathThatCannotBeSplitFailsAndWarnsOncePerFiveSeconds)
{
    write_brands(R"({"brands":{"default_res":{"version":"3.d"}}})");
    zone("NOPATH", nullptr);  // no "path": nothing to split
    LogCapture cap;
    brand_info_t b;
    memset(&b, 0, sizeof(b));
    cl_clock_shift_loop(10000);  // clear of the initial stamp
    EXPECT_EQ(do_get_zone_id_or_version(1, "NOPATH", &b), -1);
    EXPECT_EQ(db_get_brand_version(1, "NOPATH", &b), -1);
    EXPECT_EQ(cap.count("failed to split root ou path"), 1);
    EXPECT_EQ(cap.count("reconnect mongodb..."), 2);
    EXPECT_TRUE(cap.contains("fail to get NOPATH brand version"));
    cl_clock_shift_loop(5001);
    EXPECT_EQ(db_get_brand_version(1, "NOPATH", &b), -1);
    EXPECT_EQ(cap.count("failed to split root ou path"), 2);
    EXPECT_STREQ(b.brand_version, "");
}
