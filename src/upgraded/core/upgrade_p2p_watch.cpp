// Supervision of the P2P distribution server: a new server process (a restart) republishes the
// whole package set, and a manager address added to the listen configuration stops the server
// once publication is complete, so that it comes back listening on the new address.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "autolog.h"
#include "cl_event.h"
#include "core/core.h"
#include "core/core_internal.h"
#include "dirutils.h"
#include "distribution/distribution.h"
#include "ini_file.h"
#include "rules/rules.h"
#include "scheduler/scheduler.h"
#include "shell.h"
#include "str_util.h"

std::set<std::string> g_mgr_ips;

static const uint64_t PERIOD_CHECK_P2P_SERVER = 60000;
static const char* const P2P_SERVER_NAME = "P2PServer";

static int progress_id = 0;         // last seen P2P server process id, 0: none seen yet
static bool s_p2p_restart = false;  // an added address waits for the server to be stopped
static std::string s_process_name = P2P_SERVER_NAME;

// Whether /proc/<pid> is a live process named `name`: its command name (what the kernel keeps,
// as pidof compares it) or the last part of its first argument. Zombies are not servers.
static bool process_is_named(const char* pid, const std::string& name)
{
    std::string dir = std::string("/proc/") + pid;
    std::ifstream stat_file(dir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // "<pid> (<comm>) <state> ...": the command name may hold spaces and parentheses itself.
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    if (close + 2 < stat.size() && stat[close + 2] == 'Z') return false;
    if (stat.compare(open + 1, close - open - 1, name) == 0) return true;

    std::ifstream cmdline_file(dir + "/cmdline");
    std::string argv0;
    std::getline(cmdline_file, argv0, '\0');
    size_t slash = argv0.rfind('/');
    return (slash == std::string::npos ? argv0 : argv0.substr(slash + 1)) == name;
}

int get_pid(void)
{
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    long found = 0;
    while (struct dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || !end || *end) continue;
        // With several servers the first in the process listing wins: the lowest id.
        if (found && pid >= found) continue;
        if (process_is_named(e->d_name, s_process_name)) found = pid;
    }
    closedir(proc);
    return static_cast<int>(found);
}

void timer_check_p2pServer(cl_timer*)
{
    int pid = get_pid();
    LOG_OUT(ET_DEBUG, "old progress_id:%d ,tmp_progress_id:%d ,g_reload_p2p: %d ,g_delete_flag: %d ,", progress_id, pid,
            g_reload_p2p, g_delete_flag);
    // A change during a manager update is not remembered: the first check after it reloads.
    if (pid != progress_id && s_mgr_updating == 0) {
        progress_id = pid;
        LOG_OUT(ET_INFO, "start reload data");
        load_all_packages();
    }
    if (g_reload_p2p != 0 && g_delete_flag == 0 && s_mgr_updating == 0) {
        LOG_OUT(ET_INFO, "start reload data for missing data");
        load_all_packages();
    }
    cl_timer_start(PERIOD_CHECK_P2P_SERVER, timer_check_p2pServer, nullptr);
}

void get_mgr_ips(std::set<std::string>& ips)
{
    ips.clear();
    char dir[sizeof(g_mgr_dir)];
    if (dirutils_path_transform("@/../", dir, sizeof(dir)) == 0) str_strlcpy(g_mgr_dir, dir, sizeof(g_mgr_dir));
    char path[260];
    str_snprintf(path, sizeof(path), "%s/config/listen_config.ini", g_mgr_dir);
    ini_file* ini = ini_file_load(path);
    if (!ini) {
        LOG_OUT(ET_WARN, "fail to open file:%s", path);
        return;
    }
    for (unsigned n = 0;; n++) {
        char key[32];
        snprintf(key, sizeof(key), "ip%u", n);
        const char* ip = ini_file_get(ini, "ip", key);
        if (!ip) break;
        ips.insert(ip);
    }
    ini_file_free(ini);
}

void check_ip_changed(void)
{
    if (s_p2p_restart && g_complete_load != 0) {
        char cmd[256];
        str_snprintf(cmd, sizeof(cmd), "pidof %s |xargs kill", s_process_name.c_str());
        int r = shell_execute_timeout(cmd, 5);
        if (r != 0) LOG_OUT(ET_ERROR, "execute %s failed, err = %d", cmd, r);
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
