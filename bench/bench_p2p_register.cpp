// Registration throughput against P2PServer on loopback: N calls of the service's
// p2p_register_packages (body building, the transport on the event loop, reply parsing), against the bare HTTP
// round trip of the same request through libcurl (a fresh handle per request, as the transport
// does, and one reused handle for contrast), and the server's own time per request from its log.
// Prints registrations per second and the share of a registration spent in the transport.
//
//   bench_p2p_register [--requests N] [--rounds K] [--server PATH]
//
// N defaults to 2000, K (best of) to 3. The server is started from the build (bin/P2PServer) with
// a private state file, no preparation time and a bound above N, so every registration is
// accepted with code 1.
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cl_event.h"
#include "distribution/distribution.h"
#include "distribution/distribution_internal.h"

namespace {

typedef std::chrono::steady_clock Clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Server {
    pid_t pid = -1;
    int port = 0;
};

// Starts the server with --port 0 and reads the port from its "listening" line.
bool start_server(const std::string& bin, const std::filesystem::path& dir, int bound, Server& out)
{
    std::filesystem::create_directories(dir / "conf");
    std::ofstream(dir / "conf" / "config.json")
        << "{\"master_server\": {\"inner_port\": 0, \"sever_concurrency\": 16}}";
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string config = (dir / "conf" / "config.json").string(), state = (dir / "state.json").string(),
                      log = (dir / "p2pserver.log").string(), conc = std::to_string(bound);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(bin.c_str(), "P2PServer", "--config", config.c_str(), "--state", state.c_str(), "--forget",
              "--prepare-ms", "0", "--port", "0", "--concurrency", conc.c_str(), "--log", log.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    const char* prefix = "P2PServer listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
        fprintf(stderr, "P2PServer did not start: %s\n", line.c_str());
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return false;
    }
    out.pid = pid;
    out.port = atoi(line.c_str() + strlen(prefix));
    return true;
}

void stop_server(Server& s)
{
    if (s.pid <= 0) return;
    kill(s.pid, SIGTERM);
    waitpid(s.pid, nullptr, 0);
    s.pid = -1;
}

// The reply is collected as the transport collects it.
size_t sink(void* data, size_t size, size_t nmemb, void* ctx)
{
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size * nmemb);
    return size * nmemb;
}

std::string body_of(int i)
{
    char buf[256];
    snprintf(buf, sizeof(buf),
             "{\"client_ip\":\"127.0.0.1\", \"file_url\":\"http://127.0.0.1:853/packages/bench/raw_%06d.tgz\", "
             "\"hash_value\":\"0123456789abcdef0123456789abcdef\", \"hash_type\":1, \"version\":\"1.0\"}",
             i);
    return buf;
}

// N bare POSTs of a registration body; `reuse` keeps one handle (and its connection) for all.
double bare_round_trips(const std::string& url, int n, bool reuse, int base)
{
    CURL* shared = reuse ? curl_easy_init() : nullptr;
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    std::string reply;
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        const std::string body = body_of(base + i);
        reply.clear();
        CURL* h = reuse ? shared : curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60000L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        long status = 0;
        if (curl_easy_perform(h) != CURLE_OK || curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
            status != 200) {
            fprintf(stderr, "bare request %d failed (HTTP %ld)\n", i, status);
            exit(1);
        }
        if (!reuse) curl_easy_cleanup(h);
    }
    const double t = seconds_since(t0);
    if (shared) curl_easy_cleanup(shared);
    curl_slist_free_all(headers);
    return t;
}

// Drops every task, so each measured run starts from an empty server (its per-request time grows
// with the number of tasks it holds).
void reset_tasks(int port)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/admin/reset";
    std::string reply;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{\"tasks\": true}");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK || curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200) {
        fprintf(stderr, "reset failed\n");
        exit(1);
    }
    curl_easy_cleanup(h);
}

// One registration as the service makes it: the request runs on the event loop (libcurl's multi
// interface on libuv), which is turned until the reply has been handled.
int register_on_loop(package_info_t& p)
{
    int ret = 0;
    bool done = false;
    p2p_register_packages(p, [&](int r, package_info_t& rec) {
        ret = r;
        p.task_id = rec.task_id;
        done = true;
    });
    while (!done) cl_event_loop_once();
    return ret;
}

double service_registrations(int n, int base)
{
    package_info_t p;
    p.type = 2;
    p.hash_type = 1;
    p.version = p.total_version = "1.0";
    p.package_md5 = "0123456789abcdef0123456789abcdef";
    char path[128];
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        snprintf(path, sizeof(path), "packages/bench/svc_%06d.tgz", base + i);
        p.package_path = path;
        p.package_name = path;
        if (register_on_loop(p) != 1 || p.task_id.size() != 32) {
            fprintf(stderr, "registration %d not accepted\n", i);
            exit(1);
        }
    }
    return seconds_since(t0);
}

// The "time spent" of every register line of the server's log, in seconds, in log order.
std::vector<double> server_times(const std::filesystem::path& log)
{
    std::ifstream in(log);
    std::string line;
    std::vector<double> out;
    const char* key = "p2ptask/register 200 ";
    while (std::getline(in, line)) {
        const size_t at = line.find(key);
        if (at != std::string::npos) out.push_back(atof(line.c_str() + at + strlen(key)) / 1000.0);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    int n = 2000, rounds = 3;
    std::string bin = std::string(TEST_BIN_DIR) + "/P2PServer";
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--requests") && i + 1 < argc) n = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--server") && i + 1 < argc) bin = argv[++i];
        else {
            fprintf(stderr, "usage: bench_p2p_register [--requests N] [--rounds K] [--server PATH]\n");
            return 2;
        }
    }
    if (n < 1 || rounds < 1) return 2;

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("bench_p2p_" + std::to_string(getpid()));
    Server server;
    // Every request of a run registers a task that stays until the next reset: the bound covers them.
    if (OstHttpInit() != 0 || !start_server(bin, dir, n + 64, server)) return 1;
    g_p2p_server_port = static_cast<uint32_t>(server.port);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/api/v1/ostfget/p2ptask/register";

    // Warm-up: the first connections and the server's first state writes.
    service_registrations(50, 900000);
    bare_round_trips(url, 50, false, 900000);

    // A reused connection waits about 27 ms per request (see the README), so that contrast runs
    // with fewer requests.
    const int n_reuse = std::min(n, 100);
    const std::filesystem::path log = dir / "p2pserver.log";
    double best_svc = 1e9, best_fresh = 1e9, best_reuse = 1e9, srv_sum = 0;
    long srv_lines = 0;
    for (int k = 0; k < rounds; k++) {
        reset_tasks(server.port);
        usleep(100000);  // the server's log and state writer settle
        const size_t before = server_times(log).size();
        best_svc = std::min(best_svc, service_registrations(n, k * n));
        usleep(100000);
        const std::vector<double> times = server_times(log);
        for (size_t i = before; i < times.size(); i++, srv_lines++) srv_sum += times[i];
        reset_tasks(server.port);
        best_fresh = std::min(best_fresh, bare_round_trips(url, n, false, k * n));
        reset_tasks(server.port);
        best_reuse = std::min(best_reuse, bare_round_trips(url, n_reuse, true, (rounds + k) * n));
    }
    stop_server(server);
    const double srv_per = srv_lines ? srv_sum / static_cast<double>(srv_lines) : 0;

    printf("registrations per round        : %d (best of %d)\n", n, rounds);
    printf("service p2p_register_packages  : %.1f /s, %.1f us each\n", n / best_svc, best_svc / n * 1e6);
    printf("bare POST, fresh handle        : %.1f /s, %.1f us each\n", n / best_fresh, best_fresh / n * 1e6);
    printf("bare POST, reused handle       : %.1f /s, %.1f us each (%d requests)\n", n_reuse / best_reuse,
           best_reuse / n_reuse * 1e6, n_reuse);
    printf("server's own time per request  : %.1f us (mean over the service's %ld requests)\n", srv_per * 1e6,
           srv_lines);
    printf("share in the transport         : %.1f %% (bare fresh-handle round trip / service call)\n",
           100.0 * best_fresh / best_svc);
    printf("  of which inside the server   : %.1f %%\n", 100.0 * srv_per / (best_svc / n));

    std::error_code ec;
    if (!getenv("BENCH_KEEP")) std::filesystem::remove_all(dir, ec);
    return 0;
}
