// Runtime agent table on LMDB: one writer (lumbusd), any number of lock-free readers in other
// processes. The main database maps a 4-byte agent id (host order) to a raw agent_db_t.
#include "rdb.h"

#include <lmdb.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "autolog.h"
#include "dirutils.h"

struct rdb_t {
    MDB_env* env;
    MDB_dbi dbi;
    MDB_txn* rtxn;  // reader: one read transaction kept reset between look-ups (renew is cheap)
    bool writer;
};

// The table is rebuilt by the broker at every start, so durability buys nothing: no fsync.
static const size_t RDB_MAP_SIZE = 256u << 20;

// Created on first use and never destroyed, so rdb_set_path works from a static constructor or
// destructor in any translation unit.
static std::string& path_override(void)
{
    static std::string* path = new std::string();
    return *path;
}

void rdb_set_path(const char* path)
{
    path_override() = path ? path : "";
}

static const char* rdb_default_path(char* buf, size_t size)
{
    return dirutils_platform_path(path_override().c_str(), "LUM_RDB_PATH", "/run/lum/rdb", buf, size);
}

static void rdb_free(rdb_t* r)
{
    if (!r) return;
    if (r->rtxn) mdb_txn_abort(r->rtxn);
    if (r->env) mdb_env_close(r->env);
    delete r;
}

int rdb_attach(rdb_t** rdb)
{
    if (!rdb) return -1;
    *rdb = nullptr;
    char path[4096];
    if (!rdb_default_path(path, sizeof(path))) return -1;

    rdb_t* r = new rdb_t{};
    int rc = mdb_env_create(&r->env);
    // Read-only, no thread-local reader slots: the one read transaction is reset and renewed
    // on whichever thread calls, and never blocks the writer.
    if (rc == 0) rc = mdb_env_open(r->env, path, MDB_RDONLY | MDB_NOTLS, 0660);
    if (rc == 0) rc = mdb_txn_begin(r->env, nullptr, MDB_RDONLY, &r->rtxn);
    if (rc == 0) rc = mdb_dbi_open(r->rtxn, nullptr, 0, &r->dbi);
    if (rc != 0) {
        LOG_OUT(ET_ERROR, "rdb: cannot open the agent table at %s: %s", path, mdb_strerror(rc));
        rdb_free(r);
        return rc > 0 ? rc : -1;
    }
    mdb_txn_reset(r->rtxn);
    *rdb = r;
    return 0;
}

void rdb_detach(rdb_t** rdb)
{
    if (!rdb || !*rdb) return;
    rdb_free(*rdb);
    *rdb = nullptr;
}

int rdb_get_agent(rdb_t** rdb, uint32_t agentid, agent_db_t* record)
{
    if (!rdb || !*rdb || !record) return -1;
    rdb_t* r = *rdb;
    memset(record, 0, sizeof(*record));
    int rc;
    MDB_txn* txn = nullptr;
    if (r->rtxn) {
        rc = mdb_txn_renew(r->rtxn);
        txn = r->rtxn;
    } else {
        rc = mdb_txn_begin(r->env, nullptr, MDB_RDONLY, &txn);
    }
    if (rc != 0) return -1;
    MDB_val key{sizeof(agentid), &agentid};
    MDB_val val{};
    rc = mdb_get(txn, r->dbi, &key, &val);
    if (rc == 0 && val.mv_size == sizeof(agent_db_t)) memcpy(record, val.mv_data, sizeof(*record));
    else if (rc == 0) rc = MDB_CORRUPTED;  // a record of another layout is not ours to interpret
    if (txn == r->rtxn) mdb_txn_reset(txn);
    else mdb_txn_abort(txn);
    return rc == 0 ? 0 : 1;
}

int rdb_writer_open(rdb_t** rdb, const char* path)
{
    if (!rdb || !path || !*path) return -1;
    *rdb = nullptr;
    if (mkdir(path, 0755) != 0 && errno != EEXIST) {
        LOG_OUT(ET_ERROR, "rdb: cannot create %s: %s", path, strerror(errno));
        return -1;
    }
    rdb_t* r = new rdb_t{};
    r->writer = true;
    MDB_txn* txn = nullptr;
    int rc = mdb_env_create(&r->env);
    if (rc == 0) rc = mdb_env_set_mapsize(r->env, RDB_MAP_SIZE);
    if (rc == 0) rc = mdb_env_set_maxreaders(r->env, 1022);
    if (rc == 0) rc = mdb_env_open(r->env, path, MDB_NOTLS | MDB_NOSYNC | MDB_NOMETASYNC, 0660);
    if (rc == 0) {
        int dead = 0;
        mdb_reader_check(r->env, &dead);  // slots of readers that died since the last run
    }
    if (rc == 0) rc = mdb_txn_begin(r->env, nullptr, 0, &txn);
    if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &r->dbi);
    // Agents of a previous broker run are gone with its connections.
    if (rc == 0) rc = mdb_drop(txn, r->dbi, 0);
    if (rc == 0) {
        rc = mdb_txn_commit(txn);
        txn = nullptr;
    }
    if (rc != 0) {
        LOG_OUT(ET_ERROR, "rdb: cannot open the agent table at %s: %s", path, mdb_strerror(rc));
        if (txn) mdb_txn_abort(txn);
        rdb_free(r);
        return -1;
    }
    *rdb = r;
    return 0;
}

static int rdb_write(rdb_t* r, uint32_t agentid, const agent_db_t* record)
{
    if (!r || !r->writer) return -1;
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(r->env, nullptr, 0, &txn);
    if (rc != 0) return -1;
    MDB_val key{sizeof(agentid), &agentid};
    if (record) {
        MDB_val val{sizeof(*record), const_cast<agent_db_t*>(record)};
        rc = mdb_put(txn, r->dbi, &key, &val, 0);
    } else {
        rc = mdb_del(txn, r->dbi, &key, nullptr);
        if (rc == MDB_NOTFOUND) rc = 0;
    }
    if (rc != 0) {
        mdb_txn_abort(txn);
        LOG_OUT(ET_ERROR, "rdb: write of agent %u failed: %s", agentid, mdb_strerror(rc));
        return -1;
    }
    rc = mdb_txn_commit(txn);
    if (rc != 0) LOG_OUT(ET_ERROR, "rdb: commit for agent %u failed: %s", agentid, mdb_strerror(rc));
    return rc == 0 ? 0 : -1;
}

int rdb_put_agent(rdb_t** rdb, const agent_db_t* record)
{
    if (!rdb || !record) return -1;
    return rdb_write(*rdb, record->agentid, record);
}

int rdb_del_agent(rdb_t** rdb, uint32_t agentid)
{
    if (!rdb) return -1;
    return rdb_write(*rdb, agentid, nullptr);
}
