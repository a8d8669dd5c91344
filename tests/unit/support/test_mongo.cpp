// Test support: FerretDB over PostgreSQL for the test process, per-test database names, opening the store.
#include "test_mongo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "store/store.h"
#include "store/store_internal.h"

namespace {

// Gives tests a FerretDB server, names for their databases, a client and an opened store.
// FerretInstance drives the stack script through run_script() and polls with ping() until the
// server answers. test_mongo_uri() picks the server from the environment or starts one shared
// private instance, and test_mongo_client() connects to what it returns. The client and that
// instance are process-wide statics, released together at exit.
void driver_init_once()
{
    // mongoc_init is idempotent; the store never shuts the driver down in tests (see store_test_open).
    static bool s_done = false;
    if (!s_done) {
        mongoc_init();
        s_done = true;
    }
}

std::string make_temp_dir(const char* prefix)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    char* made = mkdtemp(tmpl.data());
    return made ? std::string(made) : std::string();
}


// True when a server at `uri` answers { ping: 1 } within a short time.
bool ping(const std::string& uri)
{
    driver_init_once();
    // The timeouts are short because FerretInstance::start() calls this repeatedly while the
    // server may still be coming up. The "/" before the options is added here, so `uri` must not
    // end in one.
    std::string full = uri + "/?serverSelectionTimeoutMS=500&connectTimeoutMS=500&socketTimeoutMS=2000";
    mongoc_client_t* client = mongoc_client_new(full.c_str());
    if (!client) return false;
    bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
    bson_error_t err;
    bool ok = mongoc_client_command_simple(client, "admin", cmd, nullptr, nullptr, &err);
    bson_destroy(cmd);
    mongoc_client_destroy(client);
    return ok;
}

FerretInstance* s_private = nullptr;
mongoc_client_t* s_client = nullptr;

void at_exit_cleanup()
{
    // The client goes first, while its server is still up; deleting the instance then stops the
    // server and removes its directory.
    if (s_client) {
        mongoc_client_destroy(s_client);
        s_client = nullptr;
    }
    delete s_private;
    s_private = nullptr;
}

std::string s_ini_dir;

}  // namespace

// ---- FerretInstance ----

namespace {

// scripts/ of the source tree: this file is tests/unit/support/test_mongo.cpp, and the build
// compiles it by its absolute path.
std::string scripts_dir()
{
    // Four steps up: support, unit, tests, then the root of the tree, where scripts/ lies.
    std::filesystem::path here(__FILE__);
    return (here.parent_path().parent_path().parent_path().parent_path() / "scripts").string();
}

// Runs `bash SCRIPT ARGS...` with its output appended to `log`; true when it exits 0.
bool run_script(const std::string& script, const std::vector<std::string>& args, const std::string& log)
{
    std::vector<std::string> all = {"bash", scripts_dir() + "/" + script};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer to the strings in `all`, which must stay unchanged until execvp. Building
    // the array before the fork leaves the child little to do.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        // With /dev/null as its input the script cannot consume or wait on the stdin of the test
        // process.
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        execvp("bash", argv.data());
        // _exit skips the atexit handlers inherited from the test process, which would otherwise
        // stop its server and delete its directories from the child.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait; without the retry, `status` would be read before the script
    // had ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

FerretInstance::~FerretInstance()
{
    // The servers must stop before their directory goes, and the stop script also logs into it.
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string FerretInstance::uri() const
{
    return "mongodb://127.0.0.1:" + std::to_string(port_);
}

bool FerretInstance::start()
{
    if (running_) return true;
    // The directory and port are chosen once and survive stop(), so a restart finds the same data
    // at the same URI.
    if (dir_.empty()) dir_ = make_temp_dir("upgraded-ferret-");
    if (dir_.empty()) return false;
    if (port_ == 0) port_ = test_free_loopback_port();
    if (port_ == 0) return false;
    // The stack script's watchdog stops both servers once this process is gone, crash included,
    // and removes the directory.
    std::string log = dir_ + "/stack.log";
    std::vector<std::string> args = {
        "db-start", dir_, "--port", std::to_string(port_), "--owner", std::to_string(getpid()), "--remove"};
    if (throwaway_) args.push_back("--throwaway");
    if (!run_script("stack.sh", args, log)) {
        fprintf(stderr, "FerretInstance: the database did not start (see %s)\n", log.c_str());
        return false;
    }
    // Set before the first ping, because stop() does nothing while running_ is false and must work
    // if the server never answers.
    running_ = true;
    pg_url_ = read_line(dir_ + "/db/pg_url");
    // The pauses alone add up to 10 s (100 times 100 ms); the time each failed ping takes comes on
    // top.
    for (int i = 0; i < 100; i++) {
        if (ping(uri())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fprintf(stderr, "FerretInstance: no answer on %s\n", uri().c_str());
    stop();
    return false;
}

void FerretInstance::stop()
{
    if (!running_) return;
    run_script("stack.sh", {"db-stop", dir_}, dir_ + "/stack.log");
    running_ = false;
}

int test_free_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    int port = 0;
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

bool bench_database(FerretInstance& own, std::string& uri, std::string& pg_url)
{
    if (!uri.empty()) return true;
    if (!own.start()) {
        fprintf(stderr, "cannot start FerretDB over PostgreSQL\n");
        return false;
    }
    uri = own.uri();
    pg_url = own.pg_url();
    return true;
}

bool test_pg_index(const std::string& pg_url, const std::string& db, const std::vector<std::string>& pairs)
{
    if (pg_url.empty()) return false;
    std::vector<std::string> args = {pg_url, db};
    args.insert(args.end(), pairs.begin(), pairs.end());
    std::string log =
        std::filesystem::temp_directory_path() / ("upgraded-pg-index-" + std::to_string(getpid()) + ".log");
    bool ok = run_script("pg_index.sh", args, log);
    // The log is kept only when the script failed, for the message to point to.
    if (!ok) fprintf(stderr, "test_pg_index: pg_index.sh failed (see %s)\n", log.c_str());
    else unlink(log.c_str());
    return ok;
}

// ---- process-wide server and names ----

std::string test_mongo_uri()
{
    const char* env = getenv("UPGRADED_TEST_MONGO_URI");
    if (env && *env) {
        std::string uri = env;
        while (!uri.empty() && uri.back() == '/') uri.pop_back();
        return uri;
    }
    // The instance is created once even if its start fails: later calls do not try again but
    // return an empty text, as running() is false.
    if (!s_private) {
        s_private = new FerretInstance();
        atexit(at_exit_cleanup);
        if (!s_private->start()) {
            fprintf(stderr, "test_mongo_uri: could not start a private FerretDB\n");
            return std::string();
        }
    }
    return s_private->running() ? s_private->uri() : std::string();
}

std::string test_db_name()
{
    std::string full = "unknown";
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    if (info) full = std::string(info->test_suite_name()) + "_" + info->name();
    std::string clean;
    for (char c : full) clean += (isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
    std::string name = "t_" + std::to_string(getpid()) + "_" + clean;
    const size_t max = 63;
    // The tail is 9 characters, "_" and 8 hex digits, so a long name keeps its first 54 and ends
    // at exactly 63. The process id stands at the front and is not cut.
    if (name.size() > max) {
        // FNV-1a keeps cut names of different tests apart.
        uint32_t h = 2166136261u;
        for (char c : full) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        char tail[10];
        snprintf(tail, sizeof(tail), "_%08x", h);
        name = name.substr(0, max - strlen(tail)) + tail;
    }
    return name;
}

mongoc_client_t* test_mongo_client()
{
    if (!s_client) {
        driver_init_once();
        std::string uri = test_mongo_uri();
        if (uri.empty()) return nullptr;
        s_client = mongoc_client_new((uri + "/?serverSelectionTimeoutMS=5000").c_str());
        // With a private server, test_mongo_uri() has already registered the handler; only a
        // server from the environment leaves that to this line.
        if (!s_private) atexit(at_exit_cleanup);
    }
    return s_client;
}

void test_mongo_drop_db(const std::string& db, mongoc_client_t* client)
{
    if (!client) client = test_mongo_client();
    if (!client) return;
    mongoc_database_t* d = mongoc_client_get_database(client, db.c_str());
    bson_error_t err;
    mongoc_database_drop(d, &err);
    mongoc_database_destroy(d);
}

// ---- the store on a test database ----

int store_test_open(const std::string& uri, const std::string& db)
{
    driver_init_once();
    if (s_ini_dir.empty()) {
        s_ini_dir = make_temp_dir("upgraded-store-");
        // Registered after s_ini_dir was constructed, so the handler runs before the string is
        // destroyed.
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(s_ini_dir, ec);
        });
    }
    std::string path = s_ini_dir + "/mongodb.ini";
    {
        // The inner scope closes the stream, so the whole file is on disk before init_mongodb
        // reads it.
        std::ofstream out(path, std::ios::trunc);
        out << "[config]\nurl = " << uri << "\n\n[db]\nname = " << db << "\n";
    }
    db_reset_for_test();
    db_set_connect_wait_for_test(0);
    db_set_driver_cleanup_for_test(false);
    return init_mongodb(path.c_str());
}

void store_test_close()
{
    // The store is shut down while its state still exists; the reset then lets the next test start
    // afresh.
    destroy_mongodb();
    db_reset_for_test();
}
