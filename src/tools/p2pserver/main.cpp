// P2PServer: the local P2P distribution server's HTTP/JSON API as the upgrade service uses it, on
// 127.0.0.1 only, with its tasks in a state file and faults on request for tests and the demo.
// docs/p2pserver.md describes the endpoints, the files and the faults.
#include <getopt.h>
#include <jansson.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "dirutils.h"
#include "registry.h"
#include "server_log.h"
#include "tool_common.h"

namespace {

const char* const HOST = "127.0.0.1";
const int EXIT_RUNTIME = 1;  // cannot listen, or cannot keep the state file

httplib::Server s_svr;
std::mutex s_mu;
std::condition_variable s_cv;
bool s_stopping = false;
std::chrono::steady_clock::time_point s_refuse_until;
bool s_stop_requested = false;    // the listener of the current round has been told to stop
std::atomic<bool> s_done{false};  // the main thread left the listener for good

void usage(FILE* out)
{
    fprintf(out,
            "usage: P2PServer [--config PATH] [--state PATH] [--forget] [--prepare-ms N] [--port N]\n"
            "                 [--concurrency N] [--log PATH] [--fault JSON]...\n"
            "  --config PATH     settings (default: conf/config.json beside the executable)\n"
            "  --state PATH      task state file (default: data/state.json beside the executable)\n"
            "  --forget          start with no tasks and no refused addresses (the state file is rewritten)\n"
            "  --prepare-ms N    milliseconds a registered task takes to be prepared (default 1000)\n"
            "  --port N          listen on port N instead of master_server.inner_port (0: any free port)\n"
            "  --concurrency N   tasks prepared at once instead of master_server.sever_concurrency\n"
            "  --log PATH        append the request log to PATH instead of stderr\n"
            "  --fault JSON      a fault from the start, as POST /admin/fault takes it (repeatable)\n"
            "Prints \"P2PServer listening on 127.0.0.1:PORT\" on stdout when it accepts requests.\n"
            "exit status: 0 after SIGTERM or SIGINT, 1 when it cannot listen or keep its state, 2 usage error\n");
}

// Stops the listener of this round once; a signal may come before it runs, so callers retry.
void stop_listener()
{
    std::lock_guard<std::mutex> lk(s_mu);
    if (!s_stop_requested && s_svr.is_running()) {
        s_stop_requested = true;
        s_svr.stop();
    }
}

void signal_thread(sigset_t set)
{
    int sig = 0;
    sigwait(&set, &sig);
    server_log("signal %d, stopping", sig);
    {
        std::lock_guard<std::mutex> lk(s_mu);
        s_stopping = true;
    }
    s_cv.notify_all();
    while (!s_done) {
        stop_listener();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reads "master_server"."inner_port" and "sever_concurrency"; a member left out keeps its default.
int read_config(const std::string& path, long* port, long* concurrency)
{
    json_error_t je;
    json_t* doc = json_load_file(path.c_str(), 0, &je);
    if (!doc) {
        fprintf(stderr, "P2PServer: cannot read %s: %s\n", path.c_str(), je.text);
        return -1;
    }
    int rc = -1;
    json_t* ms = json_object_get(doc, "master_server");
    json_t* p = json_object_get(ms, "inner_port");
    json_t* c = json_object_get(ms, "sever_concurrency");
    if (!json_is_object(ms)) fprintf(stderr, "P2PServer: %s: no object \"master_server\"\n", path.c_str());
    else if (p && (!json_is_integer(p) || json_integer_value(p) < 0 || json_integer_value(p) > 65535))
        fprintf(stderr, "P2PServer: %s: \"inner_port\" must be a port number\n", path.c_str());
    else if (c && (!json_is_integer(c) || json_integer_value(c) < 1))
        fprintf(stderr, "P2PServer: %s: \"sever_concurrency\" must be 1 or more\n", path.c_str());
    else {
        if (p) *port = (long)json_integer_value(p);
        if (c) *concurrency = (long)json_integer_value(c);
        rc = 0;
    }
    json_decref(doc);
    return rc;
}

std::string beside_exe(const char* rel)
{
    char buf[4096];
    std::string at = std::string("@/") + rel;
    if (dirutils_path_transform(at.c_str(), buf, sizeof(buf)) != 0) return rel;
    return buf;
}

}  // namespace

void listener_refuse(int64_t ms)
{
    {
        std::lock_guard<std::mutex> lk(s_mu);
        s_refuse_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    server_log("refusing connections for %lld ms", (long long)ms);
    stop_listener();
}

bool wait_unless_stopping(int64_t ms)
{
    std::unique_lock<std::mutex> lk(s_mu);
    return !s_cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return s_stopping; });
}

namespace {

// The command line.
struct server_options {
    std::string config = beside_exe("conf/config.json"), state = beside_exe("data/state.json"), log_path;
    std::vector<std::string> faults;
    bool forget = false;
    unsigned long prepare_ms = 1000, port_arg = 0, conc_arg = 0;
    bool port_set = false, conc_set = false;
};

// One option (getopt's character `ch`, its argument in optarg). False after a message on stderr.
bool set_option(int ch, server_options& o)
{
    switch (ch) {
    case 'c': o.config = optarg; break;
    case 's': o.state = optarg; break;
    case 'F': o.forget = true; break;
    case 'P':
        if (!parse_uint(optarg, 3600000, &o.prepare_ms)) {
            fprintf(stderr, "P2PServer: --prepare-ms takes 0 to 3600000\n");
            return false;
        }
        break;
    case 'p':
        if (!parse_uint(optarg, 65535, &o.port_arg)) {
            fprintf(stderr, "P2PServer: --port takes 0 to 65535\n");
            return false;
        }
        o.port_set = true;
        break;
    case 'C':
        if (!parse_uint(optarg, 1000000, &o.conc_arg) || o.conc_arg == 0) {
            fprintf(stderr, "P2PServer: --concurrency takes 1 to 1000000\n");
            return false;
        }
        o.conc_set = true;
        break;
    case 'l': o.log_path = optarg; break;
    case 'f': o.faults.push_back(optarg); break;
    }
    return true;
}

// -1 to go on, else the exit code (help, a usage error).
int parse_options(int argc, char** argv, server_options& o)
{
    static const struct option opts[] = {
        {"config", required_argument, nullptr, 'c'}, {"state", required_argument, nullptr, 's'},
        {"forget", no_argument, nullptr, 'F'},       {"prepare-ms", required_argument, nullptr, 'P'},
        {"port", required_argument, nullptr, 'p'},   {"concurrency", required_argument, nullptr, 'C'},
        {"log", required_argument, nullptr, 'l'},    {"fault", required_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
    };
    int ch;
    while ((ch = getopt_long(argc, argv, "c:s:FP:p:C:l:f:h", opts, nullptr)) != -1) {
        if (ch == 'h') {
            usage(stdout);
            return EXIT_OK;
        }
        if (ch == '?' || ch == ':') {
            usage(stderr);
            return EXIT_USAGE;
        }
        if (!set_option(ch, o)) return EXIT_USAGE;
    }
    if (optind != argc) {
        usage(stderr);
        return EXIT_USAGE;
    }
    return -1;
}

// Signals are taken by one thread, blocked before any other thread (the state writer, the HTTP
// workers) exists. A peer that goes away mid-reply must not kill the server.
sigset_t block_signals(void)
{
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// The faults given with --fault, as POST /admin/fault takes them. False after a message on stderr.
bool add_faults(const std::vector<std::string>& faults)
{
    for (const std::string& text : faults) {
        json_error_t je;
        json_t* doc = json_loads(text.c_str(), 0, &je);
        std::string err = doc ? "" : je.text;
        int rc = doc ? fault_add(doc, &err) : -1;
        json_decref(doc);
        if (rc != 0) {
            fprintf(stderr, "P2PServer: --fault %s: %s\n", text.c_str(), err.c_str());
            return false;
        }
    }
    return true;
}

// The request log: --log PATH (appended) or stderr. Null after a message when it cannot be opened.
FILE* open_log(const std::string& path)
{
    FILE* log = stderr;
    if (!path.empty() && !(log = fopen(path.c_str(), "ae"))) {
        fprintf(stderr, "P2PServer: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    server_log_to(log);
    return log;
}

void configure_server(void)
{
    s_svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
    s_svr.set_payload_max_length(16u << 20);
    // Address reuse for a quick restart, but not the library's port sharing: a second server on
    // the same port must fail, not take every other request.
    s_svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    api_install(s_svr);
}

bool bind_listener(long* port)
{
    if (*port != 0) return s_svr.bind_to_port(HOST, (int)*port);
    int any = s_svr.bind_to_any_port(HOST);
    if (any <= 0) return false;
    *port = any;
    return true;
}

// False when the next round is not to be listened: the server is stopping.
bool wait_for_round(void)
{
    std::unique_lock<std::mutex> lk(s_mu);
    // Refusing connections: nothing listens until the window has passed.
    s_cv.wait_until(lk, s_refuse_until, [] { return s_stopping; });
    if (s_stopping) return false;
    s_stop_requested = false;
    return true;
}

// Listens in rounds until a signal: a refusal window ends a round, the next one binds again.
// False when the first bind fails (logged).
bool serve(long port, long concurrency, const server_options& o)
{
    bool first = true;
    while (wait_for_round()) {
        if (!bind_listener(&port)) {
            if (first) {
                server_log("cannot listen on %s:%ld", HOST, port);
                return false;
            }
            // Reopening after a refusal window: the port may still be held briefly.
            if (!wait_unless_stopping(100)) break;
            continue;
        }
        if (first) {
            server_log("listening on %s:%ld, concurrency %ld, prepare %lu ms, state %s", HOST, port, concurrency,
                       o.prepare_ms, o.state.c_str());
            printf("P2PServer listening on %s:%ld\n", HOST, port);
            fflush(stdout);
            first = false;
        } else {
            server_log("listening again on %s:%ld", HOST, port);
        }
        s_svr.listen_after_bind();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    server_options o;
    int rc = parse_options(argc, argv, o);
    if (rc >= 0) return rc;
    sigset_t set = block_signals();

    long port = 8090, concurrency = 16;
    if (read_config(o.config, &port, &concurrency) != 0) return EXIT_USAGE;
    if (o.port_set) port = (long)o.port_arg;
    if (o.conc_set) concurrency = (long)o.conc_arg;
    if (!add_faults(o.faults)) return EXIT_USAGE;
    FILE* log = open_log(o.log_path);
    if (!log) return EXIT_RUNTIME;

    registry_configure(concurrency, (int64_t)o.prepare_ms);
    std::string err;
    if (registry_open(o.state, o.forget, &err) != 0) {
        server_log("state file: %s (--forget starts afresh)", err.c_str());
        return EXIT_RUNTIME;
    }
    std::thread sig_thread(signal_thread, set);
    configure_server();
    if (!serve(port, concurrency, o)) {
        sig_thread.detach();  // it waits for a signal that will never matter
        registry_close(&err);
        return EXIT_RUNTIME;
    }
    s_done = true;
    sig_thread.join();

    rc = EXIT_OK;
    if (registry_close(&err) != 0) {
        server_log("state not saved: %s", err.c_str());
        rc = EXIT_RUNTIME;
    }
    server_log("stopped");
    if (log != stderr) fclose(log);
    return rc;
}
