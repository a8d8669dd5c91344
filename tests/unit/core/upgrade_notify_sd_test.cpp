// Reports to the service manager: what reaches a notify socket, when, and nothing without one.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cl_event.h"
#include "core/core_internal.h"
#include "test_dir.h"
#include "test_loop.h"

namespace {

// A datagram socket standing in for the service manager's, named by NOTIFY_SOCKET while the test
// runs; the watchdog variables are cleared so each test sets what it needs.
class NotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(timer_init(), 0);
        path_ = dir_ / "notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(path_.size(), sizeof(addr.sun_path));
        path_.copy(addr.sun_path, path_.size());
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        setenv("NOTIFY_SOCKET", path_.c_str(), 1);
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }
    void TearDown() override
    {
        upgrade_notify_stopping();
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
        close(fd_);
        timer_uninit();
    }
    // Every datagram waiting on the socket.
    std::vector<std::string> received()
    {
        std::vector<std::string> out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof(buf), 0)) > 0) out.emplace_back(buf, static_cast<size_t>(n));
        return out;
    }
    static int count(const std::vector<std::string>& msgs, const std::string& line)
    {
        int n = 0;
        for (const std::string& m : msgs)
            if (("\n" + m + "\n").find("\n" + line + "\n") != std::string::npos) n++;
        return n;
    }

    TestDir dir_{"notify_test_"};
    std::string path_;
    int fd_ = -1;
};

TEST_F(NotifyTest, ReadyThenStoppingWithoutWatchdog)
{
    upgrade_notify_ready();
    EXPECT_EQ(upgrade_notify_watchdog_ms_for_test(), 0u);
    upgrade_notify_stopping();
    std::vector<std::string> msgs = received();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(count({msgs[0]}, "READY=1"), 1) << msgs[0];
    EXPECT_EQ(count({msgs[1]}, "STOPPING=1"), 1) << msgs[1];
}

TEST_F(NotifyTest, WatchdogPingsFromTheLoopAtHalfThePeriodUntilStopping)
{
    setenv("WATCHDOG_USEC", "100000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    upgrade_notify_ready();
    EXPECT_EQ(upgrade_notify_watchdog_ms_for_test(), 50u);
    // Nothing but the readiness before the loop turns: the ping is the loop's own.
    std::vector<std::string> msgs = received();
    EXPECT_EQ(count(msgs, "WATCHDOG=1"), 0);
    EXPECT_EQ(count(msgs, "READY=1"), 1);

    int pings = 0;
    run_loop_until(
        [&] {
            pings += count(received(), "WATCHDOG=1");
            return pings >= 3;
        },
        5000);
    EXPECT_GE(pings, 3);

    upgrade_notify_stopping();
    EXPECT_EQ(upgrade_notify_watchdog_ms_for_test(), 0u);
    received();
    run_loop_until([] { return false; }, 200);
    EXPECT_EQ(count(received(), "WATCHDOG=1"), 0) << "a ping after STOPPING=1";
}

// A watchdog meant for another process (the variables inherited by a child), or no socket at
// all: nothing is sent and no timer armed.
TEST_F(NotifyTest, NothingWithoutSocketOrForAnotherProcess)
{
    setenv("WATCHDOG_USEC", "100000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
    upgrade_notify_ready();
    EXPECT_EQ(upgrade_notify_watchdog_ms_for_test(), 0u);
    upgrade_notify_stopping();
    EXPECT_EQ(received().size(), 2u);  // READY and STOPPING still go to the manager

    for (const char* value : std::vector<const char*>{"", nullptr}) {
        if (value) setenv("NOTIFY_SOCKET", value, 1);
        else unsetenv("NOTIFY_SOCKET");
        setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
        upgrade_notify_ready();
        EXPECT_EQ(upgrade_notify_watchdog_ms_for_test(), 0u);
        upgrade_notify_stopping();
        EXPECT_TRUE(received().empty());
    }
}

}  // namespace
