// The registration cycle against the real database and a P2P server: the concurrency bound,
// the server's busy and unknown-task answers, deletions, the consistency check and the marker.
#include <sys/stat.h>

#include <algorithm>

#include "core/core.h"
#include "dist_fixture.h"

using namespace dist_test;

namespace {

// The tests drive the shared lists and flags directly. A record moves from s_register_list to
// s_query_list when the server accepts it, and on to s_all_packages and the database when a poll
// confirms it; s_pack_concur counts those in between.
class CycleTest : public DistDbTest {
protected:
    // Appends straight to s_register_list without a reconciliation, so a test that wants requests
    // sent must set g_complete_load itself. queue(2) gives packages/p0.tgz and packages/p1.tgz.
    void queue(int n, const std::string& prefix = "packages/p")
    {
        for (int i = 0; i < n; i++) s_register_list.push_back(pkg(1, "3.6.4", prefix + std::to_string(i) + ".tgz"));
    }
    // One run of the registration timer's work.
    static void tick()
    {
        // Polling comes first: its confirmations free slots that the registration in the same tick
        // can use, and a record registered now is polled in the next tick at the earliest.
        query_packages_status();
        register_packages();
    }
    std::string marker() const { return sys("/tmp/p2p_load_complet_flag"); }
    bool marker_exists() const
    {
        struct stat st;
        // lstat looks at the link itself, so a symbolic link counts as present even when its
        // target does not exist.
        return lstat(marker().c_str(), &st) == 0;
    }

    // srv_ is a base-class member, so it exists before fake_ is built and outlives it. Tests can
    // still script a single path on srv_ to replace the fake's answer there.
    FakeP2P fake_{srv_};
};

TEST_F(CycleTest, FortyPackagesUnderAConcurrencyOf16)
{
    g_complete_load = 1;
    queue(40);
    size_t most_awaiting = 0;
    std::vector<size_t> registered_per_tick;
    for (int i = 0; i < 6; i++) {
        size_t before = srv_.count("p2ptask/register");
        // Tick 1 has nothing to poll and registers 16; tick 2 confirms those and registers 16
        // more; tick 3 confirms 16 and registers the last 8; tick 4 confirms the 8. Two idle ticks
        // follow to show that nothing is sent again.
        tick();
        registered_per_tick.push_back(srv_.count("p2ptask/register") - before);
        most_awaiting = std::max(most_awaiting, s_query_list.size());
        // The counter has to follow the list exactly. Too high, it would hold back registrations
        // for slots nobody uses; too low, it would let more than 16 wait at once.
        EXPECT_EQ(s_pack_concur, s_query_list.size());
    }
    // More are registered only as confirmations make room.
    EXPECT_EQ(registered_per_tick, (std::vector<size_t>{16, 16, 8, 0, 0, 0}));
    EXPECT_EQ(most_awaiting, 16u);
    EXPECT_EQ(stored_task_ids().size(), 40u);
    EXPECT_EQ(s_all_packages.size(), 40u);
    EXPECT_EQ(s_reg_list_flag, 1);
    EXPECT_EQ(s_qry_list_flag, 1);
    EXPECT_TRUE(marker_exists());
    // Polls come one per awaiting record: 16 + 16 + 8.
    EXPECT_EQ(srv_.count("p2ptask/query"), 40u);
}

TEST_F(CycleTest, NothingIsRegisteredBeforeACompletedReconciliation)
{
    queue(2);
    register_packages();
    EXPECT_EQ(srv_.count("p2ptask/register"), 0u);
    EXPECT_EQ(s_reg_list_flag, 0);
    g_complete_load = 1;
    // With the reconciliation complete and nothing queued, the pass may report the list as done.
    // Until then the flag stays 0, even though a pass has run.
    s_register_list.clear();
    register_packages();
    EXPECT_EQ(s_reg_list_flag, 1);
}

TEST_F(CycleTest, BusyServerStopsThePass)
{
    g_complete_load = 1;
    queue(3);
    // The very first request is answered busy. One request and three records left show that the
    // pass stops and that the refused record stays queued.
    fake_.busy_after(0);
    LogCapture cap;
    register_packages();
    EXPECT_EQ(srv_.count("p2ptask/register"), 1u);
    EXPECT_TRUE(cap.contains("register list still have 3 element"));

    fake_.busy_after(2);
    // Drops the recorded requests so that the count for the second pass starts from zero.
    srv_.clear_requests();
    register_packages();
    EXPECT_EQ(srv_.count("p2ptask/register"), 3u);  // two accepted, the third answered 514
    EXPECT_EQ(s_query_list.size(), 2u);
    EXPECT_EQ(s_qry_list_flag, 0);
}

TEST_F(CycleTest, AFailedRegistrationIsSkippedAndRetriedNextPass)
{
    g_complete_load = 1;
    queue(3);
    bool fail = true;
    // Takes the register path over from fake_. fail is captured by reference, so clearing it below
    // changes the answer for p0 without a new script. The static counter gives distinct ids, r1,
    // r2 and so on, which matters because confirmed packages are keyed by task id.
    srv_.on("p2ptask/register", [&](const std::string& body) {
        if (fail && body.find("p0.tgz") != std::string::npos) return HttpReply{500, "oops"};
        static int n = 0;
        return HttpReply{200, "{\"code\":1,\"data\":{\"task_id\":\"r" + std::to_string(++n) + "\"}}"};
    });
    register_packages();
    // Unlike a busy answer, a 500 concerns one record: p0 stays queued while p1 and p2 go on to
    // await confirmation.
    EXPECT_EQ(paths_of(s_register_list), (std::vector<std::string>{"packages/p0.tgz"}));
    EXPECT_EQ(paths_of(s_query_list), (std::vector<std::string>{"packages/p1.tgz", "packages/p2.tgz"}));
    fail = false;
    register_packages();
    EXPECT_TRUE(s_register_list.empty());
    EXPECT_EQ(s_pack_concur, 3u);
}

TEST_F(CycleTest, UnknownTaskGoesBackAndIsRegisteredInTheSameTick)
{
    g_complete_load = 1;
    s_query_list.push_back(pkg(1, "3.6.4", "packages/a.tgz", "m", "ghost"));
    // Set by hand to match the one awaiting record, since no registration put it there. In the
    // tick the count falls to 0 as the record goes back and returns to 1 when it is registered as
    // task-1.
    s_pack_concur = 1;
    LogCapture cap;
    tick();
    EXPECT_TRUE(cap.contains("p2p task is not exist ,task_id:ghost"));
    ASSERT_EQ(s_query_list.size(), 1u);
    EXPECT_EQ(s_query_list.front().task_id, "task-1");
    EXPECT_EQ(s_pack_concur, 1u);
    // The pass that moved a record back does not write the marker.
    EXPECT_FALSE(marker_exists());
    tick();
    EXPECT_EQ(stored_task_ids(), (std::vector<std::string>{"task-1"}));
    EXPECT_TRUE(marker_exists());
}

TEST_F(CycleTest, ConfirmedButNotStoredStaysAwaiting)
{
    g_complete_load = 1;
    package_info_t p = pkg(1, "3.6.4", "packages/a.tgz");
    p.package_name.assign(17 * 1024 * 1024, 'n');  // a document the database refuses
    s_register_list.push_back(p);
    tick();
    // Capture starts after the first tick, which just registers; storing is tried by the poll in
    // the second.
    LogCapture cap;
    tick();
    EXPECT_TRUE(cap.contains("register info insert db failed"));
    // Until the database has the record, it keeps its place and its slot and can be polled again.
    // It also stays out of s_all_packages, so memory does not claim a registration that a restart
    // would not find.
    EXPECT_EQ(s_query_list.size(), 1u);
    EXPECT_EQ(s_pack_concur, 1u);
    EXPECT_TRUE(s_all_packages.empty());
    EXPECT_FALSE(marker_exists());
}

TEST_F(CycleTest, TheTimerPollsBeforeItRegisters)
{
    g_complete_load = 1;
    queue(1);
    timer_p2p_register(nullptr);
    // The timer's work goes on after the call, so the test waits before reading the lists. No
    // query after the first run proves the order: had registration come first, the new record
    // would have been polled in the same run.
    wait_p2p_idle();
    EXPECT_EQ(srv_.count("p2ptask/query"), 0u);
    EXPECT_EQ(s_query_list.size(), 1u);
    timer_p2p_register(nullptr);
    wait_p2p_idle();
    EXPECT_EQ(srv_.count("p2ptask/query"), 1u);
    EXPECT_EQ(s_all_packages.size(), 1u);
}

TEST_F(CycleTest, DeletionsConfirmedOrAlreadyGone)
{
    insert_record(1, "3.6.1", "a", "m", "t1");
    insert_record(1, "3.6.1", "b", "m", "gone");
    s_all_packages["t1"] = pkg(0, "", "a", "m", "t1");
    s_all_packages["gone"] = pkg(0, "", "b", "m", "gone");
    for (const char* id : {"t1", "t1", "", "gone"}) s_delete_list.push_back(pkg(0, "", "", "", id));
    g_delete_flag = 1;
    // The server confirms t1 once and knows nothing of "gone".
    srv_.reply("p2ptask/deletetasks", {200, R"({"code":1,"data":{"infos":[
        {"bsuccess":true,"msg":"","taskid":"t1"},
        {"bsuccess":false,"msg":"sql: no rows in result set","taskid":"gone"},
        {"bsuccess":false,"msg":"busy","taskid":""}]}})"});
    delete_packages_info();
    EXPECT_EQ(srv_.bodies("p2ptask/deletetasks").at(0),
              "{\"client_ip\":\"127.0.0.1\", \"taskids\": [\"t1\",\"t1\",\"\",\"gone\"]}");
    // One confirmation removes one entry: the second t1 remains, and "" remains because its answer
    // was busy. The database record and the in-memory entry for t1 are gone with that first
    // confirmation.
    EXPECT_EQ(task_ids_of(s_delete_list), (std::vector<std::string>{"t1", ""}));
    EXPECT_TRUE(s_all_packages.empty());
    EXPECT_TRUE(stored_task_ids().empty());
    EXPECT_EQ(g_delete_flag, 1);

    // An unreadable answer removes nothing; the rest is asked for again.
    srv_.reply("p2ptask/deletetasks", {200, R"({"code":1})"});
    delete_packages_info();
    EXPECT_EQ(srv_.bodies("p2ptask/deletetasks").at(1), "{\"client_ip\":\"127.0.0.1\", \"taskids\": [\"t1\",\"\"]}");
    EXPECT_EQ(s_delete_list.size(), 2u);

    // An empty list is settled without a request, which is why the count stays at 2, and the flag
    // is cleared by that pass.
    s_delete_list.clear();
    delete_packages_info();
    EXPECT_EQ(g_delete_flag, 0);
    EXPECT_EQ(srv_.count("p2ptask/deletetasks"), 2u);
}

TEST_F(CycleTest, DeletionBodyStaysJsonWhateverTheTaskIdsHold)
{
    // Pasted in raw, this id would end the array after one element and open a member x. Two ids
    // and two members, client_ip and taskids, show that it stayed a value.
    s_delete_list.push_back(pkg(0, "", "", "", "a\"],\"x\":[\"b"));
    s_delete_list.push_back(pkg(0, "", "", "", "c\\\n"));
    delete_packages_info();
    json_t* body = parse_body(srv_.bodies("p2ptask/deletetasks").at(0));
    ASSERT_NE(body, nullptr);
    json_t* ids = json_object_get(body, "taskids");
    ASSERT_EQ(json_array_size(ids), 2u);
    EXPECT_STREQ(json_string_value(json_array_get(ids, 0)), "a\"],\"x\":[\"b");
    EXPECT_STREQ(json_string_value(json_array_get(ids, 1)), "c\\\n");
    EXPECT_EQ(json_object_size(body), 2u);
    json_decref(body);
}

TEST_F(CycleTest, ConsistencyCheckBothWays)
{
    g_complete_load = s_reg_list_flag = s_qry_list_flag = 1;
    s_all_packages["t1"] = pkg(1, "3.6.4", "a", "m", "t1");
    s_all_packages["t2"] = pkg(1, "3.6.4", "b", "m", "t2");  // lost by the server
    fake_.add_task("t1");
    fake_.add_task("t9");  // unknown here
    LogCapture cap;
    check_all_p2p_data();
    EXPECT_EQ(task_ids_of(s_delete_list), (std::vector<std::string>{"t2", "t9"}));
    // For a task that the server alone holds just the id is known, so the record made for t9 has
    // type 0 and hash_type 1. The reload is asked for by t2, which must be registered again; t9
    // only has to be deleted.
    EXPECT_EQ(s_delete_list.back().type, 0u);
    EXPECT_EQ(s_delete_list.back().hash_type, 1u);
    EXPECT_EQ(g_reload_p2p, 1);
    EXPECT_EQ(g_delete_flag, 1);
    EXPECT_TRUE(cap.contains("upgrade hava data, p2pServer don't data,ready to delete taskId:t2 ,and try reload"));
    EXPECT_TRUE(cap.contains("upgrade don't have data, p2pServer have data,ready to delete taskId:t9"));

    // Unknown tasks alone do not ask for a reconciliation.
    reset_p2p_data();
    g_complete_load = 1;
    // The reset emptied the confirmed set but not the fake server, which still holds t1 and t9.
    // With t8 all three are unknown here, hence three deletions and no reload.
    fake_.add_task("t8");
    check_all_p2p_data();
    EXPECT_EQ(task_ids_of(s_delete_list), (std::vector<std::string>{"t1", "t8", "t9"}));
    EXPECT_EQ(g_reload_p2p, 0);
}

TEST_F(CycleTest, ConsistencyCheckWaitsAndIgnoresAnIncompleteList)
{
    s_all_packages["t1"] = pkg(1, "3.6.4", "a", "m", "t1");
    g_complete_load = s_reg_list_flag = 1;
    s_qry_list_flag = 0;  // a registration still awaits confirmation
    check_all_p2p_data();
    EXPECT_EQ(srv_.count("p2ptask/queryalltasks"), 0u);

    s_qry_list_flag = 1;
    // Each reply lacks something a full list has: data, infos or a taskId. Taken as an empty list,
    // any of them would mark t1 as lost and queue it for deletion.
    for (const char* reply :
         {R"({"code":1})", R"({"code":1,"data":{}})", R"({"code":1,"data":{"infos":[{"id":1}]}})"}) {
        srv_.reply("p2ptask/queryalltasks", {200, reply});
        check_all_p2p_data();
        EXPECT_TRUE(s_delete_list.empty()) << reply;
        EXPECT_EQ(g_reload_p2p, 0) << reply;
    }
    // An explicit empty list is the server saying it holds nothing.
    srv_.reply("p2ptask/queryalltasks", {200, R"({"code":1,"data":{"infos":[]}})"});
    check_all_p2p_data();
    EXPECT_EQ(task_ids_of(s_delete_list), (std::vector<std::string>{"t1"}));
    EXPECT_EQ(g_reload_p2p, 1);
}

// A lost registration: deleted as already gone, the flag cleared by the next empty deletion pass,
// and the next reconciliation publishes the package again.
TEST_F(CycleTest, RecoveryAfterTheServerLostATask)
{
    write_minimal_manifests();
    g_p2p_package_limit.agent_limit = g_p2p_package_limit.virus_limit = 2;
    g_p2p_package_limit.patch_limit = g_p2p_package_limit.ioac_limit = 2;
    load_all_packages();
    wait_p2p_idle();
    // The first tick registers the five packages and the second confirms and stores them; the
    // third is spare. Both list flags are asserted below because the consistency check sends no
    // request without them.
    for (int i = 0; i < 3; i++) tick();
    ASSERT_EQ(stored_task_ids().size(), 5u);
    ASSERT_EQ(s_qry_list_flag, 1);
    ASSERT_EQ(s_reg_list_flag, 1);

    fake_.forget_all();
    check_all_p2p_data();
    EXPECT_EQ(s_delete_list.size(), 5u);
    delete_packages_info();
    EXPECT_TRUE(stored_task_ids().empty());
    EXPECT_EQ(g_delete_flag, 1);
    delete_packages_info();
    EXPECT_EQ(g_delete_flag, 0);
    EXPECT_EQ(g_reload_p2p, 1);

    load_all_packages();

    // Loading goes on after the call returns, so the list is read once it is idle. The five
    // packages whose records were deleted are queued again.
    wait_p2p_idle();
    EXPECT_EQ(s_register_list.size(), 5u);
    for (int i = 0; i < 3; i++) tick();
    EXPECT_EQ(stored_task_ids().size(), 5u);
    EXPECT_EQ(fake_.tasks().size(), 5u);
}

// A reset while requests are in flight (a manager update, a reconciliation): the replies that
// come afterwards leave the new lists alone, and the pass ends.
TEST_F(CycleTest, RepliesAfterAResetLeaveTheNewListsAlone)
{
    g_complete_load = 1;
    queue(2);
    srv_.reply("p2ptask/register", {200, R"({"code":1,"data":{"task_id":"late"}})", 300});
    srv_.reply("p2ptask/queryalltasks", {200, R"({"code":1,"data":{"infos":[]}})", 300});
    bool registered = false;
    ::register_packages([&] { registered = true; });
    // Waiting for the request to arrive places the reset between request and reply; the 300 ms
    // delay is the window for it.
    ASSERT_TRUE(run_loop_until([&] { return srv_.count("p2ptask/register") == 1; }));
    reset_p2p_data();
    s_register_list.push_back(pkg(1, "3.6.4", "packages/new.tgz"));
    wait_for(registered);
    EXPECT_EQ(srv_.count("p2ptask/register"), 1u);  // the pass ended with the reply
    EXPECT_EQ(paths_of(s_register_list), (std::vector<std::string>{"packages/new.tgz"}));
    // The id "late" must not land in the record that now heads the list, nor may the reply take a
    // slot: s_pack_concur stays at 0.
    EXPECT_EQ(s_register_list.front().task_id, "");
    EXPECT_TRUE(s_query_list.empty());
    EXPECT_EQ(s_pack_concur, 0u);

    // The consistency check does not compare a confirmed set that is being rebuilt.
    g_complete_load = s_reg_list_flag = s_qry_list_flag = 1;
    s_all_packages["t1"] = pkg(1, "3.6.4", "a", "m", "t1");
    bool checked = false;
    ::check_all_p2p_data([&] { checked = true; });
    ASSERT_TRUE(run_loop_until([&] { return srv_.count("p2ptask/queryalltasks") == 1; }));
    reset_p2p_data();
    // Compared with the empty list in the late reply, t2 would look lost, be queued for deletion
    // and set g_reload_p2p. Neither happens, so the reply was dropped.
    s_all_packages["t2"] = pkg(1, "3.6.4", "b", "m", "t2");
    wait_for(checked);
    EXPECT_TRUE(s_delete_list.empty());
    EXPECT_EQ(g_reload_p2p, 0);
}

// The marker lives in /tmp: a symbolic link planted there must not make the service create or
// truncate the file it points to.
TEST_F(CycleTest, MarkerIsNotWrittenThroughASymbolicLink)
{
    const std::string victim = root_ + "/victim";
    write_file(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), marker().c_str()), 0);
    g_complete_load = 1;
    queue(1);
    LogCapture cap;
    // The first tick registers and the second confirms, which is when the marker is due. The
    // assertion that s_query_list is empty shows that this point was reached; otherwise an
    // untouched file would prove nothing.
    tick();
    tick();
    ASSERT_TRUE(s_query_list.empty());
    std::ifstream in(victim);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "precious");
    struct stat st;
    ASSERT_EQ(lstat(marker().c_str(), &st), 0);
    // Still a link, so the service neither wrote through it nor replaced it with a file of its
    // own.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(cap.contains("fail to create " + marker()));
}

}  // namespace
