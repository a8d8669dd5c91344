// Bus frame codec: one place for the layout of frames and addresses.
#include "lum_frame.h"

#include <cstdio>
#include <cstring>

// Turns bus frames into bytes and back, and checks, keys and prints the addresses they carry. A
// builder reserves the header with frame_begin, appends its fields in wire order through put32,
// put_addr and put_body, and lets frame_end fill in the length. A receiver first measures the
// stream with lum_frame_size and then hands exactly that many bytes to lum_frame_parse. Builders
// and parser share lum_frame_fixed_size, so a changed payload layout must be changed in all three.
// Nothing is kept between calls.
static void put32(std::string& out, uint32_t v)
{
    char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
    out.append(b, 4);
}

// Assembles the value byte by byte, so `p` needs no alignment and the host's byte order plays no
// part. The unsigned char view keeps bytes above 0x7f from being sign-extended.
static uint32_t get32(const void* p)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

static void put_addr(std::string& out, const lum_addr_st& a)
{
    put32(out, a.hostid);
    out.append(a.name, sizeof(a.name));
    out.push_back(char(a.loc));
    out.push_back(char(a.flags));
}

// Offsets follow put_addr: host id at 0, name at 4 to 13, then loc at 14 and flags at 15. The name
// is copied as received and may lack a NUL; lum_addr_normalise is what checks it.
static void get_addr(const char* b, lum_addr_st* a)
{
    memset(a, 0, sizeof(*a));
    a->hostid = get32(b);
    memcpy(a->name, b + 4, sizeof(a->name));
    a->loc = uint8_t(b[14]);
    a->flags = uint8_t(b[15]);
}

// Header with a length placeholder; lum_frame_end writes the length.
static size_t frame_begin(std::string& out, uint8_t type, uint32_t id, size_t payload)
{
    // `out` may already hold earlier frames, as when many registrations are sent in one go, so the
    // start is remembered. It is an offset because appending can move the string's storage.
    size_t at = out.size();
    out.reserve(at + LUM_FRAME_HDR_SIZE + payload);
    put32(out, 0);
    out.push_back(char(LUM_FRAME_VERSION));
    out.push_back(char(type));
    out.push_back(0);
    out.push_back(0);
    put32(out, id);
    return at;
}

static void frame_end(std::string& out, size_t at)
{
    // The prefix does not count its own 4 bytes: an ACK is 12 + 8 = 20 bytes long and carries 16.
    uint32_t len = uint32_t(out.size() - at - LUM_FRAME_LEN_SIZE);
    for (int i = 0; i < 4; i++) out[at + i] = char((len >> (8 * i)) & 0xff);
}

int lum_frame_fixed_size(uint8_t type)
{
    switch (type) {
    case LUM_FRAME_REGISTER:
    case LUM_FRAME_UNREGISTER: return LUM_FRAME_ADDR_SIZE;
    case LUM_FRAME_SUBSCRIBE: return 0;
    case LUM_FRAME_ACK: return 8;
    case LUM_FRAME_REQUEST: return 8 + 2 * LUM_FRAME_ADDR_SIZE;
    case LUM_FRAME_RESPONSE: return 4 + LUM_FRAME_ADDR_SIZE;
    case LUM_FRAME_MESSAGE: return 4 + 2 * LUM_FRAME_ADDR_SIZE;
    case LUM_FRAME_ERROR: return 8;
    default: return -1;
    }
}

uint32_t lum_frame_max_body(uint8_t type)
{
    int fixed = lum_frame_fixed_size(type);
    if (fixed < 0) return 0;
    // For a REQUEST: 16777216 - 8 - 40 = 16777168 bytes.
    return uint32_t(LUM_FRAME_MAX_LEN - LUM_FRAME_MIN_LEN - fixed);
}

long lum_frame_size(const void* p, size_t avail, size_t* total)
{
    if (total) *total = 0;
    if (avail < LUM_FRAME_LEN_SIZE) return LUM_FRAME_INCOMPLETE;
    uint32_t len = get32(p);
    if (len < LUM_FRAME_MIN_LEN || len > LUM_FRAME_MAX_LEN) return LUM_FRAME_BAD_LENGTH;
    size_t whole = LUM_FRAME_LEN_SIZE + size_t(len);
    if (total) *total = whole;
    // Tested as soon as the fifth byte is there, so a foreign stream is refused without waiting
    // for up to 16 MiB of frame. `*total` is already set by then.
    if (avail >= 5 && static_cast<const unsigned char*>(p)[4] != LUM_FRAME_VERSION) return LUM_FRAME_BAD_VERSION;
    if (avail < whole) return LUM_FRAME_INCOMPLETE;
    return long(whole);
}

bool lum_frame_parse(const void* p, size_t size, lum_frame* f)
{
    const char* d = static_cast<const char*>(p);
    memset(f, 0, sizeof(*f));
    if (size < LUM_FRAME_HDR_SIZE) return false;
    f->type = uint8_t(d[5]);
    f->id = get32(d + 8);
    int fixed = lum_frame_fixed_size(f->type);
    const char* q = d + LUM_FRAME_HDR_SIZE;
    size_t plen = size - LUM_FRAME_HDR_SIZE;
    // This one check covers every fixed offset read in the switch below.
    if (fixed < 0 || plen < size_t(fixed)) return false;
    switch (f->type) {
    case LUM_FRAME_REGISTER:
    case LUM_FRAME_UNREGISTER: get_addr(q, &f->from); break;
    case LUM_FRAME_ACK:
        f->result = int32_t(get32(q));
        f->hostid = get32(q + 4);
        break;
    case LUM_FRAME_ERROR:
        f->result = int32_t(get32(q));
        f->ref_type = uint8_t(q[4]);
        break;
    case LUM_FRAME_REQUEST:
        f->cmd = get32(q);
        f->timeout_s = get32(q + 4);
        get_addr(q + 8, &f->from);
        get_addr(q + 8 + LUM_FRAME_ADDR_SIZE, &f->to);
        break;
    case LUM_FRAME_RESPONSE:
        f->cmd = get32(q);
        get_addr(q + 4, &f->from);
        break;
    case LUM_FRAME_MESSAGE:
        f->cmd = get32(q);
        get_addr(q + 4, &f->from);
        get_addr(q + 4 + LUM_FRAME_ADDR_SIZE, &f->to);
        break;
    default: break;
    }
    // Bytes beyond the fixed fields are not an error, even for control types: they show up as the
    // body. Nothing is copied, so the body lives only as long as the caller's buffer.
    f->body = q + fixed;
    f->body_len = uint32_t(plen - size_t(fixed));
    return true;
}

void lum_frame_put_control(std::string& out, uint8_t type, uint32_t seq, const lum_addr_st* addr)
{
    size_t at = frame_begin(out, type, seq, addr ? LUM_FRAME_ADDR_SIZE : 0);
    if (addr) put_addr(out, *addr);
    frame_end(out, at);
}

void lum_frame_put_ack(std::string& out, uint32_t seq, int32_t result, uint32_t manager_hostid)
{
    size_t at = frame_begin(out, LUM_FRAME_ACK, seq, 8);
    put32(out, uint32_t(result));
    put32(out, manager_hostid);
    frame_end(out, at);
}

void lum_frame_put_error(std::string& out, uint32_t id, int32_t code, uint8_t ref_type)
{
    size_t at = frame_begin(out, LUM_FRAME_ERROR, id, 8);
    put32(out, uint32_t(code));
    out.push_back(char(ref_type));
    // Pads 4 + 1 bytes to the 8 that lum_frame_fixed_size states; the parser rejects a shorter
    // payload.
    out.append(3, '\0');
    frame_end(out, at);
}

static void put_body(std::string& out, const void* body, uint32_t len)
{
    if (len) out.append(static_cast<const char*>(body), len);
}

bool lum_frame_put_request(std::string& out, uint32_t id, uint32_t cmd, uint32_t timeout_s, const lum_addr_st& from,
                           const lum_addr_st& to, const void* body, uint32_t len)
{
    // Checked before frame_begin, so a refusal leaves `out` untouched. A null body is fine when
    // `len` is 0.
    if (len > lum_frame_max_body(LUM_FRAME_REQUEST) || (len && !body)) return false;
    size_t at = frame_begin(out, LUM_FRAME_REQUEST, id, 8 + 2 * LUM_FRAME_ADDR_SIZE + size_t(len));
    put32(out, cmd);
    put32(out, timeout_s);
    put_addr(out, from);
    put_addr(out, to);
    put_body(out, body, len);
    frame_end(out, at);
    return true;
}

bool lum_frame_put_response(std::string& out, uint32_t id, uint32_t cmd, const lum_addr_st& addr, const void* body,
                            uint32_t len)
{
    if (len > lum_frame_max_body(LUM_FRAME_RESPONSE) || (len && !body)) return false;
    size_t at = frame_begin(out, LUM_FRAME_RESPONSE, id, 4 + LUM_FRAME_ADDR_SIZE + size_t(len));
    put32(out, cmd);
    put_addr(out, addr);
    put_body(out, body, len);
    frame_end(out, at);
    return true;
}

bool lum_frame_put_message(std::string& out, uint32_t cmd, const lum_addr_st& from, const lum_addr_st& to,
                           const void* body, uint32_t len)
{
    if (len > lum_frame_max_body(LUM_FRAME_MESSAGE) || (len && !body)) return false;
    // A message gets no reply to match, so its id is 0, which lum_ipc_make_request_from skips for
    // requests.
    size_t at = frame_begin(out, LUM_FRAME_MESSAGE, 0, 4 + 2 * LUM_FRAME_ADDR_SIZE + size_t(len));
    put32(out, cmd);
    put_addr(out, from);
    put_addr(out, to);
    put_body(out, body, len);
    frame_end(out, at);
    return true;
}

// ---- addresses ----

bool lum_addr_fill(lum_addr_st* a, const char* name, uint8_t loc, uint32_t hostid, uint8_t flags)
{
    if (!name) return false;
    size_t n = strnlen(name, sizeof(a->name));
    // A count equal to the field size means no NUL was found within 10 bytes, so 9 is the longest
    // name. `a` is not modified on failure.
    if (n == 0 || n == sizeof(a->name) || loc >= _LUM_LOC_MAX) return false;
    memset(a, 0, sizeof(*a));
    memcpy(a->name, name, n);
    a->loc = loc;
    a->hostid = hostid;
    a->flags = flags;
    return true;
}

bool lum_addr_normalise(lum_addr_st* a)
{
    size_t n = strnlen(a->name, sizeof(a->name));
    if (n == 0 || n == sizeof(a->name) || a->loc >= _LUM_LOC_MAX) return false;
    memset(a->name + n, 0, sizeof(a->name) - n);
    return true;
}

// Addresses registered with host id 0 and with the manager's own id yield the same key. The key
// starts zeroed and takes only the bytes before the NUL, so leftovers behind it cannot make equal
// names differ.
lum_addr_key lum_addr_key_of(const lum_addr_st& a, uint32_t manager_hostid)
{
    lum_addr_key k{};
    k.hostid = a.hostid ? a.hostid : manager_hostid;
    k.loc = a.loc;
    size_t n = strnlen(a.name, sizeof(a.name));
    memcpy(k.name.data(), a.name, n);
    return k;
}

const char* lum_addr_str(const lum_addr_st& a, char* buf, size_t size)
{
    if (!buf || size == 0) return "";
    // At most 10 name bytes of 4 characters each, then "/255/4294967295": fits in 64.
    char name[4 * sizeof(a.name) + 1];
    size_t o = 0;
    // Stops at the NUL or after 10 bytes, so an unchecked name from the wire can be printed too.
    for (size_t i = 0; i < sizeof(a.name) && a.name[i]; i++) {
        unsigned char ch = static_cast<unsigned char>(a.name[i]);
        // The backslash is escaped as well, so a name containing a literal \x0a cannot be mistaken
        // for an escaped newline.
        if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
            name[o++] = char(ch);
        } else {
            snprintf(name + o, sizeof(name) - o, "\\x%02x", ch);
            o += 4;
        }
    }
    name[o] = '\0';
    // A `buf` that is too small gets a cut but terminated text.
    snprintf(buf, size, "%s/%u/%u", name, unsigned(a.loc), unsigned(a.hostid));
    return buf;
}
