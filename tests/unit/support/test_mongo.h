// Test support: a real database server for the tests of this process, one database per test,
// and opening the service's store on it.
//
// The server is FerretDB over a private PostgreSQL cluster, both started by scripts/stack.sh.
// When UPGRADED_TEST_MONGO_URI is set (the test runner starts one server for the whole run),
// every test process uses it; otherwise the first
// call of test_mongo_uri() starts a private server on a free loopback port and stops it at
// process exit (or, after a crash, the script's watchdog does). The FerretDB binary is
// UPGRADED_FERRETDB when set, else "ferretdb" on PATH.
#pragma once
#include <string>
#include <vector>

typedef struct _mongoc_client_t mongoc_client_t;

// URI of the database server for this process ("mongodb://127.0.0.1:PORT"). Starts the private
// server on first use; an empty text when it could not be started.
std::string test_mongo_uri();


// Creates the GIN index FerretDB's queries by a field need (scripts/pg_index.sh) on existing
// collections of `db`: `pairs` is collection, field, collection, field...; empty: the service's
// agent_info/agent_id, peer_upgrade/task_id and device_registration/device_id. False when the
// script failed or `pg_url` is empty.
bool test_pg_index(const std::string& pg_url, const std::string& db, const std::vector<std::string>& pairs = {});

// A database name unique to the running gtest test and this process ("t_<pid>_<suite>_<test>",
// only [A-Za-z0-9_], at most 63 characters; a hash of the full name replaces what is cut).
std::string test_db_name();

// A client of the test's own on test_mongo_uri(), for writing fixtures and checking results.
// Owner: the support code (one per process, destroyed at exit); do not destroy it.
mongoc_client_t* test_mongo_client();

// Drops a database (best effort), e.g. at the end of a test that wrote much; on `client`, else
// on the tests' own client.
void test_mongo_drop_db(const std::string& db, mongoc_client_t* client = nullptr);

// A private server (PostgreSQL and FerretDB) that a test can stop and start again on the same
// port and data directory (to show what the store does while the database is down).
class FerretInstance {
public:
    // `throwaway`: PostgreSQL without fsync (test data); false for figures a server would see.
    explicit FerretInstance(bool throwaway = true) : throwaway_(throwaway) {}
    FerretInstance(const FerretInstance&) = delete;
    FerretInstance& operator=(const FerretInstance&) = delete;
    ~FerretInstance();  // stops the server and removes its data directory

    // Starts the server (first call: picks a free port and a temp data directory; later calls
    // reuse both) and waits until it answers a ping. False when it did not come up in time.
    bool start();
    // Stops both servers and waits for them. Safe when not running.
    void stop();
    bool running() const { return running_; }
    // "mongodb://127.0.0.1:PORT" (valid after the first start()).
    std::string uri() const;
    int port() const { return port_; }
    // The PostgreSQL URL FerretDB uses (valid after the first start()).
    const std::string& pg_url() const { return pg_url_; }

private:
    bool throwaway_ = true;
    bool running_ = false;
    int port_ = 0;
    std::string dir_;
    std::string pg_url_;
};

// A loopback port that was free a moment ago (bound to pick it, then released), 0 on failure:
// nobody listens on it, so connections to it are refused until someone binds it.
int test_free_loopback_port();

// The database a benchmark measures: `uri` (and `pg_url`) as given, else a private FerretDB over
// PostgreSQL with durable settings started in `own`, whose URIs are then filled in. False (and a
// line on stderr) when it did not start.
bool bench_database(FerretInstance& own, std::string& uri, std::string& pg_url);


// Opens the service's store on `uri` / database `db`: writes a mongodb.ini ([config] url,
// [db] name) into a temp directory, calls mongoc_init (once per process) and init_mongodb on it.
// init_mongodb waits 5 s after its first round trip by design; this sets the store's test seam
// db_set_connect_wait_for_test(0) first so tests do not sleep, and keeps destroy_mongodb from
// shutting the driver down (the driver cannot be initialised twice in one process).
// Returns init_mongodb's result (0, or -1 when the first count failed).
int store_test_open(const std::string& uri, const std::string& db);
// destroy_mongodb (which flushes pending states first) and a reset of the store's module state.
void store_test_close();
