// Fixture of the bus tests: a real lumbusd started per test in a temporary directory, a loop
// that turns until a condition holds, recording peers, and a bare connection for frames the C
// client never sends.
#pragma once
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cl_event.h"
#include "lum_frame.h"
#include "lum_ipc.h"
#include "rdb.h"
#include "test_dir.h"
#include "test_loop.h"
#include "test_lumbusd.h"

inline int64_t mono_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One reply as the requester saw it.
struct reply_t {
    int calls = 0;
    int result = 1;
    uint32_t cmd = 0;
    std::string body;
};

inline void on_reply(int result, uint32_t cmd, const void* msg, uint32_t size, void* ud)
{
    reply_t* r = static_cast<reply_t*>(ud);
    r->calls++;
    r->result = result;
    r->cmd = cmd;
    r->body.assign(msg ? static_cast<const char*>(msg) : "", size);
}

// A peer that records requests and one-way messages; answers requests from a timer (later,
// with a copied sender) unless told to stay silent.
struct peer_t {
    bool silent = false;
    int requests = 0;
    lum_addr_st sender{};
    lum_addr_st dest{};
    uint32_t reqid = 0;
    uint32_t cmd = 0;
    std::string body;
    lum_ipc_st* ipc = nullptr;
    std::vector<std::pair<uint32_t, std::string>> msgs;
    std::vector<lum_agent_event_st> events;
};

inline void peer_answer(cl_timer* t)
{
    peer_t* p = static_cast<peer_t*>(cl_timer_data(t));
    std::string reply = "re:" + p->body;
    lum_ipc_response(p->ipc, &p->sender, p->reqid, p->cmd, reply.data(), uint32_t(reply.size()));
}

inline void on_request(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t reqid, uint32_t cmd, const void* msg,
                       uint32_t size, void* ud)
{
    peer_t* p = static_cast<peer_t*>(ud);
    p->requests++;
    p->ipc = ipc;
    p->sender = *sender;
    p->dest = *lum_ipc_current_dest(ipc);
    p->reqid = reqid;
    p->cmd = cmd;
    p->body.assign(static_cast<const char*>(msg), size);
    if (!p->silent) cl_timer_start(0, peer_answer, p);
}

inline void on_msg(lum_ipc_st*, const lum_addr_st*, uint32_t cmd, const void* msg, uint32_t size, void* ud)
{
    peer_t* p = static_cast<peer_t*>(ud);
    if (cmd == LUM_CMD_AGENT_EVENT && size == sizeof(lum_agent_event_st)) {
        lum_agent_event_st ev;
        memcpy(&ev, msg, sizeof(ev));
        p->events.push_back(ev);
    } else {
        p->msgs.emplace_back(cmd, std::string(static_cast<const char*>(msg), size));
    }
}

// A bare connection that speaks the wire format itself, blocking, without the loop.
struct raw_conn {
    int fd = -1;
    std::string in;
    std::string last;  // the frame returned by next(); its lum_frame points into it

    explicit raw_conn(const std::string& path)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~raw_conn()
    {
        if (fd >= 0) close(fd);
    }
    raw_conn(const raw_conn&) = delete;
    raw_conn& operator=(const raw_conn&) = delete;

    bool send_all(const std::string& bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }

    // Reads until a whole frame is there (true) or `ms` passed or the stream ended (false).
    bool next(lum_frame* f, int ms = 3000)
    {
        int64_t deadline = mono_ms() + ms;
        for (;;) {
            long n = lum_frame_size(in.data(), in.size(), nullptr);
            if (n > 0) {
                last.assign(in, 0, size_t(n));
                in.erase(0, size_t(n));
                lum_frame_parse(last.data(), last.size(), f);
                return true;
            }
            if (n < 0 || !fill(deadline)) return false;
        }
    }

    // True when the broker ends the stream within `ms`, whatever it sent before.
    bool ended(int ms = 3000)
    {
        int64_t deadline = mono_ms() + ms;
        while (fill(deadline)) {
        }
        return eof;
    }

    // Registers `a` and returns the acknowledged result (1 when none came).
    int register_addr(const lum_addr_st& a, uint32_t seq = 1)
    {
        std::string f;
        lum_frame_put_control(f, LUM_FRAME_REGISTER, seq, &a);
        lum_frame ack;
        if (!send_all(f) || !next(&ack) || ack.type != LUM_FRAME_ACK || ack.id != seq) return 1;
        return ack.result;
    }

private:
    bool eof = false;
    bool fill(int64_t deadline)
    {
        int left = int(deadline - mono_ms());
        if (eof || left <= 0) return false;
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        if (poll(&pfd, 1, left) <= 0) return false;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            eof = true;
            return false;
        }
        in.append(buf, size_t(n));
        return true;
    }
};

inline lum_addr_st make_addr(const char* name, uint8_t loc, uint32_t hostid = 0)
{
    lum_addr_st a{};
    lum_addr_fill(&a, name, loc, hostid, 0);
    return a;
}

class BusTest : public ::testing::Test {
protected:
    TestDir tmp{"bus_test."};
    std::string dir = tmp.path(), sock, rdb_dir;
    LumbusdInstance broker;

    void SetUp() override
    {
        ASSERT_FALSE(dir.empty());
        sock = dir + "/bus.sock";
        rdb_dir = dir + "/rdb";
        timer_init();
        lum_ipc_set_socket(sock.c_str());
        rdb_set_path(rdb_dir.c_str());
    }

    void TearDown() override
    {
        stop_broker(SIGTERM);
        expect_loop_closes_empty();
        lum_ipc_set_socket(nullptr);
        rdb_set_path(nullptr);
    }

    void start_broker(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--hostid", "7", "--log-level", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(broker.start(TEST_BIN_DIR, sock, rdb_dir, args)) << "lumbusd did not come up";
    }

    // Stops the broker; after SIGTERM the socket file must be gone.
    void stop_broker(int sig)
    {
        if (broker.pid() <= 0) return;
        int status = broker.stop(sig);
        if (sig == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            EXPECT_NE(access(sock.c_str(), F_OK), 0) << "socket left behind";
        }
    }

    // Everything the broker logged (started with --log-dir DIR/log).
    std::string broker_log()
    {
        std::string text;
        std::string logdir = dir + "/log";
        DIR* d = opendir(logdir.c_str());
        if (!d) return text;
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(logdir + "/" + e->d_name);
            std::stringstream ss;
            ss << f.rdbuf();
            text += ss.str();
        }
        closedir(d);
        return text;
    }
    bool wait_log(const std::string& needle, int ms = 3000)
    {
        int64_t deadline = mono_ms() + ms;
        while (broker_log().find(needle) == std::string::npos) {
            if (mono_ms() > deadline) return false;
            usleep(20000);
        }
        return true;
    }

    // Sends one request and waits for its single callback.
    reply_t request(lum_ipc_st* ipc, const lum_addr_st* from, const lum_addr_st* to, const std::string& body,
                    int timeout_s = 5)
    {
        reply_t r;
        int rc =
            lum_ipc_make_request_from(ipc, from, to, 42, body.data(), uint32_t(body.size()), on_reply, &r, timeout_s);
        if (rc != 0) {
            r.result = rc;
            return r;
        }
        EXPECT_TRUE(run_loop_until([&] { return r.calls > 0; }, timeout_s * 1000 + 3000));
        return r;
    }
};
