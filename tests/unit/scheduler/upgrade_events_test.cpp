// Session events and agent reports: every status path, both reconciliations, and the pending
// states they must see, against the real database and batch writer.
#include <gtest/gtest.h>

#include <algorithm>

#include "cycle_fixture.h"
#include "log_capture.h"

namespace {

using cycle_test::AgentDoc;
using cycle_test::current_agent;
using cycle_test::insert_doc;
using cycle_test::report;

class UpgradeEvents : public cycle_test::CycleTest {
protected:
    TestStore store;

    void SetUp() override
    {
        CycleTest::SetUp();
        ASSERT_TRUE(store.ok);
    }

    static void event(uint32_t agent, int type)
    {
        agent_event_t e{agent, type};
        agent_seesion_event(&e);
    }
    static void send(resp_update_t r) { agent_update_status(&r); }
};

TEST_F(UpgradeEvents, SuccessSettlesTheRunningComponentsAndResetsTheBrandCounter)
{
    AgentDoc d = current_agent(1001);
    d.agent = "3.5.0";
    d.virus = "20230101";
    d.state(UPGRADE_STATE_ING);
    insert_doc(store, d);
    ASSERT_TRUE(insert_running_map(1001, VERSION_AGENT | VERSION_VIRUS));
    ledger_counters_for_test(1001, update_ctx_t{2, 5, 0, 0});

    send(report(1001, UPGRADE_STATUS_SUCCESS, VERSION_AGENT | VERSION_VIRUS, current_agent(1001)));
    EXPECT_FALSE(is_running_map_contain(1001));
    EXPECT_FALSE(is_waiting_map_contain(1001));
    EXPECT_EQ(0u, s_update_map.at(1001).brand_count);
    EXPECT_EQ(2u, s_update_map.at(1001).count);
    db_set_upgrade_state_flush();
    EXPECT_EQ((std::vector<int>{1, 1, 2, 2, 2, 2, 2}), store.states(1001));
    EXPECT_EQ("3.6.1", store.text(1001, "agent_version"));
    EXPECT_EQ("20240101", store.text(1001, "virus_db_version"));
}

TEST_F(UpgradeEvents, SuccessWithTheBrandStillBehindKeepsTheBrandCounterAndQueuesIt)
{
    // A Windows agent without any brand package: the brand is behind whatever it reports.
    AgentDoc d = current_agent(1002, PLAT_AGENT_WIN64);
    d.agent = "3.6.4";
    d.sys_version = "10.0";
    d.app = "30";
    d.state(UPGRADE_STATE_ED);
    insert_doc(store, d);
    ASSERT_TRUE(insert_running_map(1002, VERSION_AGENT));
    ledger_counters_for_test(1002, update_ctx_t{1, 5, 0, 0});

    send(report(1002, UPGRADE_STATUS_SUCCESS, VERSION_AGENT, d));
    EXPECT_EQ(6u, s_update_map.at(1002).brand_count);  // not reset; counted for the new queueing
    ASSERT_TRUE(is_waiting_map_contain(1002));
    EXPECT_EQ(static_cast<uint32_t>(VERSION_BRAND), s_waiting_map.at(1002).states);
}

TEST_F(UpgradeEvents, ErrorReportStoresItsTextUnderTheComponentKeys)
{
    struct Case {
        const char* why;
        const char* reported;
        uint32_t ver_type;
        const char* text;
        std::vector<const char*> keys;
    } cases[] = {
        {"an error code", "1203", VERSION_AGENT, cycle_test::k_text_code_1203, {"error_msg"}},
        {"a code the catalogue lacks", "9999", VERSION_VIRUS, cycle_test::k_text_unknown, {"error_msg"}},
        {"no text", "", VERSION_BRAND, cycle_test::k_text_unknown, {"brand_error_msg", "error_msg"}},
        {"a code for the brand", "1203", VERSION_BRAND, cycle_test::k_text_code_1203, {"brand_error_msg", "error_msg"}},
        {"the agent's own text", "disk on fire", VERSION_IOA, "disk on fire", {"ioa_error_msg"}},
        {"digits and letters are text",
         "12a",
         VERSION_APP | VERSION_IOC,
         "12a",
         {"ioc_error_msg", "error_msg", "app_error_msg"}},
    };
    const char* const all_keys[] = {"error_msg", "ioa_error_msg", "ioc_error_msg", "brand_error_msg", "app_error_msg"};
    uint32_t id = 1100;
    for (const Case& c : cases) {
        id++;
        AgentDoc d = current_agent(id);
        d.state(UPGRADE_STATE_ING);
        insert_doc(store, d);
        ASSERT_TRUE(insert_running_map(id, c.ver_type));
        send(report(id, UPGRADE_STATUS_ERROR, c.ver_type, d, c.reported));
        EXPECT_FALSE(is_running_map_contain(id)) << c.why;
        for (const char* key : all_keys) {
            bool expected = std::find_if(c.keys.begin(), c.keys.end(),
                                         [&](const char* k) { return !strcmp(k, key); }) != c.keys.end();
            EXPECT_EQ(expected ? std::string(c.text) : "<missing>", store.text(id, key)) << c.why << ", key " << key;
        }
    }
}

TEST_F(UpgradeEvents, DelayLowersTheCountAndEndsTheUpgradeWithoutRequeueing)
{
    AgentDoc d = current_agent(1201);
    d.virus = "20230101";
    d.state(UPGRADE_STATE_ING);
    insert_doc(store, d);
    ledger_counters_for_test(1201, update_ctx_t{1, 1, 0, 0});

    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(insert_running_map(1201, VERSION_VIRUS));
        send(report(1201, UPGRADE_STATUS_DELAY, VERSION_VIRUS, d));
        EXPECT_FALSE(is_running_map_contain(1201));
        EXPECT_FALSE(is_waiting_map_contain(1201));
    }
    EXPECT_EQ(0u, s_update_map.at(1201).count);  // lowered once, never below 0
    db_set_upgrade_state_flush();
    EXPECT_EQ(UPGRADE_STATE_NULL, store.states(1201)[1]);  // behind, not frequent: nothing pending
}

TEST_F(UpgradeEvents, UndeliveredNotificationRequeuesTheAgent)
{
    AgentDoc d = current_agent(1301);
    d.virus = "20230101";
    d.state(UPGRADE_STATE_ING);
    insert_doc(store, d);
    ASSERT_TRUE(insert_running_map(1301, VERSION_VIRUS));

    resp_update_t fail;
    memset(&fail, 0, sizeof(fail));
    fail.agent = 1301;
    fail.status = UPGRADE_STATUS_FAIL;
    send(fail);
    EXPECT_FALSE(is_running_map_contain(1301));
    ASSERT_TRUE(is_waiting_map_contain(1301));
    EXPECT_EQ(static_cast<uint32_t>(VERSION_VIRUS), s_waiting_map.at(1301).states);
    db_set_upgrade_state_flush();
    EXPECT_EQ(UPGRADE_STATE_WAITING, store.states(1301)[1]);
    EXPECT_EQ("<missing>", store.text(1301, "error_msg"));  // ver_type 0: no text

    // With a flag in the report the delivery text is stored under its keys.
    fail.ver_type = VERSION_IOC;
    send(fail);
    EXPECT_EQ(cycle_test::k_text_send, store.text(1301, "ioc_error_msg"));
}

// The notification went unanswered in time, so the agent was queued again, but it upgraded all
// the same: its report settles what it shows current instead of leaving it queued (to be notified
// for nothing later, with ING written over a current component).
TEST_F(UpgradeEvents, AReportFromAQueuedAgentSettlesWhatItShowsCurrent)
{
    AgentDoc d = current_agent(1351);
    d.agent = "3.5.0";
    d.virus = "20230101";
    d.state(UPGRADE_STATE_WAITING);
    insert_doc(store, d);
    ledger_queue_for_test(1351, VERSION_AGENT | VERSION_VIRUS);

    AgentDoc now = current_agent(1351);
    now.agent = "3.5.0";  // the program still behind: it waits on
    send(report(1351, UPGRADE_STATUS_SUCCESS, VERSION_VIRUS, now));
    ASSERT_TRUE(is_waiting_map_contain(1351));
    EXPECT_EQ(static_cast<uint32_t>(VERSION_AGENT), s_waiting_map.at(1351).states);
    EXPECT_FALSE(is_running_map_contain(1351));

    send(report(1351, UPGRADE_STATUS_HELLO, 0, current_agent(1351)));
    EXPECT_FALSE(is_waiting_map_contain(1351));
    EXPECT_TRUE(std::find(s_waiting_list.begin(), s_waiting_list.end(), 1351u) == s_waiting_list.end());
    db_set_upgrade_state_flush();
    EXPECT_EQ(UPGRADE_STATE_ED, store.states(1351)[0]);
    EXPECT_EQ(UPGRADE_STATE_ED, store.states(1351)[1]);
}

TEST_F(UpgradeEvents, HelloWithoutRecordChangesNothing)
{
    LogCapture cap;
    send(report(1401, UPGRADE_STATUS_HELLO, 0, current_agent(1401)));
    EXPECT_TRUE(
        cap.contains("agent 1401 hello message,get agent info failed,\t\t\t\t\tdon't upgrade this agent in "
                     "hello msg, online event to upgrade"));
    EXPECT_TRUE(s_waiting_map.empty());
    EXPECT_EQ(0u, db_set_upgrade_state_pending());
    EXPECT_EQ("<missing>", store.text(1401, "agent_version"));
}

TEST_F(UpgradeEvents, ReportWithoutProgramOrVirusVersionIsDropped)
{
    insert_doc(store, current_agent(1402));
    ASSERT_TRUE(insert_running_map(1402, VERSION_AGENT));
    AgentDoc empty = current_agent(1402);
    empty.virus = "";
    LogCapture cap;
    send(report(1402, UPGRADE_STATUS_SUCCESS, VERSION_AGENT, empty));
    EXPECT_TRUE(cap.contains("agent version is null: 1402"));
    EXPECT_TRUE(is_running_map_contain(1402));

    // Other statuses and null pointers are ignored.
    send(report(1402, 9, VERSION_AGENT, current_agent(1402)));
    agent_update_status(nullptr);
    agent_seesion_event(nullptr);
    event(1402, 7);
    EXPECT_TRUE(is_running_map_contain(1402));
}

TEST_F(UpgradeEvents, HelloReconcilesOnlyWhatThePlatformTakes)
{
    // macOS takes no IOA or IOC databases: equal versions there are not recorded as done.
    AgentDoc mac = current_agent(1501, PLAT_AGENT_DARWIN);
    mac.agent = "3.6.5";
    insert_doc(store, mac);
    // A Linux agent with nothing stored: every current component becomes ED, except the brand
    // and the application rules (Windows only).
    insert_doc(store, current_agent(1502));

    LogCapture cap;
    send(report(1501, UPGRADE_STATUS_HELLO, 0, mac));
    send(report(1502, UPGRADE_STATUS_HELLO, 0, current_agent(1502)));
    EXPECT_TRUE(cap.contains("agent version equal"));
    EXPECT_TRUE(cap.contains("virus state:-1, set virus upgrade state upgraded"));
    EXPECT_TRUE(cap.contains("ioc_upd_state:-1, ioc_engine:2.0"));
    db_set_upgrade_state_flush();
    EXPECT_EQ((std::vector<int>{1, 1, 1, -1, -1, -1, -1}), store.states(1501));
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1, 1, -1, -1}), store.states(1502));
}

TEST_F(UpgradeEvents, HelloFromABehindAgentStoredAsDone)
{
    // Stored ED, the hello shows the virus database is old: NULL, unless it is queued again.
    AgentDoc d = current_agent(1601);
    d.state(UPGRADE_STATE_ED);
    insert_doc(store, d);
    s_auto_update = 0;  // not eligible: nothing is queued
    AgentDoc old = current_agent(1601);
    old.virus = "20230101";
    send(report(1601, UPGRADE_STATUS_HELLO, 0, old));
    db_set_upgrade_state_flush();
    EXPECT_EQ((std::vector<int>{1, 0, 1, 1, 1, 1, 1}), store.states(1601));
    EXPECT_EQ("20230101", store.text(1601, "virus_db_version"));
}

// The reconciliation after queueing judges the state the database will hold once the batch is
// written (WAITING), not the one it held before (ED).
TEST_F(UpgradeEvents, ReconciliationsSeeTheStatesStillPendingInTheBatch)
{
    AgentDoc d = current_agent(1701);
    d.virus = "20230101";
    d.state(UPGRADE_STATE_ED);
    insert_doc(store, d);
    AgentDoc h = current_agent(1702);
    h.state(UPGRADE_STATE_ED);
    insert_doc(store, h);

    // A batch went out a moment ago (the first change after a quiet spell is written at once), so
    // the next states wait for the following one.
    ledger_set(1799, VERSION_AGENT, UPGRADE_STATE_NULL, LEDGER_REPAIRED);
    ASSERT_EQ(0u, db_set_upgrade_state_pending());
    event(1701, AGENT_EVENT_SESSION_ONLINE);
    EXPECT_TRUE(is_waiting_map_contain(1701));
    AgentDoc old = current_agent(1702);
    old.virus = "20230101";
    send(report(1702, UPGRADE_STATUS_HELLO, 0, old));
    EXPECT_TRUE(is_waiting_map_contain(1702));
    EXPECT_GT(db_set_upgrade_state_pending(), 0u);

    db_set_upgrade_state_flush();
    EXPECT_EQ((std::vector<int>{1, 3, 1, 1, 1, 1, 1}), store.states(1701));
    EXPECT_EQ((std::vector<int>{1, 3, 1, 1, 1, 1, 1}), store.states(1702));
}

TEST_F(UpgradeEvents, OnlineEventQueuesAndReconciles)
{
    AgentDoc failed = current_agent(1801);
    failed.states[0] = UPGRADE_STATE_FAILED;
    insert_doc(store, failed);
    insert_doc(store, current_agent(1802).state(UPGRADE_STATE_ED));
    AgentDoc behind = current_agent(1803);
    behind.agent = "3.5.0";
    insert_doc(store, behind);

    LogCapture cap;
    event(1801, AGENT_EVENT_SESSION_ONLINE);
    event(1802, AGENT_EVENT_SESSION_ONLINE);
    event(1803, AGENT_EVENT_SESSION_ONLINE);
    EXPECT_TRUE(cap.contains("agent 1801 online event."));
    EXPECT_TRUE(cap.contains("agent 1803 online, need update"));
    EXPECT_FALSE(is_waiting_map_contain(1801));
    EXPECT_FALSE(is_waiting_map_contain(1802));
    ASSERT_TRUE(is_waiting_map_contain(1803));
    EXPECT_EQ(static_cast<uint32_t>(VERSION_AGENT), s_waiting_map.at(1803).states);
    db_set_upgrade_state_flush();
    // Stored FAILED and now current: ED. Stored ED: left alone. Queued: left WAITING. An online
    // event records every current component as done, whatever the platform takes.
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1, 1, 1, 1}), store.states(1801));
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1, 1, 1, 1}), store.states(1802));
    EXPECT_EQ((std::vector<int>{3, 1, 1, 1, 1, 1, 1}), store.states(1803));
}

// Queued for the program and the virus database; the agent then got a newer virus database
// elsewhere and comes online again. The online reconciliation records the virus ED, so it must
// leave the queue too: a queue that kept it would later notify the agent for it, while the
// database says it is done.
TEST_F(UpgradeEvents, AnOnlineEventSettlesAQueuedComponentThatIsCurrentNow)
{
    // Both stored WAITING; the document shows the virus database current, the program behind.
    AgentDoc now = current_agent(1851);
    now.agent = "3.5.0";
    now.state(UPGRADE_STATE_WAITING);
    insert_doc(store, now);
    ledger_queue_for_test(1851, VERSION_AGENT | VERSION_VIRUS);
    event(1851, AGENT_EVENT_SESSION_ONLINE);
    ASSERT_TRUE(is_waiting_map_contain(1851));
    EXPECT_EQ(static_cast<uint32_t>(VERSION_AGENT), s_waiting_map.at(1851).states);
    db_set_upgrade_state_flush();
    EXPECT_EQ(UPGRADE_STATE_WAITING, store.states(1851)[0]);
    EXPECT_EQ(UPGRADE_STATE_ED, store.states(1851)[1]);
}

TEST_F(UpgradeEvents, OfflineEventDropsOnlyTheWaitingPart)
{
    store.insert_agent(1901, UPGRADE_STATE_ED);
    ASSERT_TRUE(insert_waiting_map(1901, VERSION_AGENT | VERSION_APP));
    sched_test::run_agent(1902, VERSION_VIRUS);
    LogCapture cap;
    event(1901, AGENT_EVENT_SESSION_OFFLINE);
    event(1902, AGENT_EVENT_SESSION_OFFLINE);
    EXPECT_TRUE(cap.contains("agent 1901 offline event."));
    EXPECT_FALSE(is_waiting_map_contain(1901));
    EXPECT_TRUE(is_running_map_contain(1902));  // left to finish or time out
    db_set_upgrade_state_flush();
    EXPECT_EQ((std::vector<int>{0, 1, 1, 1, 1, 1, 0}), store.states(1901));
}

}  // namespace
