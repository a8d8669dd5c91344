// Shell commands: output and status, the time-out that kills the whole group, container detection.
#include <unistd.h>

#include <ctime>

#include "platform_fixture.h"
#include "shell.h"

using platform_test::TempDir;
namespace fs = std::filesystem;

namespace {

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

}  // namespace
