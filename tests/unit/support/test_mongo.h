// Test support: a real database server for the tests of this process, one database per test,
// and opening the service's store on it.
//
// The server is FerretDB (SQLite backend). When UPGRADED_TEST_MONGO_URI is set (the test runner
// starts one server for the whole run), every test process uses it; otherwise the first call of
// test_mongo_uri() starts a private server on a free loopback port and stops it at process exit.
// The binary is UPGRADED_FERRETDB when set, else "ferretdb" on PATH.
#pragma once
#include <string>
#include <sys/types.h>

typedef struct _mongoc_client_t mongoc_client_t;

// URI of the database server for this process ("mongodb://127.0.0.1:PORT"). Starts the private
// server on first use; an empty text when it could not be started.
std::string test_mongo_uri();

// A database name unique to the running gtest test and this process ("t_<pid>_<suite>_<test>",
// only [A-Za-z0-9_], at most 63 characters; a hash of the full name replaces what is cut).
std::string test_db_name();

// A client of the test's own on test_mongo_uri(), for writing fixtures and checking results.
// Owner: the support code (one per process, destroyed at exit); do not destroy it.
mongoc_client_t* test_mongo_client();

// Drops a database (best effort), e.g. at the end of a test that wrote much.
void test_mongo_drop_db(const std::string& db);

// A private server that a test can stop and start again on the same port and data directory
// (to show what the store does while the database is down).
class FerretInstance {
public:
    FerretInstance() = default;
    FerretInstance(const FerretInstance&) = delete;
    FerretInstance& operator=(const FerretInstance&) = delete;
    ~FerretInstance();  // stops the server and removes its data directory

    // Starts the server (first call: picks a free port and a temp data directory; later calls
    // reuse both) and waits until it answers a ping. False when it did not come up in time.
    bool start();
    // Stops the server (SIGTERM, then SIGKILL) and waits for it. Safe when not running.
    void stop();
    bool running() const { return pid_ > 0; }
    // "mongodb://127.0.0.1:PORT" (valid after the first start()).
    std::string uri() const;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;
};

// Opens the service's store on `uri` / database `db`: writes a mongodb.ini ([config] url,
// [db] name) into a temp directory, calls mongoc_init (once per process) and init_mongodb on it.
// init_mongodb waits 5 s after its first round trip by design; this sets the store's test seam
// db_set_connect_wait_for_test(0) first so tests do not sleep, and keeps destroy_mongodb from
// shutting the driver down (the driver cannot be initialised twice in one process).
// Returns init_mongodb's result (0, or -1 when the first count failed).
int store_test_open(const std::string& uri, const std::string& db);
// destroy_mongodb (which flushes pending states first) and a reset of the store's module state.
void store_test_close();
