// The walks over every agent (repair at start, re-evaluation, brand list) and the manager update
// cycle, against the real database, batch writer and runtime agent table.
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>

#include <fstream>

#include "../rules/rules_fixture.h"
#include "autolog.h"
#include "cycle_fixture.h"
#include "log_capture.h"

namespace {

using cycle_test::AgentDoc;
using cycle_test::current_agent;
using cycle_test::insert_doc;

// Fixture for walks that go on after the starting call returns. The tests start a walk, run it to
// its end with finish_bulk_passes, then flush the batch writer. Reading store.states before the
// flush could still show the old values.
class UpgradeBulk : public cycle_test::CycleTest {
protected:
    TestStore store;

    void SetUp() override
    {
        CycleTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so no walk runs without a
        // database. TearDown still runs.
        ASSERT_TRUE(store.ok);
        // "@" is <root>/bin, so the manager's files live in <root>/config.
        std::filesystem::create_directories(root + "/bin");
        std::filesystem::create_directories(root + "/config");
        dirutils_set_exe_dir((root + "/bin").c_str());
        s_distribution_reset();
    }
    void TearDown() override
    {
        dirutils_set_exe_dir(nullptr);
        s_distribution_reset();
        CycleTest::TearDown();
    }
    // The package list and both flags are globals that outlive a test. They are reset before and
    // after each one, so a package registered by one test cannot show up in the next.
    static void s_distribution_reset()
    {
        s_register_list.clear();
        g_reload_p2p = g_delete_flag = 0;
    }

    // Replaces the brand list under the test root. The temporary stream closes at the end of its
    // statement, so the file is complete on disk when this returns and a walk started afterwards
    // can read it.
    void write_brands(const std::string& json) const
    {
        std::string dir = root + "/sys/data/download/product/edr";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/brand_res.json") << json;
    }
};

// A Windows agent that takes every component (application rules from 6.1, brand from 3.5.35).
AgentDoc windows_agent(uint32_t id)
{
    // The brand equals the 2.0.1 that the tests write for "ou-1_res", the entry matching zone
    // "ou-1". The agent therefore counts as current until a test changes one of its fields.
    AgentDoc d = current_agent(id, PLAT_AGENT_WIN64);
    d.agent = "3.6.4";
    d.sys_version = "10.0";
    d.app = "30";
    d.zone = "ou-1";
    d.brand = "2.0.1";
    return d;
}

// The repair judges each component by the agent's version, whatever state was stored: behind
// becomes NULL, current becomes ED. A component without rules for the platform keeps its value.
// Agent 2001 is ING throughout with an old agent program, so index 0 becomes 0, indexes 1 to 5
// become 1 and index 6 stays 2.
TEST_F(UpgradeBulk, ResetAtStartRepairsEveryStoredState)
{
    struct Case {
        const char* why;
        AgentDoc doc;
        // Expected states in component order: agent program, virus, patch, IOA, IOC, brand,
        // application rules. The values are -1 nothing stored, 0 NULL, 1 ED, 2 ING, 3 WAITING and
        // 4 FAILED.
        std::vector<int> after;
    };
    AgentDoc ing_behind = current_agent(2001).state(UPGRADE_STATE_ING);
    ing_behind.agent = "3.5.0";
    AgentDoc failed_windows = windows_agent(2003).state(UPGRADE_STATE_FAILED);
    failed_windows.brand = "";  // no brand package yet: behind
    // Without a call to state() the document has no stored states. The application rules of this
    // Linux agent therefore still read -1 after the repair, while the other six components get a
    // value.
    AgentDoc unset_virus_behind = current_agent(2004);
    unset_virus_behind.virus = "20230101";
    const Case cases[] = {
        // Linux takes no application rules: their state is left as it is.
        {"ING from before the restart, behind: NULL; current components ED", ing_behind, {0, 1, 1, 1, 1, 1, 2}},
        {"ING, current: ED", current_agent(2002).state(UPGRADE_STATE_ING), {1, 1, 1, 1, 1, 1, 2}},
        {"FAILED on Windows: the brand behind NULL, the rest ED", failed_windows, {1, 1, 1, 1, 1, 0, 1}},
        {"no state stored: behind NULL, current ED", unset_virus_behind, {1, 0, 1, 1, 1, 1, -1}},
        {"already right: nothing written", current_agent(2005).state(UPGRADE_STATE_ED), {1, 1, 1, 1, 1, 1, 1}},
    };
    // Must be in place before the walk: agent 2003 has an empty brand and counts as behind because
    // its zone is offered 2.0.1.
    write_brands(R"({"brands": {"ou-1_res": {"version": "2.0.1"}}})");
    for (const Case& c : cases) insert_doc(store, c.doc);

    reset_upgrade_state();
    cycle_test::finish_bulk_passes();
    db_set_upgrade_state_flush();
    for (const Case& c : cases) EXPECT_EQ(c.after, store.states(c.doc.id)) << c.why;
}

TEST_F(UpgradeBulk, StartSequenceKeepsWhatTheFirstLoadQueued)
{
    // Online and behind: the first full load queues it; the repair that follows must not turn its
    // WAITING into NULL while it sits in the queue. Offline and behind: repaired to NULL.
    AgentDoc online = current_agent(2101).state(UPGRADE_STATE_ING);
    online.agent = "3.5.0";
    // Copied after the old version was set, so the two agents differ in their id and, through the
    // runtime table below, in being online.
    AgentDoc offline = online;
    offline.id = 2102;
    insert_doc(store, online);
    insert_doc(store, offline);
    rules_test::RuntimeTable table({{2101, 1}});

    load_agent_waiting_list();
    // The first load has to end before the repair starts, because the repair recognises 2101 by
    // its entry in the queue. Without that entry its agent program would be repaired to NULL like
    // that of 2102.
    cycle_test::finish_bulk_passes();
    ASSERT_TRUE(is_waiting_map_contain(2101));
    EXPECT_EQ(static_cast<uint32_t>(VERSION_AGENT), s_waiting_map.at(2101).states);
    EXPECT_FALSE(is_waiting_map_contain(2102));
    reset_upgrade_state();
    cycle_test::finish_bulk_passes();
    db_set_upgrade_state_flush();
    EXPECT_EQ((std::vector<int>{3, 1, 1, 1, 1, 1, 2}), store.states(2101));
    EXPECT_EQ((std::vector<int>{0, 1, 1, 1, 1, 1, 2}), store.states(2102));
}

// Unlike the repair at start, this check leaves FAILED and WAITING alone while a component is
// behind and withdraws only ED. A current component becomes ED whatever was stored. Agent 2203 is
// ED with an old agent program, so index 0 goes from 1 to 0 and the rest stay 1.
TEST_F(UpgradeBulk, CheckUpgradeStateWithdrawsOnlyStaleDone)
{
    struct Case {
        const char* why;
        AgentDoc doc;
        std::vector<int> after;
    };
    AgentDoc failed_behind = current_agent(2201).state(UPGRADE_STATE_FAILED);
    failed_behind.agent = "3.5.0";
    AgentDoc done_behind = current_agent(2203).state(UPGRADE_STATE_ED);
    done_behind.agent = "3.5.0";
    AgentDoc unset_behind = current_agent(2204);
    unset_behind.agent = "3.5.0";
    unset_behind.ioa = "400";
    AgentDoc waiting_behind = current_agent(2205).state(UPGRADE_STATE_WAITING);
    waiting_behind.virus = "20230101";
    const Case cases[] = {
        {"FAILED while behind stays; current ED", failed_behind, {4, 1, 1, 1, 1, 1, 4}},
        {"FAILED and now current: ED", current_agent(2202).state(UPGRADE_STATE_FAILED), {1, 1, 1, 1, 1, 1, 4}},
        {"ED while behind: NULL", done_behind, {0, 1, 1, 1, 1, 1, 1}},
        // The one asymmetry: a missing IOA state of an agent behind is written, a missing agent
        // program state is not.
        {"nothing stored, agent program and IOA behind", unset_behind, {-1, 1, 1, 0, 1, 1, -1}},
        {"WAITING while behind stays", waiting_behind, {1, 3, 1, 1, 1, 1, 3}},
    };
    for (const Case& c : cases) {
        insert_doc(store, c.doc);
        agent_info_t r;
        // Zeroed so that a field the read does not set holds zero instead of stack garbage.
        memset(&r, 0, sizeof(r));
        ASSERT_EQ(0, db_get_agent_info(c.doc.id, &r));
        // Called directly on one record, so there is no walk to finish. The writes of the cases
        // collect in the batch writer until the flush after the loop.
        check_upgrade_state(c.doc.id, &r);
    }
    db_set_upgrade_state_flush();
    for (const Case& c : cases) EXPECT_EQ(c.after, store.states(c.doc.id)) << c.why;
}

// Both agents are current and stored as FAILED, which the check would turn into ED as it does for
// 2202 above. That the states remain FAILED shows that being queued or running is enough to be
// passed over.
TEST_F(UpgradeBulk, CheckUpgradeStateLeavesQueuedAndRunningAgentsAlone)
{
    insert_doc(store, current_agent(2301).state(UPGRADE_STATE_FAILED));
    insert_doc(store, current_agent(2302).state(UPGRADE_STATE_FAILED));
    sched_test::queue_agent(2301, VERSION_AGENT);
    sched_test::run_agent(2302, VERSION_VIRUS);
    for (uint32_t id : {2301u, 2302u}) {
        agent_info_t r;
        memset(&r, 0, sizeof(r));
        ASSERT_EQ(0, db_get_agent_info(id, &r));
        check_upgrade_state(id, &r);
    }
    // Looked at before the flush, which would empty the batch. Zero pending shows that nothing was
    // written at all, not even the same value again.
    EXPECT_EQ(0u, db_set_upgrade_state_pending());
    db_set_upgrade_state_flush();
    EXPECT_EQ(std::vector<int>(7, UPGRADE_STATE_FAILED), store.states(2301));
    EXPECT_EQ(std::vector<int>(7, UPGRADE_STATE_FAILED), store.states(2302));
}

// Each agent that must stay out fails a different condition: 2402 has too old a program, 2403 has
// no session and 2404 is behind in nothing. 2401 alone meets them all.
TEST_F(UpgradeBulk, WaitingListQueuesOnlineAgentsBehind)
{
    AgentDoc behind = current_agent(2401);
    behind.virus = "20230101";
    AgentDoc old = current_agent(2402);
    old.agent = "3.2.4";  // before 3.2.5: never upgraded by the service
    AgentDoc offline = behind;
    offline.id = 2403;
    insert_doc(store, behind);
    insert_doc(store, old);
    insert_doc(store, offline);
    insert_doc(store, current_agent(2404));
    rules_test::RuntimeTable table({{2401, 1}, {2402, 1}, {2404, 1}});

    LogCapture cap;
    load_agent_waiting_list();
    cycle_test::finish_bulk_passes();
    EXPECT_EQ((std::vector<uint32_t>{2401}), queue_order());
    EXPECT_EQ(static_cast<uint32_t>(VERSION_VIRUS), s_waiting_map.at(2401).states);
    // The flag is the component mask in decimal; 2 is the virus bit alone.
    EXPECT_TRUE(cap.contains("agent 2401 need to update, update_flag: 2"));
}

TEST_F(UpgradeBulk, LoadersDoNothingWhileTheManagerUpdates)
{
    AgentDoc behind = windows_agent(2501);
    behind.virus = "20230101";
    behind.brand = "";
    insert_doc(store, behind);
    rules_test::RuntimeTable table({{2501, 1}});
    // Set directly instead of through manager_updating(), so the test sees the loaders' own check
    // and not the effects of emptying the queue.
    s_mgr_updating = 1;

    LogCapture cap;
    load_agent_waiting_list();
    cycle_test::finish_bulk_passes();
    load_agent_update_brand_list();
    cycle_test::finish_bulk_passes();
    EXPECT_EQ(2, cap.count("s_mgr_updating = 1, return"));
    EXPECT_FALSE(cap.contains("get agent_info collection agent count"));  // the database was not read
    EXPECT_TRUE(s_waiting_map.empty());
}

// A failed read must not be taken for an empty fleet: the walks end with a warning and leave both
// the queue and the stored states as they were.
TEST_F(UpgradeBulk, AnUnreadableAgentListSkipsEveryWalk)
{
    AgentDoc behind = windows_agent(2551);
    behind.virus = "20230101";
    behind.brand = "";
    insert_doc(store, behind.state(UPGRADE_STATE_ED));
    rules_test::RuntimeTable table({{2551, 1}});
    ASSERT_TRUE(insert_waiting_map(2552, VERSION_VIRUS));
    // Writes out whatever queueing 2552 left in the batch, so that anything pending further down
    // could come only from the walks.
    db_set_upgrade_state_flush();
    store_test_close();  // no database client: the list cannot be read

    LogCapture cap;
    reset_upgrade_state();
    cycle_test::finish_bulk_passes();
    load_agent_waiting_list();
    cycle_test::finish_bulk_passes();
    load_agent_update_brand_list();
    cycle_test::finish_bulk_passes();
    int skipped = 0;
    // Goes through the records one by one because text and level must match in the same record.
    // One warning is expected from each of the three walks.
    for (const auto& [level, text] : cap.records())
        if (text == "fail to get all agent.") skipped += level == ET_WARN;
    EXPECT_EQ(3, skipped);
    EXPECT_EQ((std::vector<uint32_t>{2552}), queue_order());  // the queue is as it was
    EXPECT_EQ(0u, db_set_upgrade_state_pending());            // and nothing was written

    // Opens the same database again, since the stored states cannot be read without a client.
    ASSERT_EQ(0, store_test_open(test_mongo_uri(), store.db));
    EXPECT_EQ(std::vector<int>(7, UPGRADE_STATE_ED), store.states(2551));
}

TEST_F(UpgradeBulk, BrandListQueuesOnlineAgentsFrom325WhoseBrandDiffers)
{
    write_brands(R"({"brands": {"ou-1_res": {"version": "2.0.1"}}})");
    struct Case {
        const char* why;
        AgentDoc doc;
        bool online;
        bool queued;
        int brand_after;
    };
    AgentDoc behind_done = windows_agent(2601).state(UPGRADE_STATE_ED);
    behind_done.brand = "1.0.0";
    // Stored NULL although the brand is current: the walk does not queue this agent but still
    // corrects its brand state to ED.
    AgentDoc current_null = windows_agent(2602).state(UPGRADE_STATE_NULL);
    AgentDoc offline = windows_agent(2603).state(UPGRADE_STATE_ED);
    offline.brand = "";
    AgentDoc old = offline;
    old.id = 2604;
    old.agent = "3.2.4";
    const Case cases[] = {
        // Stored ED and queued now: the queue's WAITING is what counts, not a stale ED.
        {"online, brand behind, stored ED", behind_done, true, true, UPGRADE_STATE_WAITING},
        {"online, brand current, stored NULL", current_null, true, false, UPGRADE_STATE_ED},
        {"offline: skipped", offline, false, false, UPGRADE_STATE_ED},
        {"3.2.4: skipped", old, true, false, UPGRADE_STATE_ED},
    };
    // The runtime table takes its sessions when it is constructed, so they are collected first and
    // the table is built once the loop has ended.
    std::vector<std::pair<uint32_t, int>> sessions;
    for (const Case& c : cases) {
        insert_doc(store, c.doc);
        if (c.online) sessions.push_back({c.doc.id, 1});
    }
    rules_test::RuntimeTable table(sessions);

    LogCapture cap;
    load_agent_update_brand_list();
    cycle_test::finish_bulk_passes();
    db_set_upgrade_state_flush();
    for (const Case& c : cases) {
        EXPECT_EQ(c.queued, is_waiting_map_contain(c.doc.id)) << c.why;
        // at() throws for a missing key, so the mask is looked up just for agents expected in the
        // queue.
        if (c.queued) {
            EXPECT_EQ(static_cast<uint32_t>(VERSION_BRAND), s_waiting_map.at(c.doc.id).states) << c.why;
        }
        EXPECT_EQ(c.brand_after, store.states(c.doc.id)[UPGRADE_COMPONENT_BRAND]) << c.why;
        // The walk writes nothing but the brand state.
        EXPECT_EQ(c.doc.states[UPGRADE_COMPONENT_AGENT], store.states(c.doc.id)[UPGRADE_COMPONENT_AGENT]) << c.why;
    }
    EXPECT_TRUE(cap.contains("agent 2601 need to update, update_flag: 32"));
}

// Follows one agent through both halves of the cycle. 2701 is queued, dropped with its state set
// to NULL, refused while the update runs and queued again afterwards. 2702 is current at first and
// falls behind only because the new catalogue offers 3.7.0.
TEST_F(UpgradeBulk, ManagerUpdateEmptiesTheQueueAndItsEndRequeuesAgainstTheNewCatalogue)
{
    AgentDoc behind = current_agent(2701);
    behind.agent = "3.5.0";
    insert_doc(store, behind);
    insert_doc(store, current_agent(2702));
    rules_test::RuntimeTable table({{2701, 1}, {2702, 1}});
    ASSERT_TRUE(insert_waiting_map(2701, VERSION_AGENT));
    package_info_t pkg{VERSION_VIRUS, 1, "", "20240101", "virus.tgz", "/virus/virus.tgz", "abc", "20240101"};
    s_register_list.push_back(pkg);
    // Set to a value other than the expected one, so that the check for 0 below proves that
    // manager_updating() cleared it.
    g_complete_load = 1;

    manager_updating();
    EXPECT_EQ(1, s_mgr_updating);
    EXPECT_TRUE(s_waiting_map.empty());
    EXPECT_TRUE(s_waiting_list.empty());
    EXPECT_TRUE(s_register_list.empty());
    EXPECT_EQ(0, g_complete_load);
    agent_info_t r;
    memset(&r, 0, sizeof(r));
    ASSERT_EQ(0, db_get_agent_info(2701, &r));
    // 2701 is online and behind, so it would qualify for the queue. The call comes before the
    // flush, so a WAITING written by it would show up in the state read next.
    EXPECT_EQ(-1, agent_check_update(2701, &r, UPD_FLAG_MSG_TYPE_OTHER));  // nothing queues meanwhile
    db_set_upgrade_state_flush();
    EXPECT_EQ(UPGRADE_STATE_NULL, store.states(2701)[UPGRADE_COMPONENT_AGENT]);

    // The manager now offers 3.7.0 to 64-bit Linux agents: both are behind.
    std::ofstream(root + "/config/plat_version.conf")
        << "[local]\nmanager = 3.7.0\nagent = 3.7.0\nvirus = 20240101\npatchs = 20240201\n"
           "[ioa]\nmanager = 500\n[ioc_threats_domain]\nmanager = 2.0\n[behaviorctrl]\nmanager = 30\n";
    // Changed from its start value of 3 so that the check below shows the end of the update
    // restoring it.
    s_send_times = 0;
    LogCapture cap;
    // The load started here needs s_mgr_updating cleared and the new versions read first. With the
    // flag set it would return at once, and with the old catalogue 2702 would count as current.
    manager_update_done();
    cycle_test::finish_bulk_passes();
    EXPECT_TRUE(cap.contains("now manager update done, begin load all online agent."));
    EXPECT_EQ(0, s_mgr_updating);
    EXPECT_EQ(3, s_send_times);
    EXPECT_STREQ("3.7.0", g_agent_version.agent_linux64);
    // Both queued; their order is the database's, which names none.
    std::vector<uint32_t> order = queue_order();
    std::sort(order.begin(), order.end());
    EXPECT_EQ((std::vector<uint32_t>{2701, 2702}), order);
    db_set_upgrade_state_flush();
    EXPECT_EQ(UPGRADE_STATE_WAITING, store.states(2701)[UPGRADE_COMPONENT_AGENT]);
    EXPECT_EQ(UPGRADE_STATE_WAITING, store.states(2702)[UPGRADE_COMPONENT_AGENT]);
}

// ---- walks that let the loop turn between slices ----

// What the slice hook of a test does after each slice: the test's own closure.
std::function<void()> s_after_slice;
int s_slices = 0;
// The hook is a plain function and cannot carry captures, so it forwards to the closure kept in
// s_after_slice. The counter goes up first: a closure that tests for 1 runs its action after the
// first slice. An empty std::function is skipped because calling it would throw.
void after_slice(void)
{
    s_slices++;
    if (s_after_slice) s_after_slice();
}

// Sets the slice to one record, so a walk over n agents takes n slices and a test can step in
// between any two of them through s_after_slice.
class BulkSlices : public UpgradeBulk {
protected:
    void SetUp() override
    {
        UpgradeBulk::SetUp();
        s_slices = 0;
        s_after_slice = nullptr;
        bulk_set_slice_for_test(1);
        bulk_on_slice_for_test(after_slice);
    }
    void TearDown() override
    {
        // The closures hold references to locals of the test body, which no longer exist here. The
        // closure is dropped before the base teardown so that no later slice can call it.
        s_after_slice = nullptr;
        UpgradeBulk::TearDown();
    }
    // Agents first .. first + n - 1, online, one agent-program version behind.
    rules_test::RuntimeTable behind_fleet(uint32_t first, int n)
    {
        // The sessions are what makes the agents online, so callers keep the returned table in a
        // local until their walk has ended.
        std::vector<std::pair<uint32_t, int>> sessions;
        for (int i = 0; i < n; i++) {
            AgentDoc d = current_agent(first + i);
            d.agent = "3.5.0";
            insert_doc(store, d);
            sessions.push_back({first + i, 1});
        }
        return rules_test::RuntimeTable(sessions);
    }
};

TEST_F(BulkSlices, AnAgentThatReportsBetweenTwoSlicesIsNotJudgedFromTheRecordReadBefore)
{
    // The table stays in scope for the whole test. The collection has no fixed order, so the agent
    // judged first is read from the queue instead of being assumed to be 2801.
    auto table = behind_fleet(2801, 4);
    // After the first slice every agent not judged yet reports that it runs the manager's version:
    // the walk's copy of it (behind) is stale and must not queue it.
    uint32_t first = 0;
    s_after_slice = [&first] {
        if (s_slices != 1) return;
        // ASSERT returns from the closure alone; the walk and the test body carry on after a
        // failure here.
        ASSERT_EQ(1u, s_waiting_map.size());
        first = s_waiting_map.begin()->first;
        for (uint32_t id = 2801; id <= 2804; id++) {
            if (id == first) continue;
            resp_update_t r = cycle_test::report(id, UPGRADE_STATUS_SUCCESS, VERSION_AGENT, current_agent(id));
            agent_update_status(&r);
        }
    };
    load_agent_waiting_list();
    cycle_test::finish_bulk_passes();
    // Four records at one per slice. The reports do not shorten the walk; the three agents that
    // reported are passed over when their turn comes.
    EXPECT_EQ(4, s_slices);  // every record was handed over
    EXPECT_EQ((std::vector<uint32_t>{first}), queue_order());
    db_set_upgrade_state_flush();
    for (uint32_t id = 2801; id <= 2804; id++) {
        if (id == first) continue;
        EXPECT_NE(UPGRADE_STATE_WAITING, store.states(id)[UPGRADE_COMPONENT_AGENT]) << id;
    }
}

TEST_F(BulkSlices, StoppingBetweenSlicesJudgesNoMoreAndWritesTheFinalStates)
{
    auto table = behind_fleet(2901, 4);
    insert_doc(store, current_agent(2950));
    // Gives the teardown a running upgrade to record as FAILED, next to the queued one that it
    // records as NULL.
    sched_test::run_agent(2950, VERSION_VIRUS);
    uint32_t first = 0;
    // The shutdown's teardown of the scheduler after the first slice.
    s_after_slice = [&first] {
        if (s_slices != 1) return;
        ASSERT_EQ(1u, s_waiting_map.size());
        first = s_waiting_map.begin()->first;
        // Called between two slices while records are still to come. The walk must notice that the
        // scheduler is gone instead of queueing into the emptied containers.
        destroy_col_list();
    };
    LogCapture cap;
    load_agent_waiting_list();
    cycle_test::finish_bulk_passes();
    // One slice out of five records: the four agents behind and 2950.
    EXPECT_EQ(1, s_slices);
    EXPECT_EQ(1, cap.count("need to update, update_flag"));
    EXPECT_TRUE(s_waiting_map.empty());
    EXPECT_TRUE(s_running_map.empty());
    db_set_upgrade_state_flush();
    EXPECT_EQ(UPGRADE_STATE_NULL, store.states(first)[UPGRADE_COMPONENT_AGENT]);  // queued: NULL
    for (uint32_t id = 2901; id <= 2904; id++) {
        if (id != first) {
            EXPECT_EQ(-1, store.states(id)[UPGRADE_COMPONENT_AGENT]) << id;  // never judged
        }
    }
    EXPECT_EQ(UPGRADE_STATE_FAILED, store.states(2950)[UPGRADE_COMPONENT_VIRUS]);  // running: FAILED
}

std::vector<std::string> s_steps;
LogCapture* s_cap = nullptr;
void step(const char* name)
{
    // Notes how many collection reads had been logged when the step ran, so "b@3" means that b ran
    // after the third read had begun. It uses s_cap, which must point to a live capture.
    s_steps.push_back(std::string(name) + "@" + std::to_string(s_cap->count("get agent_info collection agent count")));
}

// Four requests give three walks: load, repair, load. The request for b cannot join the first load
// because the repair stands between them, while c finds b's load last in line and shares it. Hence
// a@1, then b@3 and c@3 in the order they were asked for.
TEST_F(BulkSlices, WalksRunOneAfterAnotherAndARequestForTheLastInLineJoinsIt)
{
    auto table = behind_fleet(3001, 2);
    LogCapture cap;
    // Set before the first request, since the steps capture nothing and reach the log through this
    // pointer. It is cleared again before cap goes out of scope.
    s_cap = &cap;
    s_steps.clear();
    load_agent_waiting_list_then([] { step("a"); });  // starts at once
    reset_upgrade_state();                            // waits for it
    load_agent_waiting_list_then([] { step("b"); });  // waits behind the repair
    load_agent_waiting_list_then([] { step("c"); });  // joins the walk before it
    // The requests return with work still outstanding; finish_bulk_passes drives it to the end.
    EXPECT_TRUE(bulk_pass_busy());
    cycle_test::finish_bulk_passes();
    s_cap = nullptr;
    // Three walks read the collection; each step ran when its own walk had ended.
    EXPECT_EQ(3, cap.count("get agent_info collection agent count:2"));
    EXPECT_EQ((std::vector<std::string>{"a@1", "b@3", "c@3"}), s_steps);
    // The repair came after the first load: it left the queued agents' WAITING alone.
    db_set_upgrade_state_flush();
    for (uint32_t id : {3001u, 3002u}) EXPECT_EQ(UPGRADE_STATE_WAITING, store.states(id)[UPGRADE_COMPONENT_AGENT]);
}

TEST_F(BulkSlices, TheManagerUpdateStopsAFullLoadInFlightAndItsEndStepsStillRun)
{
    auto table = behind_fleet(3101, 4);
    s_after_slice = [] {
        if (s_slices == 1) manager_updating();
    };
    s_steps.clear();
    // Pushes its name directly instead of using step(), because s_cap is null in this test.
    load_agent_waiting_list_then([] { s_steps.push_back("end"); });
    cycle_test::finish_bulk_passes();
    EXPECT_EQ(1, s_slices);
    // The first slice had queued one agent. manager_updating() dropped it, and the stopped walk
    // added no other.
    EXPECT_TRUE(s_waiting_map.empty());
    EXPECT_EQ((std::vector<std::string>{"end"}), s_steps);
}

}  // namespace
