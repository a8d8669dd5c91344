// Bus frame codec, shared by the client (lum_ipc.cpp), the broker (lumbusd) and the tools: builds,
// checks and parses frames, checks, keys and prints addresses. Described for other implementations
// in docs/bus-protocol.md. All integers of a frame are little-endian.
#pragma once
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lum_ipc.h"

enum {
    LUM_FRAME_VERSION = 1,
    LUM_FRAME_LEN_SIZE = 4,        // the length prefix
    LUM_FRAME_HDR_SIZE = 12,       // length, version, type, reserved, id
    LUM_FRAME_ADDR_SIZE = 16,      // hostid, name[10], loc, flags
    LUM_FRAME_MAX_LEN = 16 << 20,  // largest value of the length prefix
    LUM_FRAME_MIN_LEN = LUM_FRAME_HDR_SIZE - LUM_FRAME_LEN_SIZE,
    LUM_FRAME_DEFAULT_TIMEOUT_S = 30,  // time limit of a request that names none (0)
    LUM_FRAME_MAX_TIMEOUT_S = 86400,   // longest time limit of a request
};

enum {
    LUM_FRAME_REGISTER = 1,    // c->b: addr
    LUM_FRAME_UNREGISTER = 2,  // c->b: addr
    LUM_FRAME_SUBSCRIBE = 3,   // c->b: no payload
    LUM_FRAME_ACK = 4,         // b->c: int32 result, uint32 manager host id
    LUM_FRAME_REQUEST = 5,     // both: uint32 cmd, uint32 timeout_s, addr from, addr to, body
    LUM_FRAME_RESPONSE = 6,    // both: uint32 cmd, addr, body
    LUM_FRAME_MESSAGE = 7,     // both: uint32 cmd, addr from, addr to, body
    LUM_FRAME_ERROR = 8,       // b->c: int32 code, uint8 type of the refused frame, 3 reserved
};

// One parsed frame. Pointers point into the buffer given to lum_frame_parse.
typedef struct lum_frame {
    uint8_t type;
    uint32_t id;         // sequence number, request id or 0, by type
    int32_t result;      // ACK result, ERROR code
    uint32_t hostid;     // ACK: the manager's host id
    uint8_t ref_type;    // ERROR: type of the refused frame, 0 for the whole connection
    uint32_t cmd;        // REQUEST, RESPONSE, MESSAGE
    uint32_t timeout_s;  // REQUEST
    lum_addr_st from;    // REQUEST, MESSAGE; the address of REGISTER, UNREGISTER and RESPONSE
    lum_addr_st to;      // REQUEST, MESSAGE
    const char* body;    // what follows the fixed fields (REQUEST, RESPONSE, MESSAGE)
    uint32_t body_len;
} lum_frame;

// What lum_frame_size found at the start of a stream.
enum {
    LUM_FRAME_INCOMPLETE = 0,    // more bytes needed
    LUM_FRAME_BAD_LENGTH = -1,   // length prefix outside LUM_FRAME_MIN_LEN .. LUM_FRAME_MAX_LEN
    LUM_FRAME_BAD_VERSION = -2,  // version byte other than LUM_FRAME_VERSION
};

// Size of the whole frame at `p` (`avail` bytes there): > 0 when all of it is there, else one of
// the codes above. A bad length or version leaves no way to find the next frame. `*total` (may be
// null) receives the whole size as soon as the length prefix is there, 0 before.
long lum_frame_size(const void* p, size_t avail, size_t* total);
// Parses one whole frame of `size` bytes (as measured by lum_frame_size). False when its payload
// is shorter than the fixed fields of its type or the type is unknown; `f->type` and `f->id` are
// set in every case, so that the refusal can name them.
bool lum_frame_parse(const void* p, size_t size, lum_frame* f);
// Fixed payload bytes of a frame type (beyond the 12-byte header); -1 for an unknown type.
int lum_frame_fixed_size(uint8_t type);
// Largest body a frame of `type` can carry.
uint32_t lum_frame_max_body(uint8_t type);

// Builders: each appends one whole frame to `out`. Those with a body return false (and append
// nothing) when the body does not fit the largest frame.
void lum_frame_put_control(std::string& out, uint8_t type, uint32_t seq, const lum_addr_st* addr);
void lum_frame_put_ack(std::string& out, uint32_t seq, int32_t result, uint32_t manager_hostid);
void lum_frame_put_error(std::string& out, uint32_t id, int32_t code, uint8_t ref_type);
bool lum_frame_put_request(std::string& out, uint32_t id, uint32_t cmd, uint32_t timeout_s, const lum_addr_st& from,
                           const lum_addr_st& to, const void* body, uint32_t len);
bool lum_frame_put_response(std::string& out, uint32_t id, uint32_t cmd, const lum_addr_st& addr, const void* body,
                            uint32_t len);
bool lum_frame_put_message(std::string& out, uint32_t cmd, const lum_addr_st& from, const lum_addr_st& to,
                           const void* body, uint32_t len);

// ---- addresses ----

// Fills `a` from a C string name (1 to 9 bytes, so the 10-byte field always ends in NUL) and a
// known location. False when either is out of range.
bool lum_addr_fill(lum_addr_st* a, const char* name, uint8_t loc, uint32_t hostid, uint8_t flags);
// Checks an address read from the wire (name 1 to 9 bytes, known location) and zeroes the bytes
// after the name's NUL, so that equal addresses compare equal.
bool lum_addr_normalise(lum_addr_st* a);

// An address as routed: host id 0 already replaced by the manager's; flags play no part.
typedef struct lum_addr_key {
    uint32_t hostid;
    uint8_t loc;
    std::array<char, 10> name;
    auto operator<=>(const lum_addr_key&) const = default;
} lum_addr_key;
lum_addr_key lum_addr_key_of(const lum_addr_st& a, uint32_t manager_hostid);

// "name/loc/hostid" for log lines, bytes outside printable ASCII written as \xNN. Returns `buf`.
// 64 bytes always suffice.
const char* lum_addr_str(const lum_addr_st& a, char* buf, size_t size);
enum { LUM_ADDR_STR_SIZE = 64 };
