// upgradectl: the operator's command line for the upgrade service.
//   upgradectl [--socket PATH] [--timeout S] send CMD [BODY]
// sends control command CMD (with BODY as its bytes) to "mgr_um" and writes the reply bytes to
// stdout. Exit 0 when a reply came (an empty one too), 3 when none came in time, 1 when the bus
// could not be used, 2 on a usage error.
//   upgradectl status [...]   upgrade states per component from the database (status.cpp)
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cl_event.h"
#include "lum_ipc.h"
#include "status.h"
#include "tool_common.h"

static void usage(FILE* out)
{
    fprintf(out,
            "usage: upgradectl [--socket PATH] [--timeout S] send CMD [BODY]\n"
            "  send CMD [BODY]  send control command CMD to the upgrade service and print the reply\n"
            "  status ...       upgrade states per component from the database (upgradectl status --help)\n"
            "  --socket PATH    bus socket (default: $LUM_BUS_SOCKET)\n"
            "  --timeout S      seconds to wait for the reply (default 5)\n"
            "exit status: 0 reply received, 3 no reply in time, 1 bus error, 2 usage error\n");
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
    if (optind >= argc || strcmp(argv[optind], "send") != 0 || argc - optind < 2 || argc - optind > 3) {
        usage(stderr);
        return EXIT_USAGE;
    }
    unsigned long cmd = 0;
    if (!parse_uint(argv[optind + 1], UINT32_MAX, &cmd)) {
        fprintf(stderr, "upgradectl: CMD must be a number, not '%s'\n", argv[optind + 1]);
        return EXIT_USAGE;
    }
    const char* body = argc - optind == 3 ? argv[optind + 2] : "";

    timer_init();
    char name[16];  // the bus takes names of at most 9 bytes; the pid part has at most 5 digits
    snprintf(name, sizeof(name), "uctl%05d", static_cast<int>(getpid() % 100000));
    lum_ipc_st* ipc = lum_ipc_create(name, 1);
    if (!ipc) {
        fprintf(stderr, "upgradectl: cannot connect to the bus\n");
        timer_uninit();
        return EXIT_BUS;
    }
    lum_addr_st* to = lum_addr_create("mgr_um", LUM_LOC_MGR, 2);
    bus_reply st;
    int r = lum_ipc_make_request(ipc, to, static_cast<uint32_t>(cmd), body, static_cast<uint32_t>(strlen(body)),
                                 on_bus_reply, &st, static_cast<int>(timeout));
    if (r == 0) wait_bus_reply(st);
    int rc;
    if (r != 0) {
        fprintf(stderr, "upgradectl: %s\n", lum_ipc_strerror(r));
        rc = EXIT_BUS;
    } else if (st.result == 0) {
        fwrite(st.body.data(), 1, st.body.size(), stdout);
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
