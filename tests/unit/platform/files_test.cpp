// The log file: records reach it with their unit and line; records above the level are skipped.
#include <fstream>
#include <string>
#include <vector>

#include "autolog.h"
#include "log_capture.h"
#include "platform_fixture.h"

using platform_test::TempDir;
namespace fs = std::filesystem;

namespace {

using Autolog = TempDir;

// Logs through autolog into a fresh temporary directory while LogCapture listens on the hook, then
// compares the two outputs: both must carry the info and error records, and neither the debug one.
TEST_F(Autolog, RecordsReachFileAndHookAboveLevelAreSkipped)
{
    LogCapture cap(3);
    std::string dir = dir_ + "/var/log/upgrade";
    ASSERT_EQ(autolog_init(dir.c_str(), 5), 0);
    LOG_OUT(ET_INFO, "hello %d", 42);
    LOG_OUT(ET_DEBUG, "hidden %d", 1);
    // Braces must come through as plain text, and the percent sign brought in by the argument must
    // not be taken for a format again.
    LOG_OUT(ET_ERROR, "text with {} braces and %s", "100%");
    autolog_uninit();
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"hello 42", "text with {} braces and 100%"}));
    EXPECT_EQ(cap.count_level(ET_ERROR), 1);

    std::ifstream in(dir + "/" + autolog_file_name());
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The record prefix holds this source file's name, so renaming the file breaks this check.
    EXPECT_NE(all.find("[info] files_test.cpp:"), std::string::npos) << all;
    EXPECT_NE(all.find(" hello 42\n"), std::string::npos) << all;
    EXPECT_NE(all.find("[error]"), std::string::npos) << all;
    EXPECT_EQ(all.find("hidden"), std::string::npos);
    LOG_OUT(ET_INFO, "after uninit goes only to the hook");
    EXPECT_TRUE(cap.contains("after uninit"));
}

}  // namespace
