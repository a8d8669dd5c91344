// Test support: a real lumbusd per test.
#include "test_lumbusd.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

// Runs a broker process for a test and learns by connecting to its socket when it is ready.
// start() forks and execs, then polls with test_can_connect() while watching for an early exit.
// pid_ is above 0 only while a child is still to be reaped, and stop() signals and reaps it.
bool test_can_connect(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

bool LumbusdInstance::start(const std::string& bin_dir, const std::string& sock, const std::string& rdb,
                            const std::vector<std::string>& extra)
{
    if (pid_ > 0) return true;
    std::vector<std::string> args = {bin_dir + "/lumbusd", "--socket", sock, "--rdb", rdb, "--foreground"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The broker must not outlive a test process that crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    pid_ = pid;
    for (int i = 0; i < 500; i++) {
        if (test_can_connect(sock)) return true;
        // WNOHANG reaps a child that has already exited, a failed execv included, so start() need
        // not wait out its 500 tries of 10 ms. Resetting pid_ keeps stop() from signalling a
        // reaped pid.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        usleep(10000);
    }
    stop(SIGKILL);
    return false;
}

int LumbusdInstance::stop(int sig)
{
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}
