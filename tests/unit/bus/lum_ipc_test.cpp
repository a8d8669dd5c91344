// The bus client and the runtime agent table against a real lumbusd started per test.
#include "bus_fixture.h"

#include "lum_frame.h"

namespace {

// Request and reply between two connections: bodies of every size arrive whole (large ones in
// many reads), the sender is the requester's address with the manager's host id, and a reply
// sent later from a copied sender reaches the right request.
TEST_F(BusTest, RequestAndReplyBetweenTwoClients)
{
    start_broker();
    peer_t peer;
    lum_ipc_st* a = lum_ipc_create("svc_a", 1);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(lum_ipc_on_request(a, on_request, &peer), 0);
    lum_ipc_st* b = lum_ipc_create("svc_b", 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(lum_get_hostid(), 7u);

    lum_addr_st* to = lum_addr_create("svc_a", LUM_LOC_MGR, 2);
    lum_addr_st* me = lum_addr_create("svc_b", LUM_LOC_MGR, 2);
    std::string big(3u << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + (i / 4096) % 26);
    for (const std::string& body : {std::string(), std::string("hello"), big}) {
        reply_t r = request(b, me, to, body);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.cmd, 42u);
        EXPECT_TRUE(r.body == "re:" + body) << "body of " << body.size() << " bytes";
        EXPECT_TRUE(peer.body == body);
        EXPECT_STREQ(peer.sender.name, "svc_b");
        EXPECT_EQ(peer.sender.loc, LUM_LOC_MGR);
        EXPECT_EQ(peer.sender.hostid, 7u);
        EXPECT_STREQ(peer.dest.name, "svc_a");
    }
    // The plain form sends as the connection's own name.
    reply_t r;
    ASSERT_EQ(lum_ipc_make_request(b, to, 9, "q", 1, on_reply, &r, 5), 0);
    ASSERT_TRUE(run_loop_until([&] { return r.calls > 0; }));
    EXPECT_EQ(r.result, 0);
    EXPECT_STREQ(peer.sender.name, "svc_b");

    lum_addr_destroy(to);
    lum_addr_destroy(me);
    lum_ipc_destroy(a);
    lum_ipc_destroy(b);
}

// Failures reach the callback exactly once, each with its own code; unknown addresses and
// refused senders at once, a silent peer after the time limit, a vanished peer at once, a lost
// broker as a closed connection.
TEST_F(BusTest, RequestFailures)
{
    start_broker();
    peer_t silent;
    silent.silent = true;
    lum_ipc_st* a = lum_ipc_create("silent", 1);
    ASSERT_NE(a, nullptr);
    lum_ipc_on_request(a, on_request, &silent);
    ASSERT_EQ(lum_ipc_add_addr(a, "agt_upd", LUM_LOC_AGNT, 5), 0);
    lum_ipc_st* b = lum_ipc_create("asker", 1);
    ASSERT_NE(b, nullptr);
    lum_addr_st* me = lum_addr_create("asker", LUM_LOC_MGR, 2);
    lum_addr_st* nobody = lum_addr_create2("agt_upd", LUM_LOC_AGNT, 6, 0);
    lum_addr_st* agent5 = lum_addr_create2("agt_upd", LUM_LOC_AGNT, 5, 0);
    lum_addr_st* svc = lum_addr_create("silent", LUM_LOC_MGR, 2);

    time_t t0 = time(nullptr);
    reply_t r = request(b, me, nobody, "x", 30);
    EXPECT_EQ(r.result, LUM_ERR_NOADDR);
    // Another connection's address is no sender of ours.
    r = request(b, agent5, svc, "x", 30);
    EXPECT_EQ(r.result, LUM_ERR_DENIED);
    EXPECT_EQ(silent.requests, 0);
    EXPECT_LT(time(nullptr) - t0, 5) << "refusals must not wait for the time limit";

    // The peer never answers: time-out; its late answer is then dropped.
    r = request(b, me, agent5, "late", 1);
    EXPECT_EQ(r.result, LUM_ERR_TIMEOUT);
    EXPECT_EQ(silent.requests, 1);
    lum_ipc_response(a, &silent.sender, silent.reqid, silent.cmd, "z", 1);
    run_loop_until([] { return false; }, 300);
    EXPECT_EQ(r.calls, 1);

    // A peer that goes away with the request outstanding: answered at once.
    reply_t gone;
    ASSERT_EQ(lum_ipc_make_request_from(b, me, agent5, 1, "x", 1, on_reply, &gone, 30), 0);
    ASSERT_TRUE(run_loop_until([&] { return silent.requests == 2; }));
    lum_ipc_destroy(a);
    ASSERT_TRUE(run_loop_until([&] { return gone.calls > 0; }));
    EXPECT_EQ(gone.result, LUM_ERR_NOADDR);

    // The broker goes away: pending requests close, new ones are refused without a callback.
    lum_ipc_st* c = lum_ipc_create("silent", 1);
    ASSERT_NE(c, nullptr);
    lum_ipc_on_request(c, on_request, &silent);
    reply_t closed;
    ASSERT_EQ(lum_ipc_make_request_from(b, me, svc, 1, "x", 1, on_reply, &closed, 30), 0);
    ASSERT_TRUE(run_loop_until([&] { return silent.requests == 3; }));
    stop_broker(SIGKILL);
    ASSERT_TRUE(run_loop_until([&] { return closed.calls > 0; }));
    EXPECT_EQ(closed.result, LUM_ERR_CLOSED);
    reply_t never;
    EXPECT_EQ(lum_ipc_make_request_from(b, me, svc, 1, "x", 1, on_reply, &never, 30), LUM_ERR_CLOSED);
    run_loop_until([] { return false; }, 100);
    EXPECT_EQ(closed.calls, 1);
    EXPECT_EQ(never.calls, 0);

    for (lum_addr_st* x : {me, nobody, agent5, svc}) lum_addr_destroy(x);
    lum_ipc_destroy(b);
    lum_ipc_destroy(c);
}

// The time limit of a request counts from the moment it is sent, even when the thread was busy
// outside the loop for longer than the limit before (a gateway registering thousands of agents
// blocks for seconds): the answer still arrives, and a silent peer still gets its full limit.
TEST_F(BusTest, TimeLimitCountsFromTheRequestAfterBlocking)
{
    start_broker();
    peer_t peer;
    lum_ipc_st* a = lum_ipc_create("svc_a", 1);
    ASSERT_NE(a, nullptr);
    lum_ipc_on_request(a, on_request, &peer);
    lum_ipc_st* b = lum_ipc_create("svc_b", 1);
    ASSERT_NE(b, nullptr);
    lum_addr_st* to = lum_addr_create("svc_a", LUM_LOC_MGR, 2);
    lum_addr_st* me = lum_addr_create("svc_b", LUM_LOC_MGR, 2);
    for (bool silent : {false, true}) {
        peer.silent = silent;
        run_loop_until([] { return false; }, 20);
        usleep(1500 * 1000);  // the loop does not turn meanwhile
        int64_t t0 = mono_ms();
        reply_t r = request(b, me, to, "x", 1);
        EXPECT_EQ(r.calls, 1);
        if (silent) {
            EXPECT_EQ(r.result, LUM_ERR_TIMEOUT);
            EXPECT_GE(mono_ms() - t0, 900) << "the time limit was cut short";
        } else {
            EXPECT_EQ(r.result, 0) << lum_ipc_strerror(r.result);
            EXPECT_EQ(r.body, "re:x");
        }
    }
    lum_addr_destroy(to);
    lum_addr_destroy(me);
    lum_ipc_destroy(a);
    lum_ipc_destroy(b);
}

// A gateway holds 20,000 agent addresses on one connection: each is routed to it with its own
// destination, each is one agent in the table, and releasing one ends only that agent.
TEST_F(BusTest, ManyAddressesOnOneConnection)
{
    start_broker();
    const uint32_t N = 20000;
    peer_t gw;
    lum_ipc_st* g = lum_ipc_create("gateway", 1);
    ASSERT_NE(g, nullptr);
    lum_ipc_on_request(g, on_request, &gw);
    for (uint32_t id = 1; id <= N; id++) ASSERT_EQ(lum_ipc_add_addr(g, "agt_upd", LUM_LOC_AGNT, id), 0) << id;
    // A second holder of the same address is refused; the holder itself may repeat it.
    lum_ipc_st* m = lum_ipc_create("mgr_um", 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(lum_ipc_add_addr(m, "agt_upd", LUM_LOC_AGNT, 10), LUM_ERR_DENIED);
    EXPECT_EQ(lum_ipc_add_addr(g, "agt_upd", LUM_LOC_AGNT, 10), 0);

    lum_addr_st* me = lum_addr_create("mgr_um", LUM_LOC_MGR, 2);
    for (uint32_t id : {1u, 777u, N}) {
        lum_addr_st* to = lum_addr_create2("agt_upd", LUM_LOC_AGNT, id, 0);
        reply_t r = request(m, me, to, std::to_string(id));
        EXPECT_EQ(r.result, 0) << id;
        EXPECT_EQ(gw.dest.hostid, id);
        EXPECT_EQ(gw.body, std::to_string(id));
        lum_addr_destroy(to);
    }
    // Replies to one's own agents come back as those agents.
    lum_addr_st* from = lum_addr_create2("agt_upd", LUM_LOC_AGNT, 321, 0);
    peer_t mgr;
    lum_ipc_on_request(m, on_request, &mgr);
    reply_t r = request(g, from, me, "status");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(mgr.sender.hostid, 321u);
    EXPECT_EQ(mgr.sender.loc, LUM_LOC_AGNT);

    rdb_t* rdb = nullptr;
    ASSERT_EQ(rdb_attach(&rdb), 0);
    agent_db_t rec;
    for (uint32_t id : {1u, 5000u, N}) {
        ASSERT_EQ(rdb_get_agent(&rdb, id, &rec), 0) << id;
        EXPECT_EQ(rec.state, 1);
    }
    EXPECT_NE(rdb_get_agent(&rdb, N + 1, &rec), 0);
    ASSERT_EQ(lum_ipc_del_addr(g, "agt_upd", LUM_LOC_AGNT, 5000), 0);
    EXPECT_NE(rdb_get_agent(&rdb, 5000, &rec), 0);
    EXPECT_EQ(rdb_get_agent(&rdb, 5001, &rec), 0);
    lum_addr_st* gone = lum_addr_create2("agt_upd", LUM_LOC_AGNT, 5000, 0);
    EXPECT_EQ(request(m, me, gone, "x").result, LUM_ERR_NOADDR);

    rdb_detach(&rdb);
    EXPECT_EQ(rdb, nullptr);
    for (lum_addr_st* x : {me, from, gone}) lum_addr_destroy(x);
    lum_ipc_destroy(g);
    lum_ipc_destroy(m);
}

// One-way messages reach the holder of the address with their command and body; one to an
// address nobody holds goes nowhere and disturbs nothing.
TEST_F(BusTest, OneWayMessages)
{
    start_broker();
    peer_t svc;
    lum_ipc_st* a = lum_ipc_create("mgr_um", 1);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(lum_ipc_msg_recv(a, on_msg, &svc), 0);
    lum_ipc_st* b = lum_ipc_create("sender", 1);
    ASSERT_NE(b, nullptr);
    lum_addr_st* to = lum_addr_create("mgr_um", LUM_LOC_MGR, 2);
    lum_addr_st* nobody = lum_addr_create("nobody", LUM_LOC_MGR, 2);

    EXPECT_EQ(lum_ipc_send_msg(b, nullptr, nobody, 5, "lost", 4), 0);
    EXPECT_EQ(lum_ipc_send_msg(b, nullptr, to, 999, "one", 3), 0);
    EXPECT_EQ(lum_ipc_send_msg(b, nullptr, to, 1001, "", 0), 0);
    ASSERT_TRUE(run_loop_until([&] { return svc.msgs.size() == 2; }));
    EXPECT_EQ(svc.msgs[0], std::make_pair(999u, std::string("one")));
    EXPECT_EQ(svc.msgs[1], std::make_pair(1001u, std::string()));

    lum_addr_destroy(to);
    lum_addr_destroy(nobody);
    lum_ipc_destroy(a);
    lum_ipc_destroy(b);
}

// The first agent address of a host id brings the agent online (table and one event), further
// ones change nothing, the last one to go (unregistered or with its connection) takes it
// offline. A broker that crashed leaves a table and a socket that the next one clears.
TEST_F(BusTest, AgentSessionsAndRuntimeTable)
{
    rdb_t* rdb = nullptr;
    EXPECT_NE(rdb_attach(&rdb), 0) << "no table before the broker made one";
    start_broker();
    peer_t svc;
    lum_ipc_st* s = lum_ipc_create("mgr_um", 1);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(lum_ipc_msg_recv(s, on_msg, &svc), 0);
    ASSERT_EQ(rdb_attach(&rdb), 0);

    lum_ipc_st* ag = lum_ipc_create("agentgw", 1);
    ASSERT_NE(ag, nullptr);
    ASSERT_EQ(lum_ipc_add_addr(ag, "agt_upd", LUM_LOC_AGNT, 42), 0);
    agent_db_t rec;
    ASSERT_EQ(rdb_get_agent(&rdb, 42, &rec), 0) << "table updated before the acknowledgement";
    EXPECT_EQ(rec.agentid, 42u);
    EXPECT_EQ(rec.state, 1);
    ASSERT_EQ(lum_ipc_add_addr(ag, "agt_ctl", LUM_LOC_AGNT, 42), 0);
    ASSERT_EQ(lum_ipc_add_addr(ag, "agt_upd", LUM_LOC_AGNT, 43), 0);
    // Agent-location addresses of the manager itself are no agents.
    ASSERT_EQ(lum_ipc_add_addr(ag, "mgr_ei", LUM_LOC_AGNT, 0), 0);
    ASSERT_TRUE(run_loop_until([&] { return svc.events.size() >= 2; }));
    ASSERT_EQ(rdb_get_agent(&rdb, 42, &rec), 0);
    EXPECT_EQ(rec.addr_count, 2u);

    ASSERT_EQ(lum_ipc_del_addr(ag, "agt_upd", LUM_LOC_AGNT, 42), 0);
    EXPECT_EQ(rdb_get_agent(&rdb, 42, &rec), 0) << "one address left";
    ASSERT_EQ(lum_ipc_del_addr(ag, "agt_upd", LUM_LOC_AGNT, 43), 0);
    EXPECT_NE(rdb_get_agent(&rdb, 43, &rec), 0);
    lum_ipc_destroy(ag);
    ASSERT_TRUE(run_loop_until([&] { return svc.events.size() >= 4; }));
    run_loop_until([] { return false; }, 200);
    EXPECT_NE(rdb_get_agent(&rdb, 42, &rec), 0);

    std::vector<std::pair<uint32_t, int32_t>> seen;
    for (const auto& ev : svc.events) seen.emplace_back(ev.agent, ev.event_type);
    std::vector<std::pair<uint32_t, int32_t>> want = {{42, 1}, {43, 1}, {43, 0}, {42, 0}};
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(svc.msgs.empty());

    // Crash with an agent online; the next broker starts from an empty table.
    lum_ipc_st* ag2 = lum_ipc_create("agentgw", 1);
    ASSERT_NE(ag2, nullptr);
    ASSERT_EQ(lum_ipc_add_addr(ag2, "agt_upd", LUM_LOC_AGNT, 77), 0);
    ASSERT_EQ(rdb_get_agent(&rdb, 77, &rec), 0);
    stop_broker(SIGKILL);
    lum_ipc_destroy(ag2);
    lum_ipc_destroy(s);
    start_broker();
    EXPECT_NE(rdb_get_agent(&rdb, 77, &rec), 0);
    rdb_detach(&rdb);
}

// The socket is 0660 and the broker checks the peer's credentials itself: a client of another
// user and group is told so and disconnected, root always passes.
TEST_F(BusTest, ClientRefusedByCredentialCheck)
{
    start_broker({"--allow-uid", "4242", "--allow-gid", "4242"});
    struct stat st;
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // Let the file system admit the child, so that only the broker's own check is left.
    chmod(dir.c_str(), 0755);
    chmod(sock.c_str(), 0666);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, sock.c_str(), sizeof(sa.sun_path) - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) _exit(11);
        // Try to register anyway; the broker must not act on it.
        std::string f;
        lum_addr_st a{};
        memcpy(a.name, "intruder", 8);
        a.loc = LUM_LOC_MGR;
        lum_frame_put_control(f, LUM_FRAME_REGISTER, 1, &a);
        // The broker may already have closed on us: no SIGPIPE, the refusal is still readable.
        (void)!send(fd, f.data(), f.size(), MSG_NOSIGNAL);
        std::string in;
        char buf[256];
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        for (;;) {
            if (poll(&pfd, 1, 5000) <= 0) _exit(12);
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) break;
            in.append(buf, size_t(n));
        }
        // Exactly one error frame: refused, about the connection as a whole; then end of stream.
        lum_frame fr;
        if (in.size() != 20 || lum_frame_size(in.data(), in.size(), nullptr) != 20) _exit(13);
        if (!lum_frame_parse(in.data(), in.size(), &fr) || fr.type != LUM_FRAME_ERROR) _exit(13);
        if (fr.result != LUM_ERR_DENIED || fr.ref_type != 0) _exit(14);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    lum_ipc_st* root = lum_ipc_create("rootsvc", 1);
    EXPECT_NE(root, nullptr);
    lum_ipc_st* dup = lum_ipc_create("intruder", 1);
    EXPECT_NE(dup, nullptr) << "the refused client's registration must not have taken effect";
    lum_ipc_destroy(root);
    lum_ipc_destroy(dup);
}

static void on_link(lum_ipc_st*, int up, void* ud)
{
    static_cast<std::vector<int>*>(ud)->push_back(up);
}

// The broker restarts under a service holding its own name, thousands of agent addresses and a
// subscription: the client says so, refuses to send while down, connects again by itself and
// registers everything again, so that requests, the runtime table and session events work as
// before. An address given up while down stays given up.
TEST_F(BusTest, ReconnectsAndRegistersEverythingAgain)
{
    const uint32_t N = 3000;
    start_broker();
    peer_t svc;
    std::vector<int> links;
    lum_ipc_st* s = lum_ipc_create("mgr_um", 1);
    ASSERT_NE(s, nullptr);
    lum_ipc_on_request(s, on_request, &svc);
    ASSERT_EQ(lum_ipc_msg_recv(s, on_msg, &svc), 0);
    lum_ipc_on_link(s, on_link, &links);
    for (uint32_t id = 1; id <= N; id++) ASSERT_EQ(lum_ipc_add_addr(s, "agt_upd", LUM_LOC_AGNT, id), 0);
    lum_addr_st* peer = lum_addr_create("peer", LUM_LOC_MGR, 2);

    stop_broker(SIGKILL);
    ASSERT_TRUE(run_loop_until([&] { return links.size() == 1; }));
    EXPECT_EQ(links[0], 0);
    reply_t r;
    EXPECT_EQ(lum_ipc_make_request(s, peer, 1, "x", 1, on_reply, &r, 5), LUM_ERR_CLOSED);
    EXPECT_EQ(lum_ipc_del_addr(s, "agt_upd", LUM_LOC_AGNT, N), 0);
    // Attempts fail while nobody listens; none of them reports anything.
    run_loop_until([] { return false; }, 500);
    EXPECT_EQ(links.size(), 1u);

    start_broker();
    ASSERT_TRUE(run_loop_until([&] { return links.size() == 2; }, 5000)) << "not back within the back-off";
    EXPECT_EQ(links[1], 1);
    EXPECT_EQ(r.calls, 0);

    rdb_t* rdb = nullptr;
    ASSERT_EQ(rdb_attach(&rdb), 0);
    agent_db_t rec;
    for (uint32_t id : {1u, N / 2, N - 1}) EXPECT_EQ(rdb_get_agent(&rdb, id, &rec), 0) << id;
    EXPECT_NE(rdb_get_agent(&rdb, N, &rec), 0) << "given up while down";
    rdb_detach(&rdb);

    lum_ipc_st* c = lum_ipc_create("asker", 1);
    ASSERT_NE(c, nullptr);
    lum_addr_st* me = lum_addr_create("asker", LUM_LOC_MGR, 2);
    lum_addr_st* to = lum_addr_create("mgr_um", LUM_LOC_MGR, 2);
    lum_addr_st* agent = lum_addr_create2("agt_upd", LUM_LOC_AGNT, N / 2, 0);
    EXPECT_EQ(request(c, me, to, "conf").result, 0);
    EXPECT_EQ(request(c, me, agent, "hello").result, 0);
    EXPECT_EQ(svc.dest.hostid, N / 2);
    EXPECT_EQ(svc.requests, 2);
    // The subscription came back with the addresses.
    svc.events.clear();
    ASSERT_EQ(lum_ipc_add_addr(c, "agt_upd", LUM_LOC_AGNT, 9000), 0);
    ASSERT_TRUE(run_loop_until([&] { return !svc.events.empty(); }));
    EXPECT_EQ(svc.events[0].agent, 9000u);
    EXPECT_EQ(svc.events[0].event_type, 1);

    for (lum_addr_st* x : {peer, me, to, agent}) lum_addr_destroy(x);
    lum_ipc_destroy(c);
    lum_ipc_destroy(s);
}

// Someone else took the service's name while the broker was away: the client does not come
// up without it, keeps trying, and is back once the name is free.
TEST_F(BusTest, OwnNameTakenMeanwhileIsTriedAgain)
{
    start_broker();
    peer_t svc;
    std::vector<int> links;
    lum_ipc_st* s = lum_ipc_create("mgr_um", 1);
    ASSERT_NE(s, nullptr);
    lum_ipc_on_request(s, on_request, &svc);
    lum_ipc_on_link(s, on_link, &links);
    stop_broker(SIGKILL);
    ASSERT_TRUE(run_loop_until([&] { return links.size() == 1; }));

    start_broker();
    // Registered before the client's next attempt: the loop has not turned since.
    lum_ipc_st* rival = lum_ipc_create("mgr_um", 1);
    ASSERT_NE(rival, nullptr);
    run_loop_until([] { return false; }, 1500);
    EXPECT_EQ(links.size(), 1u) << "up without its own name";

    lum_ipc_destroy(rival);
    ASSERT_TRUE(run_loop_until([&] { return links.size() == 2; }, 5000));
    lum_ipc_st* c = lum_ipc_create("asker", 1);
    ASSERT_NE(c, nullptr);
    lum_addr_st* me = lum_addr_create("asker", LUM_LOC_MGR, 2);
    lum_addr_st* to = lum_addr_create("mgr_um", LUM_LOC_MGR, 2);
    EXPECT_EQ(request(c, me, to, "x").result, 0);
    EXPECT_EQ(svc.requests, 1);
    lum_addr_destroy(me);
    lum_addr_destroy(to);
    lum_ipc_destroy(c);
    lum_ipc_destroy(s);
}

// What a burst of one-way messages saw: the order they came in, and how many had come when the
// timer and the signal armed by the first one ran.
struct burst_t {
    std::vector<uint32_t> seen;
    size_t at_timer = 0;
    size_t at_signal = 0;
    bool arm = true;  // the first frame arms a timer and raises SIGUSR1
};
burst_t* s_burst = nullptr;

void burst_timer(cl_timer*)
{
    s_burst->at_timer = s_burst->seen.size();
}

void burst_signal(int, void*)
{
    s_burst->at_signal = s_burst->seen.size();
}

void burst_msg(lum_ipc_st*, const lum_addr_st*, uint32_t, const void* msg, uint32_t size, void* ud)
{
    burst_t* b = static_cast<burst_t*>(ud);
    uint32_t seq = UINT32_MAX;
    if (size == sizeof(seq)) memcpy(&seq, msg, sizeof(seq));
    b->seen.push_back(seq);
    usleep(1000);  // a frame that costs a database round trip, as a hello does
    if (b->arm && b->seen.size() == 1) {
        cl_timer_start(0, burst_timer, nullptr);
        raise(SIGUSR1);
    }
}

// Frames already queued on the socket when the loop turns are dispatched a share per turn: a
// timer and a signal that come due while the first of 2,000 is handled run a few dozen frames
// later, not after the whole read (a few hundred frames, each a millisecond: a stop signal behind
// a backlog of hellos), and every frame still arrives once, in order.
TEST_F(BusTest, ABurstOfFramesLetsTimersAndSignalsRunBetweenAndKeepsItsOrder)
{
    start_broker();
    burst_t b;
    s_burst = &b;
    ASSERT_EQ(cl_signal_setup(SIGUSR1, burst_signal, nullptr), 0);
    lum_ipc_st* svc = lum_ipc_create("mgr_um", 1);
    ASSERT_NE(svc, nullptr);
    ASSERT_EQ(lum_ipc_msg_recv(svc, burst_msg, &b), 0);
    raw_conn sender(sock);
    lum_addr_st from = make_addr("burst", LUM_LOC_MGR);
    ASSERT_EQ(sender.register_addr(from), 0);
    lum_addr_st to = make_addr("mgr_um", LUM_LOC_MGR);
    const uint32_t n = 2000;
    std::string frames;
    for (uint32_t i = 0; i < n; i++) ASSERT_TRUE(lum_frame_put_message(frames, 77, from, to, &i, sizeof(i)));
    ASSERT_TRUE(sender.send_all(frames));
    // The whole burst reaches the client's socket before its loop turns once.
    usleep(300000);

    ASSERT_TRUE(run_loop_until([&] { return b.seen.size() == n && b.at_timer && b.at_signal; }, 10000))
        << b.seen.size() << " frames, timer at " << b.at_timer << ", signal at " << b.at_signal;
    EXPECT_LT(b.at_timer, 100u);
    EXPECT_LT(b.at_signal, 100u);
    for (uint32_t i = 0; i < n; i++) ASSERT_EQ(b.seen[i], i) << "frame " << i;

    lum_ipc_destroy(svc);
    s_burst = nullptr;
}

// The answer to a request read in time but queued behind a long burst is delivered, although its
// time limit passes while the frames before it are dispatched.
TEST_F(BusTest, AnAnswerReadInTimeIsDeliveredBehindABacklog)
{
    start_broker();
    burst_t b;
    b.arm = false;
    lum_ipc_st* svc = lum_ipc_create("mgr_um", 1);
    ASSERT_NE(svc, nullptr);
    ASSERT_EQ(lum_ipc_msg_recv(svc, burst_msg, &b), 0);
    raw_conn peer(sock);
    lum_addr_st me = make_addr("burst", LUM_LOC_MGR);
    ASSERT_EQ(peer.register_addr(me), 0);

    reply_t r;
    ASSERT_EQ(lum_ipc_make_request(svc, &me, 5, "q", 1, on_reply, &r, 1), 0);
    lum_frame req;
    ASSERT_TRUE(peer.next(&req));
    ASSERT_EQ(req.type, LUM_FRAME_REQUEST);
    // 1,500 messages of a millisecond each, then the answer: read within the second, dispatched after it.
    lum_addr_st to = make_addr("mgr_um", LUM_LOC_MGR);
    std::string frames;
    for (uint32_t i = 0; i < 1500; i++) ASSERT_TRUE(lum_frame_put_message(frames, 77, me, to, &i, sizeof(i)));
    ASSERT_TRUE(lum_frame_put_response(frames, req.id, req.cmd, req.from, "late", 4));
    ASSERT_TRUE(peer.send_all(frames));
    usleep(300000);

    ASSERT_TRUE(run_loop_until([&] { return r.calls > 0; }, 10000));
    EXPECT_EQ(r.result, 0) << lum_ipc_strerror(r.result);
    EXPECT_EQ(r.body, "late");
    EXPECT_EQ(b.seen.size(), 1500u);
    lum_ipc_destroy(svc);
}

}  // namespace
