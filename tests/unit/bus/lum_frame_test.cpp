// The frame codec on its own: what each builder writes parses back to the same fields, the stream
// checks find whole, partial and unreadable frames, addresses compare and print safely.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lum_frame.h"

namespace {

// Checks the frame codec purely in memory, with no broker or socket. Frames are built into
// strings, measured with lum_frame_size as a stream reader would, then parsed and compared field
// by field with a table. Truncated or altered copies of good frames must be refused, and refused
// for the right reason. Addresses are filled, normalised, turned into keys and printed on their
// own. The tests share no state and can run in any order.
lum_addr_st addr(const char* name, uint8_t loc, uint32_t hostid)
{
    lum_addr_st a{};
    EXPECT_TRUE(lum_addr_fill(&a, name, loc, hostid, 3));
    return a;
}

// Compares the whole 10-byte name array, so stray bytes after the NUL count as a difference too.
bool same_addr(const lum_addr_st& a, const lum_addr_st& b)
{
    return a.hostid == b.hostid && a.loc == b.loc && a.flags == b.flags && memcmp(a.name, b.name, 10) == 0;
}

TEST(LumFrame, EveryBuilderParsesBack)
{
    lum_addr_st from = addr("mgr_um", LUM_LOC_MGR, 0), to = addr("agt_upd", LUM_LOC_AGNT, 4242);
    // The explicit length matters: the body starts with a NUL, so building it from a plain C
    // string would give an empty one.
    std::string body("\0body\xff", 6);
    std::string reg, sub, ack, err, req, resp, msg, unreg;
    lum_frame_put_control(reg, LUM_FRAME_REGISTER, 5, &to);
    lum_frame_put_control(sub, LUM_FRAME_SUBSCRIBE, 6, nullptr);
    lum_frame_put_ack(ack, 7, LUM_ERR_DENIED, 99);
    lum_frame_put_error(err, 8, LUM_ERR_LIMIT, LUM_FRAME_REQUEST);
    ASSERT_TRUE(lum_frame_put_request(req, 9, 20, 30, from, to, body.data(), uint32_t(body.size())));
    ASSERT_TRUE(lum_frame_put_response(resp, 10, 20, to, body.data(), uint32_t(body.size())));
    ASSERT_TRUE(lum_frame_put_message(msg, LUM_CMD_AGENT_EVENT, from, to, nullptr, 0));
    lum_frame_put_control(unreg, LUM_FRAME_UNREGISTER, 11, &from);
    struct row {
        const char* what;
        // Only a reference, so the frame strings above must outlive the table.
        const std::string& frame;
        // Frames that carry a single address deliver it in from, even where the builder was given
        // to. The body pointer stays null here because only length and contents are compared.
        lum_frame want;  // type, id, result, hostid, ref_type, cmd, timeout_s, from, to, -, body_len
    } rows[] = {
        {"register", reg, {LUM_FRAME_REGISTER, 5, 0, 0, 0, 0, 0, to, {}, nullptr, 0}},
        {"subscribe", sub, {LUM_FRAME_SUBSCRIBE, 6, 0, 0, 0, 0, 0, {}, {}, nullptr, 0}},
        {"ack", ack, {LUM_FRAME_ACK, 7, LUM_ERR_DENIED, 99, 0, 0, 0, {}, {}, nullptr, 0}},
        {"error", err, {LUM_FRAME_ERROR, 8, LUM_ERR_LIMIT, 0, LUM_FRAME_REQUEST, 0, 0, {}, {}, nullptr, 0}},
        {"request", req, {LUM_FRAME_REQUEST, 9, 0, 0, 0, 20, 30, from, to, nullptr, 6}},
        {"response", resp, {LUM_FRAME_RESPONSE, 10, 0, 0, 0, 20, 0, to, {}, nullptr, 6}},
        {"message, empty body", msg, {LUM_FRAME_MESSAGE, 0, 0, 0, 0, 1000, 0, from, to, nullptr, 0}},
        {"unregister", unreg, {LUM_FRAME_UNREGISTER, 11, 0, 0, 0, 0, 0, from, {}, nullptr, 0}},
    };
    for (const row& r : rows) {
        const std::string& f = r.frame;
        // The size must equal the whole string, which shows that the length field accounts for
        // each byte the builder wrote.
        ASSERT_EQ(lum_frame_size(f.data(), f.size(), nullptr), long(f.size())) << r.what;
        EXPECT_EQ(uint8_t(f[4]), LUM_FRAME_VERSION) << r.what;
        lum_frame got;
        ASSERT_TRUE(lum_frame_parse(f.data(), f.size(), &got)) << r.what;
        // Fields that a frame type does not carry must come out as zero, such as cmd in the ack
        // row.
        EXPECT_EQ(got.type, r.want.type) << r.what;
        EXPECT_EQ(got.id, r.want.id) << r.what;
        EXPECT_EQ(got.result, r.want.result) << r.what;
        EXPECT_EQ(got.hostid, r.want.hostid) << r.what;
        EXPECT_EQ(got.ref_type, r.want.ref_type) << r.what;
        EXPECT_EQ(got.cmd, r.want.cmd) << r.what;
        EXPECT_EQ(got.timeout_s, r.want.timeout_s) << r.what;
        EXPECT_TRUE(same_addr(got.from, r.want.from)) << r.what;
        EXPECT_TRUE(same_addr(got.to, r.want.to)) << r.what;
        EXPECT_EQ(got.body_len, r.want.body_len) << r.what;
        if (r.want.body_len) {
            EXPECT_EQ(std::string(got.body, got.body_len), body) << r.what;
        }
    }
    // Little-endian on the wire: the request's command 20 as 14 00 00 00 right after the header.
    EXPECT_EQ(req.substr(12, 4), std::string("\x14\0\0\0", 4));
}

TEST(LumFrame, StreamChecks)
{
    std::string ok;
    lum_frame_put_ack(ok, 1, 0, 1);  // 20 bytes
    std::string bad_version = ok;
    bad_version[4] = 2;
    // Only the length bytes are supplied, so a bad length has to be refused before any payload
    // arrives.
    std::string too_short("\x07\0\0\0", 4), too_long("\x01\0\0\x01", 4);  // 7; 16 MiB + 1
    struct row {
        const char* what;
        std::string bytes;
        // With 27 bytes buffered the answer is still 20, so a reader can cut off the first frame
        // and keep the 7 bytes of the next.
        long want;
        // Full frame size including the length field, here 16 + 4 = 20. It is known once four
        // bytes are in, and 0 while the length is incomplete or refused.
        size_t total;
    } rows[] = {
        {"nothing", "", LUM_FRAME_INCOMPLETE, 0},
        {"three bytes of the length", ok.substr(0, 3), LUM_FRAME_INCOMPLETE, 0},
        {"length only", ok.substr(0, 4), LUM_FRAME_INCOMPLETE, 20},
        {"one byte missing", ok.substr(0, 19), LUM_FRAME_INCOMPLETE, 20},
        {"whole, next frame behind", ok + ok.substr(0, 7), 20, 20},
        {"length below the header", too_short, LUM_FRAME_BAD_LENGTH, 0},
        {"length above the limit", too_long, LUM_FRAME_BAD_LENGTH, 0},
        {"other version, before the frame is whole", bad_version.substr(0, 6), LUM_FRAME_BAD_VERSION, 20},
    };
    for (const row& r : rows) {
        // A value no row expects, so the rows wanting 0 prove that total is written on those paths
        // too.
        size_t total = 77;
        EXPECT_EQ(lum_frame_size(r.bytes.data(), r.bytes.size(), &total), r.want) << r.what;
        EXPECT_EQ(total, r.total) << r.what;
    }

    // A payload shorter than the fixed fields of its type is refused, naming type and id.
    std::string reg;
    lum_addr_st a = addr("x", LUM_LOC_MGR, 0);
    lum_frame_put_control(reg, LUM_FRAME_REGISTER, 42, &a);
    std::string cut = reg.substr(0, reg.size() - 1);
    // Lowers the length to match the cut, so the frame is whole by its own count and only the
    // missing address byte can cause the refusal.
    cut[0] = char(cut.size() - 4);
    lum_frame f;
    EXPECT_FALSE(lum_frame_parse(cut.data(), cut.size(), &f));
    EXPECT_EQ(f.type, LUM_FRAME_REGISTER);
    EXPECT_EQ(f.id, 42u);
    std::string unknown = ok;
    // Byte 5 is the type, right after the version in byte 4.
    unknown[5] = 9;
    EXPECT_FALSE(lum_frame_parse(unknown.data(), unknown.size(), &f));

    // The largest body fits, one byte more does not (and nothing is appended).
    uint32_t max = lum_frame_max_body(LUM_FRAME_MESSAGE);
    // The limit covers header, command and both addresses but not the length field itself, which
    // is why the full size below adds LUM_FRAME_LEN_SIZE.
    EXPECT_EQ(max, uint32_t(LUM_FRAME_MAX_LEN - 8 - 4 - 2 * LUM_FRAME_ADDR_SIZE));
    std::string body(max + 1, 'x'), out;
    EXPECT_FALSE(lum_frame_put_message(out, 1, a, a, body.data(), max + 1));
    // Builders append to a string that may already hold other frames, so a refused one must leave
    // no bytes that would shift the next.
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(lum_frame_put_message(out, 1, a, a, body.data(), max));
    EXPECT_EQ(lum_frame_size(out.data(), out.size(), nullptr), long(LUM_FRAME_MAX_LEN + LUM_FRAME_LEN_SIZE));
}

TEST(LumFrame, Addresses)
{
    lum_addr_st a{};
    EXPECT_FALSE(lum_addr_fill(&a, "", LUM_LOC_MGR, 0, 0));
    // Ten characters would fill the array and leave no room for the NUL; nine is the longest name.
    EXPECT_FALSE(lum_addr_fill(&a, "ten_chars_", LUM_LOC_MGR, 0, 0));
    EXPECT_FALSE(lum_addr_fill(&a, "ok", _LUM_LOC_MAX, 0, 0));
    EXPECT_TRUE(lum_addr_fill(&a, "nine_char", LUM_LOC_MGRSP4, 0, 0));

    // From the wire: bytes after the NUL do not make another address; flags play no part;
    // host id 0 is the manager.
    lum_addr_st w{};
    memcpy(w.name, "svc\0junk", 8);
    w.loc = LUM_LOC_MGR;
    w.flags = 9;
    ASSERT_TRUE(lum_addr_normalise(&w));
    EXPECT_EQ(memcmp(w.name, "svc\0\0\0\0\0\0\0", 10), 0);
    lum_addr_st b = addr("svc", LUM_LOC_MGR, 7);
    // The second argument replaces host id 0: w becomes 7 and matches b. With 8 below, w becomes 8
    // while b keeps its own 7.
    EXPECT_TRUE(lum_addr_key_of(w, 7) == lum_addr_key_of(b, 7));
    EXPECT_FALSE(lum_addr_key_of(w, 8) == lum_addr_key_of(b, 8));
    lum_addr_st full{};
    memset(full.name, 'n', 10);
    EXPECT_FALSE(lum_addr_normalise(&full)) << "no NUL within the 10 bytes";
    lum_addr_st empty{};
    EXPECT_FALSE(lum_addr_normalise(&empty));

    // Printed for logs: no byte of the wire cuts a line, starts one or forges an escape.
    char buf[LUM_ADDR_STR_SIZE];
    lum_addr_st odd{};
    // The backslash is escaped as well, otherwise a name containing the literal text \x0a would
    // print just like a real newline.
    memcpy(odd.name, "a\nb\\\x7f\xff", 6);
    odd.loc = 1;
    odd.hostid = 4294967295u;
    EXPECT_STREQ(lum_addr_str(odd, buf, sizeof(buf)), "a\\x0ab\\x5c\\x7f\\xff/1/4294967295");
    // No NUL at all, so printing has to stop after 10 bytes by itself. This is also the longest
    // output: 40 characters of name, then /255/ and ten digits, 55 plus the NUL.
    memset(full.name, '\x01', 10);
    full.loc = 255;
    full.hostid = 4294967295u;
    EXPECT_STREQ(lum_addr_str(full, buf, sizeof(buf)),
                 "\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01/255/4294967295");
}

}  // namespace
