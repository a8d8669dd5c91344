// The 20-byte module header in front of every agent message.
#include "protocol/protocol.h"

#include <cstdlib>
#include <cstring>

#include "autolog.h"

// The 20 header bytes and the body share one allocation, so a single free releases both.
int32_t build_module_msg(const void* msg, uint32_t msg_len, char** out)
{
    if (!out) return -1;
    // The bound keeps msg_len + 20 within int32_t, so a success cannot return a negative number;
    // the largest body is 2147483627 bytes.
    if (msg_len > INT32_MAX - MODULE_HEADER_LEN) return -1;
    // calloc supplies the zeroes of the header fields that are not written below.
    uint8_t* frame = static_cast<uint8_t*>(calloc(1, msg_len + MODULE_HEADER_LEN));
    if (!frame) {
        LOG_OUT(ET_WARN, "create module header failed.");
        return -1;
    }
    memcpy(frame, MODULE_HEADER_VERSION, 4);
    frame[8] = (MODULE_PROTO_PROTOBUF >> 8) & 0xff;
    frame[9] = MODULE_PROTO_PROTOBUF & 0xff;
    // Most significant byte first: a 300-byte body gives 00 00 01 2c.
    frame[16] = (msg_len >> 24) & 0xff;
    frame[17] = (msg_len >> 16) & 0xff;
    frame[18] = (msg_len >> 8) & 0xff;
    frame[19] = msg_len & 0xff;
    // A null msg with a nonzero length still yields a full frame, its body all zeroes.
    if (msg_len && msg) memcpy(frame + MODULE_HEADER_LEN, msg, msg_len);
    *out = reinterpret_cast<char*>(frame);
    return static_cast<int32_t>(msg_len + MODULE_HEADER_LEN);
}

uint16_t module_proto_type(const uint8_t* frame)
{
    return static_cast<uint16_t>((frame[8] << 8) | frame[9]);
}

uint32_t module_msg_len(const uint8_t* frame)
{
    return (uint32_t(frame[16]) << 24) | (uint32_t(frame[17]) << 16) | (uint32_t(frame[18]) << 8) | uint32_t(frame[19]);
}

int module_frame_check(const void* frame, uint32_t size, uint32_t max_len, uint32_t* msg_len)
{
    const uint8_t* b = static_cast<const uint8_t*>(frame);
    if (size == 0 || !b) return MODULE_FRAME_EMPTY;
    // The tag is judged before the header size: three bytes are a bad version, ten bytes starting
    // with the tag a bad size.
    if (size < 4 || memcmp(b, MODULE_HEADER_VERSION, 4) != 0) return MODULE_FRAME_BAD_VERSION;
    if (size < MODULE_HEADER_LEN) return MODULE_FRAME_BAD_SIZE;
    // The size test above guarantees that bytes 16 to 19 exist and that size - 20 below cannot
    // wrap.
    uint32_t len = module_msg_len(b);
    // Never read past what arrived: a body shorter than it claims is refused like an oversized one.
    if (len > max_len || len > size - MODULE_HEADER_LEN) return MODULE_FRAME_BAD_SIZE;
    if (msg_len) *msg_len = len;
    return MODULE_FRAME_OK;
}
