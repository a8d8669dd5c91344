// upgradectl: the operator's command line for the upgrade service. Every control command has a
// name (manager-update, rule-update, brand, reload, dump); `send CMD [BODY]` sends any command
// number with any body and writes the reply bytes as they came. Exit 0 when a reply came (an
// empty one too), 3 when none came in time, 1 when the bus could not be used (or the dump could
// not be read), 2 on a usage error.
//   upgradectl status [...]   upgrade states per component from the database (status.cpp)
//   upgradectl metrics [...]  the service's metrics file, as its upgrade.ini names it
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cl_event.h"
#include "core/core.h"
#include "dirutils.h"
#include "lum_ipc.h"
#include "protocol/protocol.h"
#include "ctl.h"
#include "status.h"
#include "tool_common.h"

namespace {

void usage(FILE* out)
{
    fprintf(out,
            "usage: upgradectl [--socket PATH] [--timeout S] COMMAND ...\n"
            "  manager-update begin|end  the manager itself is being updated / has been updated (14)\n"
            "  rule-update STATE         rule update state: start, updating, success, failed or 1-4 (15)\n"
            "  brand                     queue the brand package for every online agent whose brand differs (16)\n"
            "  reload                    reread the upgrade settings and re-evaluate every agent (20)\n"
            "  dump                      have the service write its debug dump and print it (100)\n"
            "  resume COMPONENT          release a component the rollout brake holds back (21): agent, virus,\n"
            "                            patch, ioa, ioc, brand or app\n"
            "  metrics [--config INI | --file PATH]   print the metrics file the service writes (default:\n"
            "                            \"[metrics] file\" of @/../config/upgrade.ini)\n"
            "  send CMD [BODY]           send control command CMD with BODY and print the reply as it came\n"
            "  status ...                upgrade states per component from the database (upgradectl status --help)\n"
            "  agent ID ...              one agent: versions, states, queue place (22; upgradectl agent --help)\n"
            "  --socket PATH    bus socket (default: $LUM_BUS_SOCKET)\n"
            "  --timeout S      seconds to wait for the reply (default 5)\n"
            "exit status: 0 reply received, 3 no reply in time, 1 bus error, 2 usage error\n");
}

// Sends one control command to "mgr_um" and waits for the reply; the exit code, the reply in *reply.
int request(unsigned long cmd, const std::string& body, unsigned long timeout, std::string* reply)
{
    lum_ipc_st* ipc = tool_bus_connect("upgradectl", "uctl");
    if (!ipc) return EXIT_BUS;
    lum_addr_st* to = lum_addr_create("mgr_um", LUM_LOC_MGR, 2);
    bus_reply st;
    int r = lum_ipc_make_request(ipc, to, static_cast<uint32_t>(cmd), body.data(), static_cast<uint32_t>(body.size()),
                                 on_bus_reply, &st, static_cast<int>(timeout));
    if (r == 0) wait_bus_reply(st);
    int rc;
    if (r != 0) {
        fprintf(stderr, "upgradectl: %s\n", lum_ipc_strerror(r));
        rc = EXIT_BUS;
    } else if (st.result == 0) {
        *reply = st.body;
        rc = EXIT_OK;
    } else if (st.result == LUM_ERR_TIMEOUT) {
        fprintf(stderr, "upgradectl: no reply within %lu s\n", timeout);
        rc = EXIT_NOREPLY;
    } else {
        fprintf(stderr, "upgradectl: %s\n", lum_ipc_strerror(st.result));
        rc = EXIT_BUS;
    }
    lum_addr_destroy(to);
    lum_ipc_destroy(ipc);
    timer_uninit();
    return rc;
}

// A named command: its reply on a line of its own (nothing for an empty reply).
int named(unsigned long cmd, const std::string& body, unsigned long timeout)
{
    std::string reply;
    int rc = request(cmd, body, timeout, &reply);
    if (rc == EXIT_OK && !reply.empty()) printf("%s\n", reply.c_str());
    return rc;
}

// The state text the service expects for a rule update: a name or the number itself.
bool rule_state(const char* arg, std::string* out)
{
    const char* names[] = {"start", "updating", "success", "failed"};
    for (int i = 0; i < 4; i++) {
        if (strcmp(arg, names[i]) == 0) {
            *out = std::to_string(i + 1);
            return true;
        }
    }
    unsigned long v = 0;
    if (!parse_uint(arg, UINT32_MAX, &v)) return false;
    *out = std::to_string(v);
    return true;
}

// Copies the open file to stdout and closes it; EXIT_BUS when reading `path` failed on the way.
int print_and_close(FILE* f, const char* path)
{
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) fwrite(buf, 1, n, stdout);
    bool failed = ferror(f);
    int err = errno;
    fclose(f);
    if (failed) {
        fprintf(stderr, "upgradectl: cannot read %s: %s\n", path, strerror(err));
        return EXIT_BUS;
    }
    return EXIT_OK;
}

// The service writes the dump before it replies; anything else at the path (a file older than the
// request, a directory, a link, a pipe) is not the dump of this request: the service did not
// manage to write it (its log says why). The request time is read from the coarse clock the kernel
// stamps files with: the fine clock can be a few milliseconds ahead of it, and a dump written just
// after a second began would then look older than a request made before it.
int dump(unsigned long timeout)
{
    char path[4096];
    if (!dirutils_sysroot_path(CTRL_DUMP_PATH, path, sizeof(path))) {
        fprintf(stderr, "upgradectl: dump path too long\n");
        return EXIT_BUS;
    }
    struct timespec asked;
    clock_gettime(CLOCK_REALTIME_COARSE, &asked);
    std::string reply;
    int rc = request(CTRL_CMD_DUMP, "", timeout, &reply);
    if (rc != EXIT_OK) return rc;
    // Never a link (the service never makes one), and a pipe planted there must not block us.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0) {
        fprintf(stderr, "upgradectl: cannot read %s: %s\n", path, strerror(errno));
        if (f) fclose(f);
        else if (fd >= 0) close(fd);
        return EXIT_BUS;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "upgradectl: %s is not a regular file: the service could not write it (see its log)\n", path);
        fclose(f);
        return EXIT_BUS;
    }
    if (st.st_mtim.tv_sec < asked.tv_sec) {
        fprintf(stderr, "upgradectl: %s was not rewritten by the service (see its log)\n", path);
        fclose(f);
        return EXIT_BUS;
    }
    return print_and_close(f, path);
}

// The metrics file as the service last wrote it: `--file PATH`, else the path the installation's
// upgrade.ini names (`--config INI`, default @/../config/upgrade.ini).
int metrics(int args, char** arg)
{
    std::string file, config;
    for (int i = 0; i < args; i++) {
        if (i + 1 < args && !strcmp(arg[i], "--file")) file = arg[++i];
        else if (i + 1 < args && !strcmp(arg[i], "--config")) config = arg[++i];
        else {
            fprintf(stderr, "usage: upgradectl metrics [--config INI | --file PATH]\n");
            return EXIT_USAGE;
        }
    }
    if (file.empty()) {
        char path[4096];
        if (config.empty()) {
            if (dirutils_path_transform("@/../config/upgrade.ini", path, sizeof(path)) != 0) path[0] = '\0';
            config = path;
        }
        if (metrics_file_setting(config.c_str(), path, sizeof(path)) != 0 || !path[0]) {
            fprintf(stderr, "upgradectl: metrics are off: no [metrics] file in %s\n", config.c_str());
            return EXIT_BUS;
        }
        file = path;
    }
    FILE* f = fopen(file.c_str(), "r");
    if (!f) {
        fprintf(stderr, "upgradectl: cannot read %s: %s\n", file.c_str(), strerror(errno));
        return EXIT_BUS;
    }
    return print_and_close(f, file.c_str());
}

bool is_component_name(const char* name)
{
    for (const char* c : UPGRADE_COMPONENT_NAMES)
        if (!strcmp(name, c)) return true;
    return false;
}

}  // namespace

int upgradectl_request(unsigned long cmd, const std::string& body, unsigned long timeout, std::string* reply)
{
    return request(cmd, body, timeout, reply);
}

int main(int argc, char** argv)
{
    static const struct option opts[] = {
        {"socket", required_argument, nullptr, 's'},
        {"timeout", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    unsigned long timeout = 5;
    int c;
    while ((c = getopt_long(argc, argv, "+s:t:h", opts, nullptr)) != -1) {
        switch (c) {
        case 's': lum_ipc_set_socket(optarg); break;
        case 't':
            if (!parse_uint(optarg, 3600, &timeout) || timeout == 0) {
                fprintf(stderr, "upgradectl: --timeout takes 1 to 3600 seconds\n");
                return EXIT_USAGE;
            }
            break;
        case 'h': usage(stdout); return EXIT_OK;
        default: usage(stderr); return EXIT_USAGE;
        }
    }
    if (optind < argc && strcmp(argv[optind], "status") == 0) return upgradectl_status(argc - optind, argv + optind);
    if (optind >= argc) {
        usage(stderr);
        return EXIT_USAGE;
    }
    const std::string word = argv[optind];
    const int args = argc - optind - 1;  // after the command word
    char** arg = argv + optind + 1;

    if (word == "manager-update" && args == 1 && (!strcmp(arg[0], "begin") || !strcmp(arg[0], "end")))
        return named(CTRL_CMD_MANAGER_UPDATE, strcmp(arg[0], "begin") == 0 ? "0" : "1", timeout);
    if (word == "rule-update" && args == 1) {
        std::string state;
        if (!rule_state(arg[0], &state)) {
            fprintf(stderr, "upgradectl: rule-update takes start, updating, success, failed or a number\n");
            return EXIT_USAGE;
        }
        std::string body = "{\"updateState\":\"" + state + "\",\"startTimestamp\":\"" +
                           std::to_string(static_cast<long long>(time(nullptr))) + "\"}";
        return named(CTRL_CMD_RULE_UPDATE, body, timeout);
    }
    if (word == "brand" && args == 0) return named(CTRL_CMD_BRAND, "", timeout);
    if (word == "reload" && args == 0) return named(CTRL_CMD_RELOAD, "", timeout);
    if (word == "dump" && args == 0) return dump(timeout);
    if (word == "metrics") return metrics(args, arg);
    if (word == "resume" && args == 1) {
        if (!is_component_name(arg[0])) {
            fprintf(stderr, "upgradectl: resume takes agent, virus, patch, ioa, ioc, brand or app\n");
            return EXIT_USAGE;
        }
        return named(CTRL_CMD_RESUME, arg[0], timeout);
    }
    if (word == "agent") return upgradectl_agent(args + 1, argv + optind, timeout);
    if (word == "send" && (args == 1 || args == 2)) {
        unsigned long cmd = 0;
        if (!parse_uint(arg[0], UINT32_MAX, &cmd)) {
            fprintf(stderr, "upgradectl: CMD must be a number, not '%s'\n", arg[0]);
            return EXIT_USAGE;
        }
        std::string reply;
        int rc = request(cmd, args == 2 ? arg[1] : "", timeout, &reply);
        if (rc == EXIT_OK) fwrite(reply.data(), 1, reply.size(), stdout);
        return rc;
    }
    usage(stderr);
    return EXIT_USAGE;
}
