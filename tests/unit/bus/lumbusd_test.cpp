// The broker's bounds and refusals, seen from bare connections: what it holds for frames still
// arriving, how many connections it takes, how long it keeps a request, what it answers to
// frames it refuses and how their bytes reach its log.
#include "bus_fixture.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace {

// A frame put together by hand: header, then `payload` as it is.
static std::string raw_frame(uint8_t type, uint32_t id, const std::string& payload)
{
    std::string f;
    lum_frame_put_control(f, LUM_FRAME_SUBSCRIBE, id, nullptr);
    f[5] = char(type);
    f += payload;
    uint32_t len = uint32_t(f.size() - LUM_FRAME_LEN_SIZE);
    for (int i = 0; i < 4; i++) f[i] = char((len >> (8 * i)) & 0xff);
    return f;
}

// A request of `body_len` bytes from `from` to `to`.
static std::string request_frame(const lum_addr_st& from, const lum_addr_st& to, uint32_t id, size_t body_len,
                                 uint32_t timeout_s = 5)
{
    std::string body(body_len, 'b');
    std::string f;
    lum_frame_put_request(f, id, 9, timeout_s, from, to, body.data(), uint32_t(body.size()));
    return f;
}

// Waits until the broker has read everything this connection sent.
static bool drained(const raw_conn& c, int ms = 3000)
{
    int64_t deadline = mono_ms() + ms;
    while (mono_ms() < deadline) {
        int queued = 0;
        if (ioctl(c.fd, SIOCOUTQ, &queued) == 0 && queued == 0) return true;
        usleep(5000);
    }
    return false;
}

static void expect_refused(raw_conn& c, int32_t code)
{
    lum_frame f;
    ASSERT_TRUE(c.next(&f)) << "no refusal";
    EXPECT_EQ(f.type, LUM_FRAME_ERROR);
    EXPECT_EQ(f.ref_type, 0) << "about the whole connection";
    EXPECT_EQ(f.result, code);
    EXPECT_TRUE(c.ended()) << "the broker must close the connection";
}

// A connection that stops in the middle of a frame is told and dropped once no byte came for
// the stall time; one that sends its frame slowly but steadily is not.
TEST_F(BusTest, ConnectionStalledInTheMiddleOfAFrameIsDropped)
{
    start_broker({"--stall-timeout", "300", "--log-dir", dir + "/log", "--log-level", "3"});
    lum_addr_st nobody = make_addr("nobody", LUM_LOC_MGR);

    raw_conn slow(sock);
    lum_addr_st me = make_addr("slow", LUM_LOC_MGR);
    ASSERT_EQ(slow.register_addr(me), 0);
    std::string f = request_frame(me, nobody, 3, 40000);
    for (size_t off = 0; off < f.size(); off += 5000) {
        ASSERT_TRUE(slow.send_all(f.substr(off, 5000)));
        usleep(100000);
    }
    lum_frame reply;
    ASSERT_TRUE(slow.next(&reply)) << "a frame that keeps coming is no stall";
    EXPECT_EQ(reply.type, LUM_FRAME_ERROR);
    EXPECT_EQ(reply.result, LUM_ERR_NOADDR);

    raw_conn stalled(sock);
    lum_addr_st me2 = make_addr("stalled", LUM_LOC_MGR);
    ASSERT_EQ(stalled.register_addr(me2), 0);
    std::string half = request_frame(me2, nobody, 4, 100000).substr(0, 50000);
    ASSERT_TRUE(stalled.send_all(half));
    int64_t t0 = mono_ms();
    expect_refused(stalled, LUM_ERR_TIMEOUT);
    EXPECT_GE(mono_ms() - t0, 250);
    EXPECT_TRUE(wait_log("stalled in the middle of a frame (50000 bytes held)"));
}

// One connection more than the limit is told so and closed before anything of it is read; once
// a place is free a client gets in again.
TEST_F(BusTest, ConnectionBeyondTheLimitIsRefused)
{
    start_broker({"--max-connections", "3", "--log-dir", dir + "/log", "--log-level", "3"});
    std::vector<std::unique_ptr<raw_conn>> open;
    for (const char* name : {"one", "two", "three"}) {
        open.push_back(std::make_unique<raw_conn>(sock));
        ASSERT_EQ(open.back()->register_addr(make_addr(name, LUM_LOC_MGR)), 0) << name;
    }
    raw_conn extra(sock);
    std::string reg;
    lum_addr_st a = make_addr("four", LUM_LOC_MGR);
    lum_frame_put_control(reg, LUM_FRAME_REGISTER, 1, &a);
    extra.send_all(reg);
    expect_refused(extra, LUM_ERR_LIMIT);
    EXPECT_EQ(lum_ipc_create("four", 1), nullptr);
    EXPECT_TRUE(wait_log("connections open, the limit is 3"));

    open.pop_back();
    lum_ipc_st* ipc = nullptr;
    ASSERT_TRUE(run_loop_until([&] { return (ipc = lum_ipc_create("four", 1)) != nullptr; }, 3000));
    lum_ipc_destroy(ipc);
}

// Partial frames of all connections together stay under the total: the connection whose frame
// would cross it is refused, the others carry on.
TEST_F(BusTest, PartialFramesBeyondTheTotalAreRefused)
{
    start_broker({"--max-buffered", "1", "--log-dir", dir + "/log", "--log-level", "3"});
    lum_addr_st nobody = make_addr("nobody", LUM_LOC_MGR);
    raw_conn a(sock), b(sock);
    lum_addr_st aa = make_addr("a", LUM_LOC_MGR), ba = make_addr("b", LUM_LOC_MGR);
    ASSERT_EQ(a.register_addr(aa), 0);
    ASSERT_EQ(b.register_addr(ba), 0);

    std::string fa = request_frame(aa, nobody, 7, 700 << 10);
    ASSERT_TRUE(a.send_all(fa.substr(0, 600 << 10)));
    ASSERT_TRUE(drained(a));
    std::string fb = request_frame(ba, nobody, 8, 700 << 10);
    b.send_all(fb.substr(0, 600 << 10));  // cut short when the broker closes on it
    expect_refused(b, LUM_ERR_LIMIT);
    EXPECT_TRUE(wait_log("partial frames would hold"));

    ASSERT_TRUE(a.send_all(fa.substr(600 << 10)));
    lum_frame reply;
    ASSERT_TRUE(a.next(&reply));
    EXPECT_EQ(reply.type, LUM_FRAME_ERROR);
    EXPECT_EQ(reply.id, 7u);
    EXPECT_EQ(reply.result, LUM_ERR_NOADDR);
}

// The broker forgets a request when its time limit has passed and tells the requester; an answer
// that comes later is not delivered.
TEST_F(BusTest, PendingRequestIsForgottenAtItsTimeLimit)
{
    start_broker();
    peer_t silent;
    silent.silent = true;
    lum_ipc_st* s = lum_ipc_create("silent", 1);
    ASSERT_NE(s, nullptr);
    lum_ipc_on_request(s, on_request, &silent);

    raw_conn asker(sock);
    lum_addr_st me = make_addr("asker", LUM_LOC_MGR);
    ASSERT_EQ(asker.register_addr(me), 0);
    ASSERT_TRUE(asker.send_all(request_frame(me, make_addr("silent", LUM_LOC_MGR), 77, 10, 1)));
    int64_t t0 = mono_ms();
    ASSERT_TRUE(run_loop_until([&] { return silent.requests == 1; }));
    lum_frame f;
    ASSERT_TRUE(asker.next(&f, 3000)) << "the requester must hear of the time limit";
    int64_t took = mono_ms() - t0;
    EXPECT_EQ(f.type, LUM_FRAME_ERROR);
    EXPECT_EQ(f.ref_type, LUM_FRAME_REQUEST);
    EXPECT_EQ(f.id, 77u);
    EXPECT_EQ(f.result, LUM_ERR_TIMEOUT);
    EXPECT_GE(took, 900);

    lum_ipc_response(s, &silent.sender, silent.reqid, silent.cmd, "late", 4);
    run_loop_until([] { return false; }, 200);
    EXPECT_FALSE(asker.next(&f, 500)) << "a late answer must be dropped";
    lum_ipc_destroy(s);
}

// Every refused frame gets its answer (an ACK with a negative result for REGISTER, UNREGISTER
// and SUBSCRIBE, else an ERROR naming the frame), the connection stays usable, and bytes from
// the wire reach the log escaped, so that none of them cuts a line or starts a forged one.
TEST_F(BusTest, RefusedFramesAreAnsweredAndLoggedEscaped)
{
    start_broker({"--log-dir", dir + "/log", "--log-level", "3"});
    raw_conn holder(sock);
    lum_addr_st odd{};
    memcpy(odd.name, "x\x01y", 3);
    odd.loc = LUM_LOC_MGR;
    ASSERT_EQ(holder.register_addr(odd), 0);

    lum_addr_st forged{};
    memcpy(forged.name, "ab\ncd", 5);
    forged.loc = 99;
    std::string forged_reg, taken_reg;
    lum_frame_put_control(forged_reg, LUM_FRAME_REGISTER, 11, &forged);
    lum_frame_put_control(taken_reg, LUM_FRAME_REGISTER, 12, &odd);

    struct row {
        const char* why;
        std::string frame;
        uint8_t type;
        uint32_t id;
        int32_t result;
        const char* logged;
    } rows[] = {
        {"REGISTER without its address", raw_frame(LUM_FRAME_REGISTER, 10, std::string(8, 'a')), LUM_FRAME_ACK, 10,
         LUM_ERR_FAIL, "REGISTER frame (type 1) of 20 bytes, refused"},
        {"UNREGISTER without its address", raw_frame(LUM_FRAME_UNREGISTER, 13, ""), LUM_FRAME_ACK, 13, LUM_ERR_FAIL,
         "UNREGISTER frame (type 2) of 12 bytes, refused"},
        {"location out of range, newline in the name", forged_reg, LUM_FRAME_ACK, 11, LUM_ERR_FAIL,
         "malformed address ab\\x0acd/99/0 refused"},
        {"address held by another", taken_reg, LUM_FRAME_ACK, 12, LUM_ERR_DENIED, "REGISTER of x\\x01y/2/0 refused"},
        {"unknown frame type", raw_frame(42, 14, "zz"), LUM_FRAME_ERROR, 14, LUM_ERR_FAIL, "(type 42)"},
    };
    raw_conn c(sock);
    ASSERT_EQ(c.register_addr(make_addr("tester", LUM_LOC_MGR)), 0);
    for (const row& r : rows) {
        ASSERT_TRUE(c.send_all(r.frame)) << r.why;
        lum_frame f;
        ASSERT_TRUE(c.next(&f)) << r.why;
        EXPECT_EQ(f.type, r.type) << r.why;
        EXPECT_EQ(f.id, r.id) << r.why;
        EXPECT_EQ(f.result, r.result) << r.why;
        if (r.type == LUM_FRAME_ERROR) {
            EXPECT_EQ(f.ref_type, 42) << r.why;
        }
        EXPECT_TRUE(wait_log(r.logged)) << r.why << "\n" << broker_log();
    }
    std::string log = broker_log();
    EXPECT_EQ(log.find("\ncd/99"), std::string::npos) << "a forged line";
    EXPECT_EQ(log.find('\x01'), std::string::npos);
}

// A bad option value names the option as the documents do.
TEST_F(BusTest, BadOptionValueNamesTheDocumentedOption)
{
    struct row {
        std::vector<std::string> args;
        const char* said;
    } rows[] = {
        {{"-H", "0"}, "bad value for --hostid: 0"},
        {{"--hostid", "x"}, "bad value for --hostid: x"},
        {{"--max-connections", "0"}, "bad value for --max-connections: 0"},
        {{"--stall-timeout", "-1"}, "bad value for --stall-timeout: -1"},
    };
    for (const row& r : rows) {
        std::string cmd = std::string(TEST_BIN_DIR) + "/lumbusd --socket " + sock + " --rdb " + rdb_dir;
        for (const std::string& a : r.args) cmd += " '" + a + "'";
        cmd += " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (fgets(buf, sizeof(buf), p)) out += buf;
        int status = pclose(p);
        EXPECT_EQ(WEXITSTATUS(status), 2) << out;
        EXPECT_NE(out.find(r.said), std::string::npos) << out;
    }
}

}  // namespace
