// The ini reader: sections with slashes, comments, duplicates, long values, unparsable files.
#include "ini_file.h"
#include "platform_fixture.h"

using platform_test::TempDir;
namespace fs = std::filesystem;

namespace {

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
                          "long = " +
                              std::string(600, 'x') + "\n");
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

}  // namespace
