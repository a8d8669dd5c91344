// Test support: a real lumbusd for one test, the loop turned until something happened, and
// simulated agents that receive what the service sends them.
//
//   TestBus bus;                         // temp dir with the socket and the runtime table
//   ASSERT_TRUE(bus.start());            // lumbusd running, lum_ipc_set_socket pointing at it
//   AgentPeer agents;                    // one connection speaking for many agents
//   ASSERT_TRUE(agents.add(501));        // "agt_upd" at the agent location, host id 501
//   ... the service sends ...
//   ASSERT_TRUE(run_loop_until([&] { return agents.received.size() == 1; }));
//
// Header only: it needs the test binary's TEST_BIN_DIR for the broker's path.
#pragma once
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cl_event.h"
#include "lum_ipc.h"
#include "ostupdatemgr.pb.h"
#include "protocol/protocol.h"
#include "test_dir.h"
#include "test_loop.h"
#include "test_lumbusd.h"

// lumbusd on a private socket and runtime table, stopped (SIGTERM) and removed at the end.
class TestBus {
public:
    ~TestBus()
    {
        broker_.stop();
        lum_ipc_set_socket(nullptr);
    }

    std::string socket() const { return tmp_ / "bus.sock"; }
    std::string rdb() const { return tmp_ / "rdb"; }

    // Starts the broker with manager host id `hostid` and points the bus client at it.
    bool start(uint32_t hostid = 1)
    {
        if (!broker_.start(TEST_BIN_DIR, socket(), rdb(),
                           {"--hostid", std::to_string(hostid), "--log-dir", tmp_ / "log", "--log-level", "2"}))
            return false;
        lum_ipc_set_socket(socket().c_str());
        return true;
    }

private:
    TestDir tmp_{"test_bus_"};
    LumbusdInstance broker_;
};

// The service's own bus handle "mgr_um", for tests of what the service sends: open() hands the
// agent protocol a bus request through it, as the core does at start-up with core_bus_request.
// close() drops the handle and with it the replies still awaited; the protocol keeps the request,
// which then fails with LUM_ERR_FAIL, as the core's does without a handle. One at a time.
class ServiceBus {
public:
    ~ServiceBus() { close(); }
    ServiceBus() = default;
    ServiceBus(const ServiceBus&) = delete;
    ServiceBus& operator=(const ServiceBus&) = delete;

    bool open()
    {
        close();
        ipc_ = lum_ipc_create("mgr_um", 1);
        if (!ipc_) return false;
        protocol_set_bus_request(request);
        return true;
    }
    void close()
    {
        if (ipc_) lum_ipc_destroy(ipc_);
        ipc_ = nullptr;
    }

private:
    static int request(const lum_addr_st* to, uint32_t cmd, const void* buf, uint32_t len, lum_ipc_reply_cb cb,
                       void* userdata, int timeout_s)
    {
        return lum_ipc_make_request(ipc_, to, cmd, buf, len, cb, userdata, timeout_s);
    }
    static inline lum_ipc_st* ipc_ = nullptr;
};

// One bus connection holding the addresses of simulated agents. Every request it receives is
// kept as the agent received it (destination host id, bus command, raw bytes, decoded frame) and
// answered with a framed reply unless `silent`.
class AgentPeer {
public:
    struct received_t {
        uint32_t agent;
        uint32_t cmd;
        std::string bytes;
        bool decoded;
        pb_ostupmgr::OstUpgradeMsg msg;
    };

    bool silent = false;
    std::vector<received_t> received;

    AgentPeer()
    {
        ipc_ = lum_ipc_create("agentpeer", 1);
        if (ipc_) lum_ipc_on_request(ipc_, on_request, this);
    }
    ~AgentPeer()
    {
        if (ipc_) lum_ipc_destroy(ipc_);
    }
    AgentPeer(const AgentPeer&) = delete;
    AgentPeer& operator=(const AgentPeer&) = delete;

    bool ok() const { return ipc_ != nullptr; }
    bool add(uint32_t agent) { return ipc_ && lum_ipc_add_addr(ipc_, "agt_upd", LUM_LOC_AGNT, agent) == 0; }
    bool remove(uint32_t agent) { return ipc_ && lum_ipc_del_addr(ipc_, "agt_upd", LUM_LOC_AGNT, agent) == 0; }

private:
    static void on_request(lum_ipc_st* ipc, const lum_addr_st* sender, uint32_t reqid, uint32_t cmd, const void* msg,
                           uint32_t size, void* ud)
    {
        AgentPeer* self = static_cast<AgentPeer*>(ud);
        received_t r;
        const lum_addr_st* dest = lum_ipc_current_dest(ipc);
        r.agent = dest ? dest->hostid : 0;
        r.cmd = cmd;
        r.bytes.assign(static_cast<const char*>(msg), size);
        const uint8_t* b = static_cast<const uint8_t*>(msg);
        r.decoded = size >= MODULE_HEADER_LEN && memcmp(b, MODULE_HEADER_VERSION, 4) == 0 &&
                    module_msg_len(b) <= size - MODULE_HEADER_LEN &&
                    r.msg.ParseFromArray(b + MODULE_HEADER_LEN, static_cast<int>(module_msg_len(b)));
        self->received.push_back(r);
        if (self->silent) return;

        pb_ostupmgr::OstUpgradeMsg reply;
        reply.set_cmd(r.msg.cmd());
        reply.set_agent_id(r.agent);
        std::string body;
        reply.SerializeToString(&body);
        char* frame = nullptr;
        int32_t n = build_module_msg(body.data(), static_cast<uint32_t>(body.size()), &frame);
        if (n > 0) lum_ipc_response(ipc, sender, reqid, cmd, frame, static_cast<uint32_t>(n));
        free(frame);
    }

    lum_ipc_st* ipc_ = nullptr;
};
