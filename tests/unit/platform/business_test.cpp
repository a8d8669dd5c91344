// The business store: read only from a file no other user can read or write.
#include <unistd.h>

#include <cstring>

#include "business.h"
#include "log_capture.h"
#include "platform_fixture.h"

using platform_test::TempDir;
namespace fs = std::filesystem;

namespace {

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

}  // namespace
