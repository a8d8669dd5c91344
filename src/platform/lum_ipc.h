// Message bus client. Connects to the broker (lumbusd) on a Unix stream socket whose path is
// LUM_BUS_SOCKET (default "/run/lum/bus.sock" under the system root), on the runtime's loop.
// The wire format is in docs/bus-protocol.md.
#pragma once
#include <cstddef>
#include <cstdint>

enum {
    LUM_LOC_SELF = 0,
    LUM_LOC_AGNT = 1,
    LUM_LOC_MGR = 2,
    LUM_LOC_MGRDC = 3,
    LUM_LOC_CLD = 4,
    LUM_LOC_CLDDC = 5,
    LUM_LOC_CLDSP1 = 6,
    LUM_LOC_CLDSP2 = 7,
    LUM_LOC_CLDSP3 = 8,
    LUM_LOC_CLDSP4 = 9,
    LUM_LOC_CLDSP5 = 10,
    LUM_LOC_CLDSP6 = 11,
    LUM_LOC_MGRSP1 = 12,
    LUM_LOC_MGRSP2 = 13,
    LUM_LOC_MGRSP3 = 14,
    LUM_LOC_MGRSP4 = 15,
    _LUM_LOC_MAX = 16
};

// Results of bus operations (negative): one list drives the enum and lum_ipc_strerror.
//   FAIL     generic failure: not connected, bad argument, malformed frame
//   NOADDR   nobody holds the destination address (or its holder went away meanwhile)
//   TIMEOUT  no reply within the time limit
//   CLOSED   the connection to the broker was lost
//   DENIED   the broker refused: credentials, address held by another, sender not held
//   LIMIT    the broker refused: too many connections, or too many bytes held for partial frames
#define LUM_ERRNO_MAP(XX)                          \
    XX(FAIL, -1, "bus operation failed")           \
    XX(NOADDR, -2, "no such address on the bus")   \
    XX(TIMEOUT, -3, "request timed out")           \
    XX(CLOSED, -4, "connection to the bus closed") \
    XX(DENIED, -5, "refused by the bus")           \
    XX(LIMIT, -6, "bus limit reached")

enum {
#define LUM_ERRNO_ENUM(name, value, text) LUM_ERR_##name = value,
    LUM_ERRNO_MAP(LUM_ERRNO_ENUM)
#undef LUM_ERRNO_ENUM
};

// One-way message of the session gateway: an agent came online or went offline. The body is a
// lum_agent_event_st in host byte order (both ends run on the same host).
enum { LUM_CMD_AGENT_EVENT = 1000 };
typedef struct lum_agent_event_st {
    uint32_t agent;
    int32_t event_type;  // 0 offline, 1 online
} lum_agent_event_st;

// One bus address. Read directly by the service.
typedef struct lum_addr_st {
    uint32_t hostid;  // host id; for an agent its agent id; 0 = the local manager
    char name[10];    // NUL-padded name
    uint8_t loc;      // LUM_LOC_*
    uint8_t flags;
} lum_addr_st;

typedef struct lum_ipc_st lum_ipc_st;

// A request: `sender` is valid during the call only; answer with lum_ipc_response (now or later,
// copying the sender first).
typedef void (*lum_ipc_request_cb)(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t reqid, uint32_t cmd,
                                   const void* msg, uint32_t size, void* userdata);
typedef void (*lum_ipc_msg_cb)(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t cmd, const void* msg, uint32_t size,
                               void* userdata);
// Reply to one of our requests: result 0 with the reply bytes, or negative (LUM_ERR_*) with none.
typedef void (*lum_ipc_reply_cb)(int result, uint32_t cmd, const void* msg, uint32_t size, void* userdata);

// Where lum_ipc_create connects (overrides LUM_BUS_SOCKET; null restores it).
void lum_ipc_set_socket(const char* path);
// Where lum_ipc_create connects: the path set by lum_ipc_set_socket, else LUM_BUS_SOCKET, else
// "/run/lum/bus.sock" under the system root. Returns `buf`, or null when the path does not fit.
const char* lum_ipc_socket_path(char* buf, size_t size);

// Connects and registers `name` at LUM_LOC_MGR with the manager's host id. Blocks until the broker
// acknowledged (at most 5 s). Null on failure. Owner: the caller, released with lum_ipc_destroy.
lum_ipc_st* lum_ipc_create(const char* name, int flags);
// Closes the connection; pending requests are dropped without their callbacks.
void lum_ipc_destroy(lum_ipc_st* ipc);

// When the connection to the broker is lost, every request in flight fails with LUM_ERR_CLOSED
// and the client connects again by itself (after 0.1 s, doubling up to 2 s between attempts). Once
// connected it registers every address the handle held and subscribes again; the callbacks set
// with lum_ipc_on_request and lum_ipc_msg_recv stay. While the connection is down, sending fails
// at once with LUM_ERR_CLOSED. The link callback runs from the loop with `up` 0 when the
// connection was lost and 1 when it is back with its addresses registered again.
typedef void (*lum_ipc_link_cb)(lum_ipc_st* ipc, int up, void* userdata);
int lum_ipc_on_link(lum_ipc_st* ipc, lum_ipc_link_cb cb, void* userdata);

// Addresses (plain values, no bus traffic). Owner: the caller, released with lum_addr_destroy.
lum_addr_st* lum_addr_create(const char* name, uint8_t loc, int flags);
lum_addr_st* lum_addr_create2(const char* name, uint8_t loc, uint32_t hostid, int flags);
void lum_addr_destroy(lum_addr_st* addr);
uint32_t lum_addr_get_hostid(const lum_addr_st* addr);
// This server's host id, learnt from the broker at connect (0 before).
uint32_t lum_get_hostid(void);

int lum_ipc_on_request(lum_ipc_st* ipc, lum_ipc_request_cb cb, void* userdata);
// Also subscribes the connection to agent session events (one-way message 1000).
int lum_ipc_msg_recv(lum_ipc_st* ipc, lum_ipc_msg_cb cb, void* userdata);
// Sends the reply; `buf` may be null with `len` 0. The caller keeps ownership of `buf`.
int lum_ipc_response(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t reqid, uint32_t cmd, const void* buf,
                     uint32_t len);
// Sends a request from the connection's first address; the caller frees `buf` right after.
// `cb` runs exactly once from the loop (reply, LUM_ERR_NOADDR at once, LUM_ERR_TIMEOUT after
// `timeout_s` seconds, LUM_ERR_CLOSED). 0 when sent, negative when it could not be sent (no callback).
int lum_ipc_make_request(lum_ipc_st* ipc, const lum_addr_st* to, uint32_t cmd, const void* buf, uint32_t len,
                         lum_ipc_reply_cb cb, void* userdata, int timeout_s);
const char* lum_ipc_strerror(int result);

// Beyond the service's needs, for gateways, simulators and tools:
// register another address on the same connection (blocks for the acknowledgement, at most 5 s);
int lum_ipc_add_addr(lum_ipc_st* ipc, const char* name, uint8_t loc, uint32_t hostid);
int lum_ipc_del_addr(lum_ipc_st* ipc, const char* name, uint8_t loc, uint32_t hostid);
// a request sent as one of the connection's own addresses;
int lum_ipc_make_request_from(lum_ipc_st* ipc, const lum_addr_st* from, const lum_addr_st* to, uint32_t cmd,
                              const void* buf, uint32_t len, lum_ipc_reply_cb cb, void* userdata, int timeout_s);
// the address a request or one-way message was sent to, valid during its callback (null elsewhere),
// so a connection holding many addresses knows which one was meant;
const lum_addr_st* lum_ipc_current_dest(const lum_ipc_st* ipc);
// a one-way message (`from` null: the connection's first address).
int lum_ipc_send_msg(lum_ipc_st* ipc, const lum_addr_st* from, const lum_addr_st* to, uint32_t cmd, const void* buf,
                     uint32_t len);
