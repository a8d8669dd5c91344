// Runtime agent table: connected agents, an LMDB environment (directory LUM_RDB_PATH, default
// "/run/lum/rdb" under the system root) written by lumbusd, read here without locks.
#pragma once
#include <cstdint>

typedef struct rdb_t rdb_t;

// One connected agent. The service reads only `state`.
typedef struct agent_db_t {
    uint32_t agentid;
    int32_t state;         // session state: 1 while connected
    int64_t online_since;  // wall-clock seconds of the session's start
    uint32_t addr_count;   // addresses the agent holds on the bus
    uint32_t reserved;
} agent_db_t;

// Where rdb_attach looks (overrides LUM_RDB_PATH; null restores it). Tests and tools.
void rdb_set_path(const char* path);

// Attaches to the table (read side). 0 on success, non-zero when the table cannot be opened.
int rdb_attach(rdb_t** rdb);
// Detaches and sets *rdb to null. Null is ignored.
void rdb_detach(rdb_t** rdb);
// 0 and the record when the agent is in the table, non-zero otherwise.
int rdb_get_agent(rdb_t** rdb, uint32_t agentid, agent_db_t* record);

// Writer side (lumbusd only): opens or creates the table at `path` and empties it.
int rdb_writer_open(rdb_t** rdb, const char* path);
int rdb_put_agent(rdb_t** rdb, const agent_db_t* record);
int rdb_del_agent(rdb_t** rdb, uint32_t agentid);
