// The log file: named after the program, readable by its group only, rotated by the configured
// size and count, current while the program runs and complete once it stops.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "autolog.h"
#include "cl_event.h"
#include "log_capture.h"
#include "platform_fixture.h"

namespace fs = std::filesystem;

namespace {

class AutologFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/autolog_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_umask_ = umask(022);
    }
    void TearDown() override
    {
        autolog_uninit();
        autolog_set_rotation(0, 0);
        umask(old_umask_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string read(const std::string& p)
    {
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static mode_t mode_of(const std::string& p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    std::string dir_;
    mode_t old_umask_ = 022;
};

TEST_F(AutologFile, FileIsNamedAfterTheProgramAndClosedToOthers)
{
    EXPECT_EQ(std::string(autolog_file_name()), std::string(program_invocation_short_name) + ".log");
    LogCapture cap(3);
    ASSERT_EQ(autolog_init(dir_.c_str(), 5), 0);
    LOG_OUT(ET_INFO, "first record");
    std::string log = path(autolog_file_name());
    EXPECT_EQ(mode_of(log), 0640u);

    // The descriptor is not handed to child processes.
    int seen = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        fs::path target = fs::read_symlink(e.path(), ec);
        if (ec || target != fs::path(log)) continue;
        seen++;
        int fd = std::stoi(e.path().filename().string());
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(seen, 1);
    autolog_uninit();

    // A file left wider by an older run is narrowed when it is opened again.
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    ASSERT_EQ(autolog_init(dir_.c_str(), 5), 0);
    EXPECT_EQ(mode_of(log), 0640u);
    autolog_uninit();
    EXPECT_NE(read(log).find("first record"), std::string::npos);
}

TEST_F(AutologFile, RotationKeepsTheConfiguredCountAllClosedToOthers)
{
    autolog_set_rotation(4096, 3);
    LogCapture cap(3);
    ASSERT_EQ(autolog_init(dir_.c_str(), 5), 0);  // the setting wins over the argument
    for (int i = 0; i < 400; i++) LOG_OUT(ET_INFO, "record %04d with some padding to fill the file", i);
    autolog_uninit();

    std::string stem = std::string(program_invocation_short_name);
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        SCOPED_TRACE(e.path().string());
        files++;
        EXPECT_EQ(mode_of(e.path().string()), 0640u);
        EXPECT_LE(fs::file_size(e.path()), 4096u);
    }
    EXPECT_EQ(files, 3);
    EXPECT_TRUE(fs::exists(path(stem + ".2.log")));
    EXPECT_NE(read(path(stem + ".log")).find("record 0399"), std::string::npos);
}

// Whatever the umask, no other user may add anything to the log directory or the parents it
// creates, and a directory an older start left open to everybody is narrowed.
TEST_F(AutologFile, LogDirectoryIsClosedToOthersWhateverTheUmask)
{
    struct Case {
        const char* why;
        mode_t umask;
    } cases[] = {{"umask 000", 0}, {"umask 077", 077}, {"umask 022", 022}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string top = path(std::to_string(c.umask));
        umask(c.umask);
        ASSERT_EQ(autolog_init((top + "/var/log/upgrade").c_str(), 5), 0);
        autolog_uninit();
        umask(022);
        EXPECT_EQ(mode_of(top + "/var/log/upgrade"), 0750u);
        EXPECT_EQ(mode_of(top + "/var/log"), 0755u);
        EXPECT_EQ(mode_of(top), 0755u);
    }
    ASSERT_EQ(chmod(path("0/var/log/upgrade").c_str(), 0777), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(autolog_init(path("0/var/log/upgrade").c_str(), 5), 0);
    autolog_uninit();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("narrowed"), std::string::npos);
    EXPECT_EQ(mode_of(path("0/var/log/upgrade")), 0775u);
}

// A link (or a pipe) planted where the log file goes is not followed: the file it names keeps its
// contents and mode, the link is replaced by the log file, and stderr says so.
TEST_F(AutologFile, PlantedLinkIsReplacedNotFollowed)
{
    std::string victim = path("victim"), log = path(autolog_file_name());
    std::string stem = std::string(program_invocation_short_name);
    { std::ofstream(victim) << "not yours\n"; }
    ASSERT_EQ(chmod(victim.c_str(), 0604), 0);
    ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);

    testing::internal::CaptureStderr();
    ASSERT_EQ(autolog_init(dir_.c_str(), 5), 0);
    LOG_OUT(ET_INFO, "into the real log");
    autolog_uninit();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(log + " is a symbolic link"), std::string::npos) << err;
    EXPECT_EQ(read(victim), "not yours\n");
    EXPECT_EQ(mode_of(victim), 0604u);
    struct stat st;
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(read(log).find("into the real log"), std::string::npos);

    // A pipe would hold the service's start until somebody read it.
    ASSERT_EQ(unlink(log.c_str()), 0);
    ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(autolog_init(dir_.c_str(), 5), 0);
    autolog_uninit();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("a special file"), std::string::npos);
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Records reach the file while the program runs, without waiting for the shutdown.
TEST_F(AutologFile, RecordIsInTheFileSoonAfterItIsWritten)
{
    LogCapture cap(3);
    ASSERT_EQ(autolog_init(dir_.c_str(), 5), 0);
    LOG_OUT(ET_INFO, "written while running");
    std::string log = path(autolog_file_name());
    bool found = false;
    for (int i = 0; i < 500 && !found; i++) {
        found = read(log).find("written while running") != std::string::npos;
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(cap.contains("written while running"));  // the hook saw it at once
}

// Far more records than the queue holds: the writer is outrun, callers wait, none is dropped,
// and the shutdown writes what is still queued.
TEST_F(AutologFile, NoRecordIsLostWhenTheQueueOverflowsOrAtShutdown)
{
    autolog_set_rotation(64u * 1024 * 1024, 1);
    LogCapture cap(3);
    ASSERT_EQ(autolog_init(dir_.c_str(), 5), 0);
    const int n = 50000;
    for (int i = 0; i < n; i++) LOG_OUT(ET_INFO, "burst %d", i);
    autolog_uninit();
    std::ifstream in(path(autolog_file_name()));
    std::string line;
    int count = 0, next = 0;
    bool in_order = true;
    while (std::getline(in, line)) {
        size_t at = line.find(" burst ");
        if (at == std::string::npos) continue;
        in_order = in_order && std::stoi(line.substr(at + 7)) == next;
        next++;
        count++;
    }
    EXPECT_EQ(count, n);
    EXPECT_TRUE(in_order);
}

// Each program writes a file of its own name: the broker, started and stopped, leaves lumbusd.log.
TEST_F(AutologFile, BrokerLogsUnderItsOwnName)
{
    std::string sock = path("bus.sock"), logs = path("log");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string bin = std::string(TEST_BIN_DIR) + "/lumbusd";
        std::string rdb = path("rdb");
        execl(bin.c_str(), "lumbusd", "--socket", sock.c_str(), "--rdb", rdb.c_str(), "--log-dir", logs.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 1000 && access(sock.c_str(), F_OK) != 0; i++) usleep(10000);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(mode_of(logs + "/lumbusd.log"), 0640u);
    EXPECT_NE(read(logs + "/lumbusd.log").find("lumbusd stopped"), std::string::npos);
    EXPECT_FALSE(fs::exists(logs + "/upgraded.log"));
}

// The service logs from one thread; a record from any other thread is written as well.
TEST_F(AutologFile, RecordsOfAnotherThreadAreWrittenToo)
{
    ASSERT_EQ(autolog_init(dir_.c_str(), 5), 0);
    std::thread other([] {
        s_log_level = 3;
        for (int i = 0; i < 20000; i++) LOG_OUT(ET_INFO, "other thread %d", i);
    });
    for (int i = 0; i < 20000; i++) LOG_OUT(ET_INFO, "own thread %d", i);
    other.join();
    autolog_uninit();
    std::ifstream in(path(autolog_file_name()));
    std::string line;
    int own = 0, others = 0;
    while (std::getline(in, line)) {
        own += line.find(" own thread ") != std::string::npos;
        others += line.find(" other thread ") != std::string::npos;
    }
    EXPECT_EQ(own, 20000);
    EXPECT_EQ(others, 20000);
}

// Leaving main or calling exit with the log still open writes every queued record; a child forked
// while the log is open can log without blocking (it writes nothing).
TEST_F(AutologFile, ExitWritesTheQueueAndForkedChildrenNeverBlock)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        autolog_init(dir_.c_str(), 5);
        for (int i = 0; i < 30000; i++) LOG_OUT(ET_INFO, "before exit %d", i);
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string all = read(path(autolog_file_name()));
    EXPECT_NE(all.find("before exit 29999\n"), std::string::npos);

    ASSERT_EQ(autolog_init(dir_.c_str(), 5), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a child stuck on a full ring dies of it, and the test sees the signal
        for (int i = 0; i < 100000; i++) LOG_OUT(ET_INFO, "in the child %d", i);
        _exit(0);
    }
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

namespace {

// The record text is what printf would write, whichever way it is formatted.
TEST(AutologText, RecordTextIsWhatPrintfWrites)
{
    LogCapture cap(4);
    char want[256];
    std::string longer(3000, 'y');
#define SAME(...)                                       \
    do {                                                \
        cap.clear();                                    \
        LOG_OUT(ET_INFO, __VA_ARGS__);                  \
        snprintf(want, sizeof(want), __VA_ARGS__);      \
        ASSERT_EQ(cap.lines().size(), 1u);              \
        EXPECT_EQ(cap.lines()[0].substr(0, 255), want); \
    } while (0)
    SAME("agentid %u hello.", 4294967295u);
    SAME("%d %i %d", -2147483647 - 1, 0, 42);
    SAME("%ld %lu %lld %llu", -9223372036854775807L - 1, 18446744073709551615UL, -1LL, 18446744073709551615ULL);
    SAME("%zu %zd %x %lx %hhu %hd", static_cast<size_t>(7), static_cast<ssize_t>(-7), 0xbeefu, 0xfeedfaceUL, 300,
         70000);
    const char* volatile none = nullptr;  // hidden from the compiler's format checks
    SAME("%s|%c|%%|%s", "text", 'q', none);
    SAME("%03o %5d %-4s| %.2f %p", 8, 12, "ab", 2.5, static_cast<void*>(nullptr));  // printf's own path
    SAME("no conversion at all");
    SAME("%s tail %d", longer.c_str(), 5);  // beyond the first buffer
#undef SAME
    cap.clear();
    LOG_OUT(ET_INFO, "%s tail %d", longer.c_str(), 5);
    EXPECT_EQ(cap.lines()[0], longer + " tail 5");
}

// A limited call site: its first record at once, then at most one per 5000 ms, the next one
// written saying how many were held back; records above the level are not counted; the text
// (a %m included) is the site's own.
void limited_site(const char* what)
{
    LOG_OUT_LIMITED(ET_WARN, "look-up of %s failed: %m", what);
}

TEST(AutologLimit, RepeatedRecordsOfASiteAreHeldBackAndCounted)
{
    cl_clock_reset_shifts();
    LogCapture cap(3);
    uint64_t total = autolog_suppressed_total();
    errno = ENOENT;
    for (int i = 0; i < 100; i++) limited_site("zone");
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0], "look-up of zone failed: No such file or directory");
    EXPECT_EQ(cap.records()[0].first, ET_WARN);
    EXPECT_EQ(autolog_suppressed_total() - total, 99u);

    cl_clock_shift_loop(4000);
    limited_site("zone");
    EXPECT_EQ(cap.lines().size(), 1u);  // still within the period
    cl_clock_shift_loop(1000);
    errno = EACCES;
    limited_site("other zone");
    ASSERT_EQ(cap.lines().size(), 2u);
    EXPECT_EQ(cap.lines()[1], "look-up of other zone failed: Permission denied (100 more like it held back)");

    // Above the level: neither written nor counted.
    s_log_level = ET_ERROR;
    total = autolog_suppressed_total();
    for (int i = 0; i < 10; i++) limited_site("quiet");
    EXPECT_EQ(autolog_suppressed_total(), total);
    s_log_level = 3;
    cl_clock_shift_loop(5000);
    limited_site("loud");
    EXPECT_EQ(cap.lines().back(), "look-up of loud failed: Permission denied");
    cl_clock_reset_shifts();
}

using Autolog = platform_test::TempDir;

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
    EXPECT_NE(all.find("[info] autolog_test.cpp:"), std::string::npos) << all;
    EXPECT_NE(all.find(" hello 42\n"), std::string::npos) << all;
    EXPECT_NE(all.find("[error]"), std::string::npos) << all;
    EXPECT_EQ(all.find("hidden"), std::string::npos);
    LOG_OUT(ET_INFO, "after uninit goes only to the hook");
    EXPECT_TRUE(cap.contains("after uninit"));
}

}  // namespace
