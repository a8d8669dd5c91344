// P2P server supervision with real processes: finding this installation's server by its name and
// binary, the restart check and its reloads, the listen configuration and the stop on an added
// address, with a second installation beside the first. The processes are copies of sleep under a
// name unique to this test process, so a real P2P server on the machine is neither seen nor
// stopped.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cl_event.h"
#include "core/core.h"
#include "core/core_internal.h"
#include "dirutils.h"
#include "distribution/distribution.h"
#include "distribution/distribution_internal.h"
#include "log_capture.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "test_dir.h"
#include "test_loop.h"

namespace {

// An installation tree: the service in mgr/upgrade/bin ("@"), its P2P server in P2PServer/.
struct Installation {
    TestDir root{"p2p_watch_"};
    std::string bin = root.mkdir("mgr/upgrade/bin");
    std::string config = root.mkdir("mgr/upgrade/config");
    std::string p2p = root.mkdir("P2PServer");
    // The service of this installation is the one running.
    void use() const { dirutils_set_exe_dir(bin.c_str()); }
};

class P2PWatch : public ::testing::Test {
protected:
    Installation inst;
    const TestDir& dir = inst.root;
    std::string name = "P2Pw" + std::to_string(getpid() % 1000000);
    std::vector<pid_t> children;

    void SetUp() override
    {
        timer_init();
        inst.use();
        p2p_watch_reset_for_test();
        p2p_watch_set_process_name_for_test(name.c_str());
        scheduler_reset_for_test();
        g_complete_load = g_reload_p2p = g_delete_flag = 0;
        // The scheduler's start reads the addresses through the core, as at start-up.
        static const sched_hooks_t hooks = {nullptr, [] { get_mgr_ips(g_mgr_ips); }};
        sched_set_hooks(&hooks);
    }
    void TearDown() override
    {
        while (!children.empty()) stop(children.back());
        p2p_watch_reset_for_test();
        scheduler_reset_for_test();
        sched_set_hooks(nullptr);
        g_complete_load = g_reload_p2p = g_delete_flag = 0;
        dirutils_set_exe_dir(nullptr);
        expect_loop_closes_empty();
    }

    // Runs a copy of sleep named `as` (default: the supervised name) from the P2P server's
    // directory of `in` (default: this test's installation), or from the directory `from`.
    pid_t start(const std::string& as = "", const Installation* in = nullptr, const std::string& from = "")
    {
        std::string exe = (from.empty() ? (in ? in : &inst)->p2p : from) + "/" + (as.empty() ? name : as);
        if (!std::filesystem::exists(exe)) std::filesystem::copy_file("/bin/sleep", exe);
        return spawn({exe, "60"});
    }
    // Runs argv[0] with its arguments and waits until it has been executed (before that the
    // child still carries the test's own name).
    pid_t spawn(std::vector<std::string> argv)
    {
        std::string exe = std::filesystem::canonical(argv[0]);
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        children.push_back(pid);
        for (int i = 0; i < 200; i++) {
            std::error_code ec;
            auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            if (!ec && target == exe) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pid;
    }
    // Ends a child of ours and reaps it; its wait status.
    int stop(pid_t pid)
    {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        std::erase(children, pid);
        return status;
    }
    // Waits for a child to end by itself (the stop command); true when it did in time.
    bool ended(pid_t pid, int* status)
    {
        for (int i = 0; i < 500; i++) {
            if (waitpid(pid, status, WNOHANG) == pid) {
                std::erase(children, pid);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void listen(const std::string& ini, const Installation* in = nullptr) const
    {
        (in ? in : &inst)->root.write("mgr/upgrade/config/listen_config.ini", ini);
    }
};

TEST_F(P2PWatch, FindsTheServerByItsNameOnly)
{
    EXPECT_EQ(0, get_pid());
    // Command lines that mention the name, and a name that only starts like it.
    dir.write(name + ".log", "");
    spawn({"/usr/bin/tail", "-f", dir / (name + ".log")});
    // A shell whose arguments (its $0 among them) carry the name: the kernel still calls it sh.
    // It blocks opening a pipe nobody writes, so it starts no child of its own.
    std::string fifo = dir / "never_written";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    spawn({"/bin/sh", "-c", "read x < \"$1\"", name, fifo});
    start(name + "x");
    EXPECT_EQ(0, get_pid());

    pid_t server = start();
    EXPECT_EQ(server, get_pid());
    pid_t second = start();
    EXPECT_EQ(std::min(server, second), get_pid());  // several: the first of the listing
    stop(std::min(server, second));
    EXPECT_EQ(std::max(server, second), get_pid());

    // The binary replaced while the server runs ("... (deleted)"): still this installation's.
    std::filesystem::remove(inst.p2p + "/" + name);
    EXPECT_EQ(std::max(server, second), get_pid());
}

// Two installations side by side, each with its own P2P server under the same name, and a copy of
// the binary elsewhere: each service sees and stops only its own server.
TEST_F(P2PWatch, EachInstallationSupervisesItsOwnServer)
{
    Installation other;
    TestDir elsewhere{"p2p_watch_elsewhere_"};
    pid_t stray = start("", nullptr, elsewhere.path());
    EXPECT_EQ(0, get_pid()) << "a process of the same name from another binary";
    // Started first, the stray and the other installation's server usually come first in the
    // listing too.
    pid_t theirs = start("", &other);
    pid_t ours = start();
    EXPECT_EQ(ours, get_pid());
    other.use();
    EXPECT_EQ(theirs, get_pid());

    // The other installation restarts its server: ours sees no change.
    inst.use();
    timer_check_p2pServer(nullptr);
    ASSERT_EQ(ours, p2p_watch_progress_id_for_test());
    stop(theirs);
    theirs = start("", &other);
    LogCapture cap;
    timer_check_p2pServer(nullptr);
    EXPECT_FALSE(cap.contains("start reload data"));

    // An address added to our listen configuration stops our server only.
    listen("[ip]\nip0 = 10.0.0.1\n");
    g_complete_load = 1;
    check_ip_changed();
    ASSERT_TRUE(p2p_watch_restart_pending_for_test());
    check_ip_changed();
    int status = 0;
    ASSERT_TRUE(ended(ours, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(0, waitpid(theirs, &status, WNOHANG)) << "the other installation's server runs on";
    EXPECT_EQ(0, waitpid(stray, &status, WNOHANG));
    other.use();
    EXPECT_EQ(theirs, get_pid());
    inst.use();
    EXPECT_EQ(0, get_pid());
}

TEST_F(P2PWatch, RestartCheckReloadsOnEveryNewServerProcess)
{
    LogCapture cap;
    auto reloads = [&] {
        int n = cap.count("start reload data");
        cap.clear();
        return n;
    };
    timer_check_p2pServer(nullptr);
    EXPECT_EQ(0, reloads()) << "no server at start: nothing to reload";

    pid_t server = start();
    timer_check_p2pServer(nullptr);
    EXPECT_EQ(1, reloads()) << "first sight of the server";
    EXPECT_EQ(server, p2p_watch_progress_id_for_test());
    timer_check_p2pServer(nullptr);
    EXPECT_EQ(0, reloads()) << "same process";

    stop(server);
    timer_check_p2pServer(nullptr);
    EXPECT_EQ(1, reloads()) << "a stopped server is a change too";

    s_mgr_updating = 1;
    server = start();
    timer_check_p2pServer(nullptr);
    EXPECT_EQ(0, reloads()) << "during a manager update";
    s_mgr_updating = 0;
    timer_check_p2pServer(nullptr);
    EXPECT_EQ(1, reloads()) << "the first check after the update";
    EXPECT_EQ(server, p2p_watch_progress_id_for_test());

    // The service starts again while the server runs on: its first check reloads, although the
    // start's own full load has just completed.
    p2p_watch_reset_for_test();
    p2p_watch_set_process_name_for_test(name.c_str());
    g_complete_load = 1;
    timer_check_p2pServer(nullptr);
    EXPECT_EQ(1, reloads()) << "first check after a start";
    EXPECT_EQ(server, p2p_watch_progress_id_for_test());
}

TEST_F(P2PWatch, MissingDataReloadWaitsForTheDeletions)
{
    struct Case {
        int reload, del, updating;
        bool reloads;
    } cases[] = {{0, 0, 0, false}, {1, 1, 0, false}, {1, 0, 1, false}, {1, 0, 0, true}};
    for (const Case& c : cases) {
        g_reload_p2p = c.reload;
        g_delete_flag = c.del;
        s_mgr_updating = c.updating;
        LogCapture cap;
        timer_check_p2pServer(nullptr);
        EXPECT_EQ(c.reloads, cap.contains("start reload data for missing data"))
            << c.reload << " " << c.del << " " << c.updating;
        EXPECT_TRUE(cap.contains("old progress_id:0 ,tmp_progress_id:0 ,g_reload_p2p: " + std::to_string(c.reload) +
                                 " ,g_delete_flag: " + std::to_string(c.del) + " ,"));
    }
}

// A new server process while a reload for missing data is wanted: the first reload clears the
// wish, so the check reloads once, not twice.
TEST_F(P2PWatch, NewServerAndMissingDataReloadOnce)
{
    pid_t server = start();
    g_reload_p2p = 1;
    LogCapture cap;
    timer_check_p2pServer(nullptr);
    EXPECT_EQ(server, p2p_watch_progress_id_for_test());
    EXPECT_EQ(1, cap.count("start reload data"));
    EXPECT_FALSE(cap.contains("start reload data for missing data"));
    EXPECT_EQ(0, g_reload_p2p);
}

TEST_F(P2PWatch, ListenConfigurationReadsKeysUpToTheFirstGap)
{
    std::set<std::string> ips = {"stale"};
    listen("[ip]\nip0 = 10.0.0.1\nip1 = 10.0.0.2\nip3 = 10.0.0.4\n");
    get_mgr_ips(ips);
    EXPECT_EQ((std::set<std::string>{"10.0.0.1", "10.0.0.2"}), ips);

    listen("[ip]\nip0 = 10.0.0.1\nip1 = 10.0.0.1\n");
    get_mgr_ips(ips);
    EXPECT_EQ((std::set<std::string>{"10.0.0.1"}), ips);

    std::filesystem::remove(inst.config + "/listen_config.ini");
    LogCapture cap;
    get_mgr_ips(ips);
    EXPECT_TRUE(ips.empty());
    EXPECT_TRUE(cap.contains("fail to open file:" + inst.bin + "/..//config/listen_config.ini"));

    // A file that exists but cannot be read (a directory, an I/O error) is not an empty one: the
    // addresses stay, so its return does not look like new addresses.
    ips = {"10.0.0.1"};
    std::filesystem::create_directory(inst.config + "/listen_config.ini");
    get_mgr_ips(ips);
    EXPECT_EQ((std::set<std::string>{"10.0.0.1"}), ips);
    std::filesystem::remove(inst.config + "/listen_config.ini");
    std::filesystem::create_symlink("/proc/self/mem", inst.config + "/listen_config.ini");
    get_mgr_ips(ips);
    EXPECT_EQ((std::set<std::string>{"10.0.0.1"}), ips);
    std::filesystem::remove(inst.config + "/listen_config.ini");

    // The scheduler's start fills the stored set.
    listen("[ip]\nip0 = 10.0.0.9\n");
    EXPECT_EQ(0, init_col_list());
    EXPECT_EQ((std::set<std::string>{"10.0.0.9"}), g_mgr_ips);
}

TEST_F(P2PWatch, AnAddedAddressStopsTheServerOncePublicationIsComplete)
{
    listen("[ip]\nip0 = 10.0.0.1\nip1 = 10.0.0.2\n");
    get_mgr_ips(g_mgr_ips);
    pid_t server = start();

    listen("[ip]\nip0 = 10.0.0.1\n");  // removed: no restart
    check_ip_changed();
    EXPECT_FALSE(p2p_watch_restart_pending_for_test());

    listen("[ip]\nip0 = 10.0.0.1\nip1 = 10.0.0.2\nip2 = 10.0.0.3\n");
    check_ip_changed();
    EXPECT_TRUE(p2p_watch_restart_pending_for_test());
    check_ip_changed();  // the package load is not complete: the server stays
    int status = 0;
    EXPECT_EQ(0, waitpid(server, &status, WNOHANG));
    EXPECT_EQ((std::set<std::string>{"10.0.0.1", "10.0.0.2"}), g_mgr_ips);

    g_complete_load = 1;
    LogCapture cap;
    check_ip_changed();
    ASSERT_TRUE(ended(server, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(p2p_watch_restart_pending_for_test());
    EXPECT_EQ((std::set<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}), g_mgr_ips);
    EXPECT_EQ(0, cap.count_level(1));

    check_ip_changed();  // the stored set is current again
    EXPECT_FALSE(p2p_watch_restart_pending_for_test());
}

TEST_F(P2PWatch, AFailedStopIsLoggedAndStillRefreshesTheAddresses)
{
    listen("[ip]\nip0 = 10.0.0.1\n");
    check_ip_changed();  // nothing stored yet: the address is new
    ASSERT_TRUE(p2p_watch_restart_pending_for_test());
    g_complete_load = 1;
    LogCapture cap;
    check_ip_changed();  // no such process: nothing to signal
    EXPECT_TRUE(cap.contains("execute kill " + std::filesystem::canonical(inst.p2p).string() + "/" + name +
                             " failed, err = -1"));
    EXPECT_EQ(1, cap.count_level(1));
    EXPECT_FALSE(p2p_watch_restart_pending_for_test());
    EXPECT_EQ((std::set<std::string>{"10.0.0.1"}), g_mgr_ips);
}

}  // namespace
