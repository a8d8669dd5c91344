// lumbusd internals, shared by its files and private to the broker:
//   main.cpp     options, the listening socket, signals, start and stop
//   conn.cpp     connections: credentials, reading frames within the broker's bounds, writing
//   route.cpp    addresses, routing of requests, replies and messages, pending requests
//   session.cpp  agent sessions, the runtime agent table, session events
#pragma once
#include <sys/types.h>
#include <uv.h>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "lum_frame.h"

// The broker's own sender address (events, errors): this name at the manager location.
#define LUM_BROKER_NAME "lumbusd"

struct broker_options {
    std::string socket_path;
    std::string rdb_path;
    std::string log_dir;
    uint32_t hostid = 1;
    uid_t allow_uid = 0;
    gid_t allow_gid = 0;
    int level = 3;
    bool foreground = false;
    uint32_t max_conns = 1024;    // open connections; one more is refused
    size_t max_held = 64u << 20;  // bytes held for partial frames over all connections
    uint32_t stall_ms = 30000;    // a partial frame with no new byte for this long is dropped
};

struct conn_t {
    uv_pipe_t pipe;  // handle.data points back here
    uint64_t id;
    uid_t uid;
    gid_t gid;
    pid_t pid;
    bool closing;
    bool refused;          // refused as a whole: nothing more is read or sent
    std::vector<char> in;  // the partial frame being received, nothing else (reserved exactly)
    size_t held;           // bytes of `in` charged to the broker's total
    int64_t progress_ms;   // loop time of the last byte added to a partial frame
    std::set<lum_addr_key> addrs;
    std::set<uint32_t> owes;    // broker ids of requests this connection has to answer
    std::set<uint32_t> awaits;  // broker ids of requests it sent
};

extern broker_options s_opt;
extern uv_loop_t* s_loop;
extern bool s_stopping;

// ---- conn.cpp ----
void conn_init(void);
void conn_on_accept(uv_stream_t* server, int status);
void conn_send(conn_t* c, std::string&& frame);
void conn_close(conn_t* c, const char* why);
void conn_close_all(const char* why);
void conn_uninit(void);
// "connection N (pid P uid U)" for log lines.
const char* conn_name(const conn_t* c, char* buf, size_t size);
enum { CONN_NAME_SIZE = 80 };

// ---- route.cpp ----
void route_init(void);
// One whole frame of `size` bytes read from `c`.
void route_frame(conn_t* c, const char* data, size_t size);
// `c` is closing: its addresses go, requesters waiting on it learn that nobody will answer.
void route_conn_closed(conn_t* c);
void route_uninit(void);
lum_addr_st broker_addr(void);
void send_ack(conn_t* c, uint32_t seq, int32_t result);
void send_error(conn_t* c, uint32_t id, int32_t code, uint8_t ref_type);

// ---- session.cpp ----
int session_open(const char* rdb_path);
void session_subscribe(conn_t* c);
void session_unsubscribe(conn_t* c);
// An agent address of `agent` came or went; the first and the last change the table and send events.
void session_add(uint32_t agent);
void session_remove(uint32_t agent);
// Empties the table (agents are gone with their connections) and closes it.
void session_close(void);
