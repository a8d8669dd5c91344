// lumbusd: the message bus broker and agent session gateway. Routes requests, replies and
// one-way messages between connections by destination address, keeps the runtime agent table
// (LMDB) and announces agent sessions with one-way message 1000. One thread, one libuv loop.
// It stays in the foreground in every case; --foreground copies log records to stderr.
// The wire format is in docs/bus-protocol.md. This file: options, the listening socket, signals,
// start and stop.
#include <getopt.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "autolog.h"
#include "dirutils.h"
#include "lum_ipc.h"
#include "lumbusd.h"
#include "tool_common.h"

broker_options s_opt;
uv_loop_t* s_loop;
bool s_stopping;

static uv_pipe_t s_server;
static uv_signal_t s_sig_term, s_sig_int;

static void handle_closed(uv_handle_t*) {}

static void on_signal(uv_signal_t*, int signo)
{
    if (s_stopping) return;
    s_stopping = true;
    LOG_OUT(ET_INFO, "signal %d, stopping", signo);
    uv_close(reinterpret_cast<uv_handle_t*>(&s_server), handle_closed);
    unlink(s_opt.socket_path.c_str());
    conn_close_all("broker stopping");
    uv_close(reinterpret_cast<uv_handle_t*>(&s_sig_term), handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&s_sig_int), handle_closed);
    conn_uninit();
    route_uninit();
}

static int mkdir_parents(const std::string& path)
{
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

// Binds the listening socket (mode 0660, group of the allowed gid). Returns the fd or -1.
static int listen_socket(const std::string& path)
{
    struct sockaddr_un sa {};
    if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
        fprintf(stderr, "lumbusd: socket path too long: %s\n", path.c_str());
        return -1;
    }
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size());
    if (mkdir_parents(path) != 0) {
        fprintf(stderr, "lumbusd: cannot create the directory of %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "lumbusd: %s exists and is not a socket\n", path.c_str());
            return -1;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        if (probe >= 0) close(probe);
        if (live) {
            fprintf(stderr, "lumbusd: another broker is listening on %s\n", path.c_str());
            return -1;
        }
        unlink(path.c_str());  // left behind by a broker that did not stop cleanly
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    mode_t old = umask(0117);  // no window in which the socket is wider than 0660
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    umask(old);
    if (rc != 0 || listen(fd, 512) != 0) {
        fprintf(stderr, "lumbusd: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    chmod(path.c_str(), 0660);
    if (s_opt.allow_gid != getegid() && chown(path.c_str(), uid_t(-1), s_opt.allow_gid) != 0)
        fprintf(stderr, "lumbusd: cannot give %s to group %u: %s\n", path.c_str(), unsigned(s_opt.allow_gid),
                strerror(errno));
    return fd;
}

static void usage(FILE* out)
{
    fprintf(out,
            "usage: lumbusd [--socket PATH] [--rdb PATH] [--hostid N] [--allow-uid UID] [--allow-gid GID]\n"
            "               [--log-level N] [--log-dir DIR] [--foreground]\n"
            "               [--max-connections N] [--max-buffered MIB] [--stall-timeout MS]\n");
}

enum { OPT_MAX_CONNS = 256, OPT_MAX_BUFFERED, OPT_STALL };

static const struct option s_long_opts[] = {
    {"socket", required_argument, nullptr, 's'},
    {"rdb", required_argument, nullptr, 'r'},
    {"hostid", required_argument, nullptr, 'H'},
    {"allow-uid", required_argument, nullptr, 'u'},
    {"allow-gid", required_argument, nullptr, 'g'},
    {"log-level", required_argument, nullptr, 'l'},
    {"log-dir", required_argument, nullptr, 'L'},
    {"foreground", no_argument, nullptr, 'f'},
    {"max-connections", required_argument, nullptr, OPT_MAX_CONNS},
    {"max-buffered", required_argument, nullptr, OPT_MAX_BUFFERED},
    {"stall-timeout", required_argument, nullptr, OPT_STALL},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The documented (long) name of an option, whichever way it was given.
static const char* long_name(int ch)
{
    for (const struct option* o = s_long_opts; o->name; o++)
        if (o->val == ch) return o->name;
    return "?";
}

// Numeric options: false when the value is no number or out of its range.
static bool set_number(int ch, uint32_t v)
{
    switch (ch) {
    case 'H':
        if (v == 0) return false;  // 0 stands for "this manager" on the wire
        s_opt.hostid = v;
        return true;
    case 'u': s_opt.allow_uid = uid_t(v); return true;
    case 'g': s_opt.allow_gid = gid_t(v); return true;
    case 'l': s_opt.level = int(v); return true;
    case OPT_MAX_CONNS:
        if (v == 0) return false;
        s_opt.max_conns = v;
        return true;
    case OPT_MAX_BUFFERED:
        if (v == 0 || v > 65536) return false;
        s_opt.max_held = size_t(v) << 20;
        return true;
    case OPT_STALL:
        if (v == 0) return false;
        s_opt.stall_ms = v;
        return true;
    default: return false;
    }
}

int main(int argc, char** argv)
{
    char buf[4096];
    s_opt.socket_path = lum_ipc_socket_path(buf, sizeof(buf)) ?: "";
    s_opt.rdb_path = dirutils_platform_path(nullptr, "LUM_RDB_PATH", "/run/lum/rdb", buf, sizeof(buf)) ?: "";
    s_opt.allow_uid = getuid();
    s_opt.allow_gid = getgid();

    int ch;
    while ((ch = getopt_long(argc, argv, "s:r:H:u:g:l:L:fh", s_long_opts, nullptr)) != -1) {
        unsigned long v;
        switch (ch) {
        case 's': s_opt.socket_path = optarg; break;
        case 'r': s_opt.rdb_path = optarg; break;
        case 'L': s_opt.log_dir = optarg; break;
        case 'f': s_opt.foreground = true; break;
        case 'H':
        case 'u':
        case 'g':
        case 'l':
        case OPT_MAX_CONNS:
        case OPT_MAX_BUFFERED:
        case OPT_STALL:
            if (!parse_uint(optarg, UINT32_MAX, &v) || !set_number(ch, uint32_t(v))) {
                fprintf(stderr, "lumbusd: bad value for --%s: %s\n", long_name(ch), optarg);
                return 2;
            }
            break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    s_log_level = s_opt.level;
    signal(SIGPIPE, SIG_IGN);
    // Buffers of large frames come from mmap and go back to the system when released, so that
    // the bound on partial frames bounds the memory too (glibc would otherwise raise the
    // threshold after the first release and keep such buffers in its heap).
    mallopt(M_MMAP_THRESHOLD, 256 << 10);

    // The broker never forks: supervisors and scripts keep its pid. Socket and table exist
    // before the first log record, so a starter may connect as soon as the socket appears.
    if (mkdir_parents(s_opt.rdb_path) != 0 || session_open(s_opt.rdb_path.c_str()) != 0) {
        fprintf(stderr, "lumbusd: cannot open the agent table at %s\n", s_opt.rdb_path.c_str());
        return 1;
    }
    int fd = listen_socket(s_opt.socket_path);
    if (fd < 0) {
        session_close();
        return 1;
    }
    if (s_opt.log_dir.empty() && !s_opt.foreground)
        s_opt.log_dir = dirutils_sysroot_path("/var/log/lum", buf, sizeof(buf)) ?: "";
    if (!s_opt.log_dir.empty()) autolog_init(s_opt.log_dir.c_str(), 5);
    if (s_opt.foreground) autolog_set_stderr(true);

    s_loop = uv_default_loop();
    uv_pipe_init(s_loop, &s_server, 0);
    if (uv_pipe_open(&s_server, fd) != 0 ||
        uv_listen(reinterpret_cast<uv_stream_t*>(&s_server), 512, conn_on_accept) != 0) {
        LOG_OUT(ET_ERROR, "cannot serve %s", s_opt.socket_path.c_str());
        unlink(s_opt.socket_path.c_str());
        return 1;
    }
    uv_signal_init(s_loop, &s_sig_term);
    uv_signal_start(&s_sig_term, on_signal, SIGTERM);
    uv_signal_init(s_loop, &s_sig_int);
    uv_signal_start(&s_sig_int, on_signal, SIGINT);
    conn_init();
    route_init();

    LOG_OUT(ET_INFO, "lumbusd listening on %s, host id %u, table %s", s_opt.socket_path.c_str(), s_opt.hostid,
            s_opt.rdb_path.c_str());
    LOG_OUT(ET_INFO, "limits: %u connections, %zu MiB of partial frames, stalled frames dropped after %u ms",
            s_opt.max_conns, s_opt.max_held >> 20, s_opt.stall_ms);
    uv_run(s_loop, UV_RUN_DEFAULT);

    session_close();
    uv_loop_close(s_loop);
    LOG_OUT(ET_INFO, "lumbusd stopped");
    autolog_uninit();
    return 0;
}
