// Supervision of the P2P distribution server: a new server process (a restart) republishes the
// whole package set, and a manager address added to the listen configuration stops the server
// once publication is complete, so that it comes back listening on the new address.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "autolog.h"
#include "cl_event.h"
#include "core/core.h"
#include "core/core_internal.h"
#include "dirutils.h"
#include "distribution/distribution.h"
#include "ini_file.h"
#include "rules/rules.h"
#include "scheduler/scheduler.h"
#include "str_util.h"
#include "upgrade_settings.h"

// The manager addresses current when this service last stopped the P2P server, or at start.
std::set<std::string> g_mgr_ips;

static const uint64_t PERIOD_CHECK_P2P_SERVER = 60000;
static const char* const P2P_SERVER_NAME = "P2PServer";

static int progress_id = 0;         // last seen P2P server process id, 0: none seen yet
static bool s_p2p_restart = false;  // an added address waits for the server to be stopped
static std::string s_process_name = P2P_SERVER_NAME;

// The text of a /proc file, empty when it cannot be read. A process may exit while it is read:
// read(2) then fails with ESRCH, which a stream would turn into an exception.
static std::string read_proc_file(const std::string& path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() >= 65536) break;
    }
    close(fd);
    return text;
}

// Whether /proc/<pid> is a live process named `name`: its command name (what the kernel keeps,
// as pidof compares it) or the last part of its first argument. Zombies are not servers.
static bool process_is_named(const char* pid, const std::string& name)
{
    std::string dir = std::string("/proc/") + pid;
    std::string stat = read_proc_file(dir + "/stat");
    // "<pid> (<comm>) <state> ...": the command name may hold spaces and parentheses itself.
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    if (close + 2 < stat.size() && stat[close + 2] == 'Z') return false;
    if (stat.compare(open + 1, close - open - 1, name) == 0) return true;

    std::string cmdline = read_proc_file(dir + "/cmdline");
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    size_t slash = argv0.rfind('/');
    return (slash == std::string::npos ? argv0 : argv0.substr(slash + 1)) == name;
}

// The binary of this installation's P2P server, "@/../../../P2PServer/P2PServer" (the directory
// whose "conf/config.json" the settings reader finds at "@/.." + "/../../P2PServer/"), with its
// links resolved as the kernel shows it in /proc/<pid>/exe. Empty when it cannot be resolved.
static std::string server_exe(void)
{
    std::string rel = "@/../../../P2PServer/" + s_process_name;
    char at[4096];
    if (dirutils_path_transform(rel.c_str(), at, sizeof(at)) != 0) return "";
    char real[PATH_MAX];
    if (realpath(at, real)) return real;
    // The binary was replaced or removed while a server still runs from it: name it by its
    // directory.
    std::string path = at;
    size_t slash = path.rfind('/');
    if (!realpath(path.substr(0, slash).c_str(), real)) return "";
    return std::string(real) + path.substr(slash);
}

// Whether process `pid` runs the binary `exe`. A binary replaced under a running server shows as
// "<path> (deleted)": still this installation's server.
static bool process_runs(const char* pid, const std::string& exe)
{
    std::string link = std::string("/proc/") + pid + "/exe";
    char target[PATH_MAX + 16];
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) return false;
    std::string t(target, static_cast<size_t>(n));
    return t == exe || t == exe + " (deleted)";
}

// This installation's P2P servers, lowest id first: live processes named exactly like the server
// whose executable is this installation's binary. Another installation's server on the same
// machine has the same name but another binary.
static std::vector<pid_t> server_pids(void)
{
    std::vector<pid_t> pids;
    std::string exe = server_exe();
    if (exe.empty()) return pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (struct dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || pid > INT_MAX || !end || *end) continue;
        if (process_is_named(e->d_name, s_process_name) && process_runs(e->d_name, exe))
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

int get_pid(void)
{
    // With several servers the first in the process listing wins: the lowest id.
    std::vector<pid_t> pids = server_pids();
    return pids.empty() ? 0 : static_cast<int>(pids.front());
}

// Sends SIGTERM to this installation's P2P servers only. 0, or -1 when none was found, otherwise
// the errno of a signal that could not be sent (a server that ended meanwhile is stopped).
static int stop_servers(void)
{
    std::vector<pid_t> pids = server_pids();
    if (pids.empty()) return -1;
    int r = 0;
    for (pid_t pid : pids)
        if (kill(pid, SIGTERM) != 0 && errno != ESRCH && r == 0) r = errno;
    return r;
}

void timer_check_p2pServer(cl_timer*)
{
    int pid = get_pid();
    const p2p_state_t seen = p2p_state();
    LOG_OUT(ET_DEBUG, "old progress_id:%d ,tmp_progress_id:%d ,g_reload_p2p: %d ,g_delete_flag: %d ,", progress_id, pid,
            seen.reload_p2p, seen.delete_flag);
    // A change during a manager update is not remembered: the first check after it reloads.
    if (pid != progress_id && !upgrade_settings().mgr_updating) {
        progress_id = pid;
        LOG_OUT(ET_INFO, "start reload data");
        load_all_packages();
    }
    // Read again: a reload just started has cleared the wish, and one reload is enough.
    const p2p_state_t now = p2p_state();
    if (now.reload_p2p != 0 && now.delete_flag == 0 && !upgrade_settings().mgr_updating) {
        LOG_OUT(ET_INFO, "start reload data for missing data");
        load_all_packages();
    }
    cl_timer_start(PERIOD_CHECK_P2P_SERVER, timer_check_p2pServer, nullptr);
}

void get_mgr_ips(std::set<std::string>& ips)
{
    // Unresolved, the directory the catalogue last found is read.
    (void)mgr_dir_refresh("@/../");
    char path[260];
    str_snprintf(path, sizeof(path), "%s/config/listen_config.ini", upgrade_mgr_dir());
    ini_file* ini = ini_file_load(path);
    if (!ini) {
        // No file means no addresses; a file that exists but cannot be read says nothing, so the
        // addresses we had stay (else its return would look like a set of new addresses).
        if (errno == ENOENT) ips.clear();
        LOG_OUT(ET_WARN, "fail to open file:%s", path);
        return;
    }
    ips.clear();
    for (unsigned n = 0;; n++) {
        char key[32];
        snprintf(key, sizeof(key), "ip%u", n);
        const char* ip = ini_file_get(ini, "ip", key);
        if (!ip) break;
        ips.insert(ip);
    }
    ini_file_free(ini);
}

void p2p_watch_read_mgr_ips(void)
{
    get_mgr_ips(g_mgr_ips);
}

void check_ip_changed(void)
{
    if (s_p2p_restart && p2p_state().complete_load != 0) {
        int r = stop_servers();
        if (r != 0) LOG_OUT(ET_ERROR, "execute %s failed, err = %d", ("kill " + server_exe()).c_str(), r);
        get_mgr_ips(g_mgr_ips);
        s_p2p_restart = false;
        return;
    }
    std::set<std::string> current;
    get_mgr_ips(current);
    for (const std::string& ip : current) {
        if (g_mgr_ips.count(ip) || s_p2p_restart) continue;
        LOG_OUT(ET_INFO, "new manager address %s, the P2P server is stopped once publication is complete", ip.c_str());
        s_p2p_restart = true;
    }
}

void p2p_watch_reset_for_test(void)
{
    progress_id = 0;
    s_p2p_restart = false;
    g_mgr_ips.clear();
    s_process_name = P2P_SERVER_NAME;
}

void p2p_watch_set_process_name_for_test(const char* name)
{
    s_process_name = name ? name : P2P_SERVER_NAME;
}

int p2p_watch_progress_id_for_test(void)
{
    return progress_id;
}

bool p2p_watch_restart_pending_for_test(void)
{
    return s_p2p_restart;
}
