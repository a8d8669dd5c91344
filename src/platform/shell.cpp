// Runtime library: shell commands and container detection.
#include "shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dirutils.h"
#include "str_util.h"

static int exit_result(int status)
{
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

int shell_execute(const char* cmd, char* buf, size_t size)
{
    if (buf && size) buf[0] = '\0';
    if (!cmd) return -1;
    FILE* fp = popen(cmd, "re");
    if (!fp) return -1;
    // Keep a few bytes beyond the room, so the cut can tell a character the room splits from
    // a broken one. Everything is read: a child writing into a closed pipe would die of SIGPIPE.
    size_t room = buf && size ? size - 1 : 0;
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), fp)) > 0) {
        if (out.size() < room + 3) out.append(chunk, std::min(n, room + 3 - out.size()));
    }
    if (buf && size) {
        size_t used = str_utf8_prefix(out.data(), out.size(), room);
        memcpy(buf, out.data(), used);
        buf[used] = '\0';
    }
    return exit_result(pclose(fp));
}

int shell_execute_timeout(const char* cmd, int seconds)
{
    if (!cmd) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Own process group, so a time-out also ends whatever the command started.
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The command gets none of the service's sockets or files.
        close_range(3, ~0U, 0);
        execl("/bin/sh", "sh", "-c", cmd, static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);  // also here: the child may not have run yet when we kill
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long limit_ms = seconds > 0 ? static_cast<long>(seconds) * 1000 : 0;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return exit_result(status);
        if (r < 0 && errno != EINTR) return -1;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= limit_ms) break;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

static bool file_has_word(const char* path, const char* const* words)
{
    FILE* fp = fopen(path, "re");
    if (!fp) return false;
    char line[1024];
    bool found = false;
    while (!found && fgets(line, sizeof(line), fp)) {
        for (const char* const* w = words; *w && !found; ++w) found = strstr(line, *w) != nullptr;
    }
    fclose(fp);
    return found;
}

bool is_docker_env(void)
{
    char path[512];
    struct stat st;
    if (dirutils_sysroot_path("/.dockerenv", path, sizeof(path)) && stat(path, &st) == 0) return true;
    static const char* const words[] = {"docker", "containerd", nullptr};
    if (dirutils_sysroot_path("/proc/1/cgroup", path, sizeof(path)) && file_has_word(path, words)) return true;
    return false;
}
