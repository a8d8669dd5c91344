// Bus wire format shared by the client (lum_ipc.cpp) and the broker (lumbusd). Described for
// other implementations in docs/bus-protocol.md. All integers of the frame are little-endian.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "lum_ipc.h"

enum {
    LUM_WIRE_VERSION = 1,
    LUM_WIRE_LEN_SIZE = 4,              // the length prefix
    LUM_WIRE_HDR_SIZE = 12,             // length, version, type, reserved, id
    LUM_WIRE_ADDR_SIZE = 16,            // hostid, name[10], loc, flags
    LUM_WIRE_MAX_FRAME = 16 << 20,      // largest value of the length prefix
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

// Event of one-way message 1000 sent by the broker; body in host byte order.
enum { LUM_CMD_AGENT_EVENT = 1000 };
typedef struct lum_agent_event_st {
    uint32_t agent;
    int32_t event_type;  // 0 offline, 1 online
} lum_agent_event_st;

// The broker's own sender address (events, errors).
#define LUM_BROKER_NAME "lumbusd"

inline void lum_wire_put32(std::string& out, uint32_t v)
{
    char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
    out.append(b, 4);
}

inline uint32_t lum_wire_get32(const void* p)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

inline void lum_wire_put_addr(std::string& out, const lum_addr_st& a)
{
    lum_wire_put32(out, a.hostid);
    out.append(a.name, sizeof(a.name));
    out.push_back(char(a.loc));
    out.push_back(char(a.flags));
}

inline void lum_wire_get_addr(const void* p, lum_addr_st* a)
{
    const char* b = static_cast<const char*>(p);
    memset(a, 0, sizeof(*a));
    a->hostid = lum_wire_get32(b);
    memcpy(a->name, b + 4, sizeof(a->name));
    a->loc = uint8_t(b[14]);
    a->flags = uint8_t(b[15]);
}

// Starts a frame: length placeholder, version, type, reserved, id. Finish with lum_wire_end.
inline size_t lum_wire_begin(std::string& out, uint8_t type, uint32_t id)
{
    size_t at = out.size();
    lum_wire_put32(out, 0);
    out.push_back(char(LUM_WIRE_VERSION));
    out.push_back(char(type));
    out.push_back(0);
    out.push_back(0);
    lum_wire_put32(out, id);
    return at;
}

inline void lum_wire_end(std::string& out, size_t at)
{
    uint32_t len = uint32_t(out.size() - at - LUM_WIRE_LEN_SIZE);
    for (int i = 0; i < 4; i++) out[at + i] = char((len >> (8 * i)) & 0xff);
}

// Payload bytes that a frame of `type` must carry at least (beyond the 12-byte header).
inline uint32_t lum_wire_min_payload(uint8_t type)
{
    switch (type) {
    case LUM_FRAME_REGISTER:
    case LUM_FRAME_UNREGISTER: return LUM_WIRE_ADDR_SIZE;
    case LUM_FRAME_SUBSCRIBE: return 0;
    case LUM_FRAME_ACK: return 8;
    case LUM_FRAME_REQUEST: return 8 + 2 * LUM_WIRE_ADDR_SIZE;
    case LUM_FRAME_RESPONSE: return 4 + LUM_WIRE_ADDR_SIZE;
    case LUM_FRAME_MESSAGE: return 4 + 2 * LUM_WIRE_ADDR_SIZE;
    case LUM_FRAME_ERROR: return 8;
    default: return UINT32_MAX;
    }
}
