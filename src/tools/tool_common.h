// Small pieces the command-line tools share: exit codes, number parsing, waiting for one reply.
#pragma once
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cl_event.h"
#include "lum_ipc.h"

enum { EXIT_OK = 0, EXIT_BUS = 1, EXIT_USAGE = 2, EXIT_NOREPLY = 3 };

// A whole decimal number of at most `max`.
inline bool parse_uint(const char* s, unsigned long max, unsigned long* out)
{
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s, &end, 10);
    if (errno || !end || *end || end == s || *s == '-' || v > max) return false;
    *out = v;
    return true;
}

// Runs getopt_long over argv (argv[0] is the command word; optind is reset here) with `opts`:
// --help ('h') prints `usage` on stdout and gives EXIT_OK, an unknown option prints it on stderr
// and gives EXIT_USAGE, every other option goes to `set(c)` with its argument in optarg, and a
// false from it prints "<tool>: bad value for --NAME: 'VALUE'" and gives EXIT_USAGE. -1 when
// every option was taken (optind then indexes the first word that is not one).
template <typename Set>
int tool_getopt(const char* tool, int argc, char** argv, const struct option* opts, void (*usage)(FILE*), Set set)
{
    int c, li = 0;
    optind = 1;
    while ((c = getopt_long(argc, argv, "", opts, &li)) != -1) {
        if (c == 'h') {
            usage(stdout);
            return EXIT_OK;
        }
        if (c == '?' || c == ':') {
            usage(stderr);
            return EXIT_USAGE;
        }
        if (!set(c)) {
            fprintf(stderr, "%s: bad value for --%s: '%s'\n", tool, opts[li].name, optarg ? optarg : "");
            return EXIT_USAGE;
        }
    }
    return -1;
}

// The outcome of one bus request; pass on_bus_reply and the record to lum_ipc_make_request*.
struct bus_reply {
    bool done = false;
    int result = 0;
    std::string body;
};

inline void on_bus_reply(int result, uint32_t, const void* msg, uint32_t size, void* ud)
{
    bus_reply* st = static_cast<bus_reply*>(ud);
    st->done = true;
    st->result = result;
    if (result == 0 && msg && size) st->body.assign(static_cast<const char*>(msg), size);
}

// Turns the loop until the reply (or its failure) arrived.
inline void wait_bus_reply(const bus_reply& st)
{
    while (!st.done) cl_event_loop_once();
}

// Starts the loop's timers and joins the bus as "<prefix><pid>" (`prefix` of four letters: the bus
// takes names of at most 9 bytes, the pid part has at most 5 digits). Null after "<tool>: cannot
// connect to the bus" on stderr, with the timers stopped again.
inline lum_ipc_st* tool_bus_connect(const char* tool, const char* prefix)
{
    timer_init();
    char name[16];
    snprintf(name, sizeof(name), "%.4s%05d", prefix, static_cast<int>(getpid() % 100000));
    lum_ipc_st* ipc = lum_ipc_create(name, 1);
    if (!ipc) {
        fprintf(stderr, "%s: cannot connect to the bus\n", tool);
        timer_uninit();
    }
    return ipc;
}
