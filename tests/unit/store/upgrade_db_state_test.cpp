// Upgrade-state batch writer against a real database: what is written, when, in which batches,
// and what happens when the database is down or the service stops.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "autolog.h"
#include "log_capture.h"
#include "store_fixture.h"
#include "test_dir.h"

namespace {

// One update command the store's client sent: its statements as (agent_id, "$set" fields).
struct SentUpdate {
    struct Stmt {
        std::string agent_id;
        std::vector<std::pair<std::string, int>> set;
    };
    std::vector<Stmt> stmts;
};

std::vector<SentUpdate> s_sent;

void on_started(const mongoc_apm_command_started_t* ev)
{
    if (strcmp(mongoc_apm_command_started_get_command_name(ev), "update") != 0) return;
    const bson_t* cmd = mongoc_apm_command_started_get_command(ev);
    SentUpdate u;
    bson_iter_t it, arr;
    if (bson_iter_init_find(&it, cmd, "updates") && bson_iter_recurse(&it, &arr)) {
        while (bson_iter_next(&arr)) {
            uint32_t len;
            const uint8_t* data;
            bson_iter_document(&arr, &len, &data);
            bson_t stmt;
            bson_init_static(&stmt, data, len);
            SentUpdate::Stmt s;
            bson_iter_t f;
            if (bson_iter_init_find(&f, &stmt, "q")) {
                bson_iter_t q;
                if (bson_iter_recurse(&f, &q) && bson_iter_find(&q, "agent_id"))
                    s.agent_id = bson_iter_utf8(&q, nullptr);
            }
            if (bson_iter_init(&f, &stmt) && bson_iter_find_descendant(&f, "u.$set", &f) &&
                BSON_ITER_HOLDS_DOCUMENT(&f)) {
                bson_iter_t set;
                bson_iter_recurse(&f, &set);
                while (bson_iter_next(&set)) s.set.emplace_back(bson_iter_key(&set), bson_iter_int32(&set));
            }
            u.stmts.push_back(s);
        }
    }
    s_sent.push_back(u);
}

// The bulks go out on the writer's own client, from its worker thread: s_sent is read only after
// db_state_wait_for_test (or a flush) has joined the bulk in flight.
void watch_store_client()
{
    s_sent.clear();
    db_state_watch_for_test(on_started, nullptr);
}

using Fields = std::vector<std::pair<std::string, int>>;

// Every document of `c` read in one pass: agent id -> its int32 fields.
std::map<uint32_t, std::map<std::string, int>> documents_by_agent(mongoc_collection_t* c)
{
    std::map<uint32_t, std::map<std::string, int>> out;
    bson_t filter = BSON_INITIALIZER;
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, &filter, nullptr, nullptr);
    const bson_t* doc;
    while (mongoc_cursor_next(cur, &doc)) {
        bson_iter_t it;
        if (!bson_iter_init_find(&it, doc, "agent_id") || !BSON_ITER_HOLDS_UTF8(&it)) continue;
        auto& fields = out[uint32_t(std::stoul(bson_iter_utf8(&it, nullptr)))];
        bson_iter_init(&it, doc);
        while (bson_iter_next(&it))
            if (BSON_ITER_HOLDS_INT32(&it)) fields[bson_iter_key(&it)] = bson_iter_int32(&it);
    }
    mongoc_cursor_destroy(cur);
    mongoc_collection_destroy(c);
    return out;
}

// A field of documents_by_agent's entry, -1 when absent.
int field_of(const std::map<std::string, int>& fields, const char* key)
{
    auto it = fields.find(key);
    return it == fields.end() ? -1 : it->second;
}

}  // namespace

class StateWriterTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        watch_store_client();
    }
    void add_agents(uint32_t from, uint32_t n)
    {
        bson_t** docs = new bson_t*[n];
        for (uint32_t i = 0; i < n; i++) {
            std::string id = std::to_string(from + i);
            docs[i] = BCON_NEW("agent_id", BCON_UTF8(id.c_str()), "ioa_upgrade_state", BCON_INT32(1));
        }
        insert_many(docs, n);
        for (uint32_t i = 0; i < n; i++) bson_destroy(docs[i]);
        delete[] docs;
    }
};

TEST_F(StateWriterTest, CollectsLatestValuesAndWritesOnlyChangedFields)
{
    add_agents(7, 4);      // 7..10, each with ioa_upgrade_state 1
    cl_event_loop_poll();  // the loop clock counts from here, not from before the set-up

    // First change after a quiet period: written at once.
    db_set_upgrade_state_4_virus_upgrade_state(7, UPGRADE_STATE_WAITING);
    db_state_wait_for_test();
    ASSERT_EQ(s_sent.size(), 1u);
    EXPECT_EQ(agent_int("7", "virus_upgrade_state"), UPGRADE_STATE_WAITING);
    EXPECT_EQ(db_set_upgrade_state_stats().written, 1u);  // counted once the database acknowledged it

    // Within 2 s: collected; the latest value of a component wins.
    db_set_upgrade_state_4_virus_upgrade_state(7, UPGRADE_STATE_ING);
    db_set_upgrade_state_4_virus_upgrade_state(7, UPGRADE_STATE_FAILED);
    db_set_upgrade_state_4_agent_upgrade_state(8, UPGRADE_STATE_ING);
    db_set_upgrade_state_4_patch_upgrade_state(8, UPGRADE_STATE_WAITING);
    // 999 cancels a pending value: nothing is written for that component or that agent.
    db_set_upgrade_state_4_ioc_upgrade_state(9, UPGRADE_STATE_WAITING);
    db_set_upgrade_state_4_ioc_upgrade_state(9, UPGRADE_STATE_UNKNOWN);
    db_set_upgrade_state_4_app_upgrade_state(9, UPGRADE_STATE_ED);
    db_set_upgrade_state_4_brand_upgrade_state(10, UPGRADE_STATE_WAITING);
    db_set_upgrade_state_4_brand_upgrade_state(10, UPGRADE_STATE_UNKNOWN);
    EXPECT_EQ(s_sent.size(), 1u);
    EXPECT_EQ(db_set_upgrade_state_pending(), 4u);

    // The delay timer fires 2 s later and submits one bulk update.
    cl_clock_shift_loop(1000);
    cl_event_loop_poll();
    EXPECT_EQ(s_sent.size(), 1u);
    cl_clock_shift_loop(1000);
    cl_event_loop_once();
    db_state_wait_for_test();
    ASSERT_EQ(s_sent.size(), 2u);
    const auto& st = s_sent[1].stmts;
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(st[0].agent_id, "7");
    EXPECT_EQ(st[0].set, (Fields{{"virus_upgrade_state", 4}}));
    EXPECT_EQ(st[1].agent_id, "8");
    EXPECT_EQ(st[1].set, (Fields{{"agent_upgrade_state", 2}, {"patch_upgrade_state", 3}}));
    EXPECT_EQ(st[2].agent_id, "9");
    EXPECT_EQ(st[2].set, (Fields{{"app_upgrade_state", 1}}));
    EXPECT_EQ(db_set_upgrade_state_pending(), 0u);
    EXPECT_EQ(db_set_upgrade_state_stats().written, 2u);

    EXPECT_EQ(agent_int("7", "virus_upgrade_state"), 4);
    EXPECT_EQ(agent_int("7", "ioa_upgrade_state"), 1);  // untouched
    EXPECT_EQ(agent_int("8", "agent_upgrade_state"), 2);
    EXPECT_EQ(agent_int("8", "patch_upgrade_state"), 3);
    EXPECT_EQ(agent_int("9", "ioc_upgrade_state"), -1);
    EXPECT_EQ(agent_int("10", "brand_upgrade_state"), -1);

    // Nothing pending: no timer left behind, nothing more is sent.
    cl_clock_shift_loop(5000);
    cl_event_loop_poll();
    EXPECT_EQ(s_sent.size(), 2u);
}

TEST_F(StateWriterTest, FiveHundredChangesSubmitAtOnce)
{
    add_agents(1500, 1);
    db_set_upgrade_state_4_agent_upgrade_state(1000, UPGRADE_STATE_WAITING);  // submits, starts the spacing
    db_state_wait_for_test();
    ASSERT_EQ(s_sent.size(), 1u);
    for (uint32_t i = 1; i < 500; i++) db_set_upgrade_state_4_agent_upgrade_state(1000 + i, UPGRADE_STATE_WAITING);
    EXPECT_EQ(s_sent.size(), 1u);
    EXPECT_EQ(db_set_upgrade_state_pending(), 499u);
    db_set_upgrade_state_4_agent_upgrade_state(1500, UPGRADE_STATE_WAITING);  // the 500th change
    db_state_wait_for_test();
    ASSERT_EQ(s_sent.size(), 2u);
    EXPECT_EQ(s_sent[1].stmts.size(), 500u);
    EXPECT_EQ(db_set_upgrade_state_pending(), 0u);
    EXPECT_EQ(agent_int("1500", "agent_upgrade_state"), UPGRADE_STATE_WAITING);
}

TEST_F(StateWriterTest, LoopClockGoingBackwardsRestartsTheSpacing)
{
    add_agents(1, 3);
    db_set_upgrade_state_4_agent_upgrade_state(1, UPGRADE_STATE_WAITING);
    db_state_wait_for_test();
    ASSERT_EQ(s_sent.size(), 1u);
    cl_clock_shift_loop(-10000);
    db_set_upgrade_state_4_agent_upgrade_state(2, UPGRADE_STATE_WAITING);  // earlier than the last submit
    EXPECT_EQ(s_sent.size(), 1u);
    cl_clock_shift_loop(1999);
    db_set_upgrade_state_4_agent_upgrade_state(3, UPGRADE_STATE_WAITING);  // 1999 ms after the reset
    EXPECT_EQ(s_sent.size(), 1u);
    cl_clock_shift_loop(1);
    db_set_upgrade_state_4_agent_upgrade_state(3, UPGRADE_STATE_ING);
    db_state_wait_for_test();
    ASSERT_EQ(s_sent.size(), 2u);
    EXPECT_EQ(s_sent[1].stmts.size(), 2u);
}

// Entries left over while no client existed: 1,200 pending go out as 500, 500 and 200, in
// ascending agent id, once the store can write again.
TEST_F(StateWriterTest, PendingEntriesGoOutInBatchesOfFiveHundredInAscendingId)
{
    add_agents(6199, 1);
    store_test_close();
    TestDir dir("store-batches-");
    std::string bad = dir.write("bad.ini", "[config]\nurl = not a uri\n[db]\nname = " + db_ + "\n");
    std::string good = dir.write("good.ini", "[config]\nurl = " + uri_ + "\n[db]\nname = " + db_ + "\n");
    EXPECT_EQ(init_mongodb(bad.c_str()), -1);
    EXPECT_EQ(db_client(), nullptr);
    for (uint32_t i = 0; i < 1200; i++)
        db_set_upgrade_state_4_ioc_upgrade_state(5000 + 1199 - i, UPGRADE_STATE_WAITING);
    EXPECT_EQ(db_set_upgrade_state_pending(), 1200u);

    ASSERT_EQ(init_mongodb(good.c_str()), 0);
    watch_store_client();
    cl_clock_shift_loop(30000);  // the back-off timer's next try
    cl_event_loop_poll();
    db_state_wait_for_test();
    ASSERT_EQ(s_sent.size(), 3u);
    EXPECT_EQ(s_sent[0].stmts.size(), 500u);
    EXPECT_EQ(s_sent[1].stmts.size(), 500u);
    EXPECT_EQ(s_sent[2].stmts.size(), 200u);
    uint32_t expect = 5000;
    for (const SentUpdate& u : s_sent)
        for (const auto& s : u.stmts) EXPECT_EQ(s.agent_id, std::to_string(expect++));
    EXPECT_EQ(db_set_upgrade_state_pending(), 0u);
    EXPECT_EQ(agent_int("6199", "ioc_upgrade_state"), UPGRADE_STATE_WAITING);
}

// Agents that keep changing do not hold the others back: the next bulk begins where the last one
// ended and goes on from the lowest id once the highest is passed (its statements still in
// ascending id), so every pending agent is written within one round.
TEST_F(StateWriterTest, ABulkBeginsWhereTheLastEndedSoNoAgentWaitsBehindOthersChanging)
{
    add_agents(1, 600);
    add_agents(1000, 1);
    cl_event_loop_poll();
    db_set_upgrade_state_4_virus_upgrade_state(1000, UPGRADE_STATE_WAITING);  // at once: the spacing starts
    db_state_wait_for_test();
    for (uint32_t a = 1; a <= 500; a++) db_set_upgrade_state_4_virus_upgrade_state(a, UPGRADE_STATE_WAITING);
    ASSERT_EQ(db_set_upgrade_state_stats().in_flight, 500u);  // the 500th change submitted 1..500
    for (uint32_t a = 501; a <= 600; a++) db_set_upgrade_state_4_virus_upgrade_state(a, UPGRADE_STATE_WAITING);
    for (uint32_t a = 1; a <= 500; a++) db_set_upgrade_state_4_virus_upgrade_state(a, UPGRADE_STATE_ING);
    db_state_wait_for_test();  // that bulk, then the submit of the 600 left: two bulks

    ASSERT_EQ(s_sent.size(), 4u);
    std::vector<std::string> second, third;
    for (const auto& st : s_sent[2].stmts) second.push_back(st.agent_id);
    for (const auto& st : s_sent[3].stmts) third.push_back(st.agent_id);
    std::vector<std::string> want2, want3;
    for (uint32_t a = 1; a <= 400; a++) want2.push_back(std::to_string(a));
    for (uint32_t a = 501; a <= 600; a++) want2.push_back(std::to_string(a));
    for (uint32_t a = 401; a <= 500; a++) want3.push_back(std::to_string(a));
    EXPECT_EQ(second, want2) << "501 to 600 first, then from the lowest id";
    EXPECT_EQ(third, want3);
    EXPECT_EQ(db_set_upgrade_state_pending(), 0u);
    EXPECT_EQ(agent_int("600", "virus_upgrade_state"), UPGRADE_STATE_WAITING);
    EXPECT_EQ(agent_int("1", "virus_upgrade_state"), UPGRADE_STATE_ING);
}

// Running upgrades are marked failed right before the client is destroyed at shutdown: those
// states must still reach the database.
TEST_F(StateWriterTest, ShutdownFlushReachesTheDatabase)
{
    add_agents(40, 2);
    db_set_upgrade_state_4_agent_upgrade_state(40, UPGRADE_STATE_ING);  // written at once
    db_state_wait_for_test();
    db_set_upgrade_state_4_agent_upgrade_state(40, UPGRADE_STATE_FAILED);
    db_set_upgrade_state_4_virus_upgrade_state(41, UPGRADE_STATE_NULL);
    EXPECT_EQ(db_set_upgrade_state_pending(), 2u);
    store_test_close();  // destroy_mongodb
    EXPECT_EQ(agent_int("40", "agent_upgrade_state"), UPGRADE_STATE_FAILED);
    EXPECT_EQ(agent_int("41", "virus_upgrade_state"), UPGRADE_STATE_NULL);
    ASSERT_EQ(store_test_open(uri_, db_), 0);  // for TearDown
}

// A stop with thousands of states pending writes them side by side, each share on a client of its
// own, beside the bulk still in flight; an agent of that bulk whose value changed meanwhile is
// written only once the bulk has landed, so its newest value is what the database keeps.
TEST_F(StateWriterTest, AStopWritesALargeBacklogSideBySideAndTheNewestValueLast)
{
    const uint32_t first = 20000, n = 2000;
    add_agents(first, n);
    cl_event_loop_poll();
    db_set_upgrade_state_4_virus_upgrade_state(first, UPGRADE_STATE_WAITING);  // handed to the worker
    db_set_upgrade_state_4_virus_upgrade_state(first, UPGRADE_STATE_ING);      // newer, while in flight
    for (uint32_t a = first + 1; a < first + n; a++) {
        db_set_upgrade_state_4_agent_upgrade_state(a, a % 3 ? UPGRADE_STATE_NULL : UPGRADE_STATE_FAILED);
        if (a % 7 == 0) db_set_upgrade_state_4_app_upgrade_state(a, UPGRADE_STATE_ED);
    }
    EXPECT_EQ(s_sent.size(), 0u) << "nothing but the first bulk before the stop";
    db_set_upgrade_state_flush();

    EXPECT_EQ(db_set_upgrade_state_pending(), 0u);
    // The writer's own client carried the bulk in flight and, after it, the newer value alone.
    ASSERT_EQ(s_sent.size(), 2u);
    ASSERT_EQ(s_sent[0].stmts.size(), 1u);
    EXPECT_EQ(s_sent[0].stmts[0].set, (Fields{{"virus_upgrade_state", UPGRADE_STATE_WAITING}}));
    ASSERT_EQ(s_sent[1].stmts.size(), 1u);
    EXPECT_EQ(s_sent[1].stmts[0].agent_id, std::to_string(first));
    EXPECT_EQ(s_sent[1].stmts[0].set, (Fields{{"virus_upgrade_state", UPGRADE_STATE_ING}}));
    EXPECT_EQ(agent_int(std::to_string(first).c_str(), "virus_upgrade_state"), UPGRADE_STATE_ING);

    // Every other agent's values, read back in one pass.
    bson_t* filter = bson_new();
    mongoc_collection_t* c = coll();
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter, nullptr, nullptr);
    const bson_t* doc;
    size_t right = 0;
    while (mongoc_cursor_next(cur, &doc)) {
        bson_iter_t it;
        if (!bson_iter_init_find(&it, doc, "agent_id")) continue;
        uint32_t a = uint32_t(std::stoul(bson_iter_utf8(&it, nullptr)));
        if (a == first) continue;
        int want = a % 3 ? UPGRADE_STATE_NULL : UPGRADE_STATE_FAILED;
        bool ok = bson_iter_init_find(&it, doc, "agent_upgrade_state") && bson_iter_int32(&it) == want;
        if (a % 7 == 0) ok = ok && bson_iter_init_find(&it, doc, "app_upgrade_state") && bson_iter_int32(&it) == 1;
        right += ok;
    }
    mongoc_cursor_destroy(cur);
    mongoc_collection_destroy(c);
    bson_destroy(filter);
    EXPECT_EQ(right, n - 1);
}

// A stop while a whole bulk of 500 is in flight and every one of its agents has changed since: the
// others go side by side beside it, its agents' newer values side by side once it has landed (on
// the same workers), and each document ends with the newest value of every field, the bulk's own
// value where nothing newer came. The backlog is small (under 125) but still written side by side.
TEST_F(StateWriterTest, AStopWritesEveryAgentOfAFullBulkInFlightWithItsNewestValues)
{
    const uint32_t first = 30000, in_flight = 500, others = 100;
    add_agents(first, in_flight + others);
    cl_event_loop_poll();
    db_set_upgrade_state_4_ioa_upgrade_state(first + in_flight + others - 1, UPGRADE_STATE_ED);  // at once
    db_state_wait_for_test();
    for (uint32_t a = first; a < first + in_flight; a++) {
        if (a % 2) db_set_upgrade_state_4_patch_upgrade_state(a, UPGRADE_STATE_WAITING);
        else db_set_upgrade_state_4_virus_upgrade_state(a, UPGRADE_STATE_WAITING);
    }
    ASSERT_EQ(db_set_upgrade_state_stats().in_flight, in_flight) << "the 500th change submits them as one bulk";
    // Newer values of every agent of that bulk, and agents pending with values of their own.
    for (uint32_t a = first; a < first + in_flight; a++)
        db_set_upgrade_state_4_virus_upgrade_state(a, a % 3 ? UPGRADE_STATE_NULL : UPGRADE_STATE_FAILED);
    for (uint32_t a = first + in_flight; a < first + in_flight + others; a++) {
        db_set_upgrade_state_4_agent_upgrade_state(a, a % 2 ? UPGRADE_STATE_ING : UPGRADE_STATE_NULL);
        if (a % 5 == 0) db_set_upgrade_state_4_brand_upgrade_state(a, UPGRADE_STATE_FAILED);
    }
    LogCapture cap;
    db_set_upgrade_state_flush();
    EXPECT_EQ(db_set_upgrade_state_stats().pending, 0u);
    EXPECT_EQ(db_set_upgrade_state_stats().failed_submits, 0u);
    for (const auto& [level, text] : cap.records()) EXPECT_GT(level, ET_WARN) << text;

    // Every document against the newest value of each field.
    auto docs = documents_by_agent(coll());
    ASSERT_EQ(docs.size(), in_flight + others);
    for (uint32_t a = first; a < first + in_flight + others - 1; a++) {
        const auto& d = docs[a];
        EXPECT_EQ(field_of(d, "ioa_upgrade_state"), 1) << a;  // nobody wrote it
        if (a < first + in_flight) {
            EXPECT_EQ(field_of(d, "virus_upgrade_state"), a % 3 ? UPGRADE_STATE_NULL : UPGRADE_STATE_FAILED) << a;
            EXPECT_EQ(field_of(d, "patch_upgrade_state"), a % 2 ? UPGRADE_STATE_WAITING : -1) << a;
        } else {
            EXPECT_EQ(field_of(d, "agent_upgrade_state"), a % 2 ? UPGRADE_STATE_ING : UPGRADE_STATE_NULL) << a;
            EXPECT_EQ(field_of(d, "brand_upgrade_state"), a % 5 == 0 ? UPGRADE_STATE_FAILED : -1) << a;
            EXPECT_EQ(field_of(d, "virus_upgrade_state"), -1) << a;
        }
    }
}

// Once the stop has begun, the final states recorded do not start a bulk on the writer's client
// (the flush would have to wait for its 500 statements one after another): they all wait for the
// flush, which writes them side by side. The flush ends the stopping state.
TEST_F(StateWriterTest, OnceTheStopBeginsTheFinalStatesWaitForTheFlush)
{
    const uint32_t first = 40000, n = 600;
    add_agents(first, n + 1);
    cl_event_loop_poll();
    db_set_upgrade_state_stopping();
    for (uint32_t a = first; a < first + n; a++)
        db_set_upgrade_state_4_agent_upgrade_state(a, a % 4 ? UPGRADE_STATE_NULL : UPGRADE_STATE_FAILED);
    cl_clock_shift_loop(5000);
    cl_event_loop_poll();  // no delay timer either
    db_state_wait_for_test();
    EXPECT_EQ(s_sent.size(), 0u);
    EXPECT_EQ(db_set_upgrade_state_pending(), n);

    db_set_upgrade_state_flush();
    EXPECT_EQ(db_set_upgrade_state_pending(), 0u);
    auto docs = documents_by_agent(coll());
    for (uint32_t a = first; a < first + n; a++)
        EXPECT_EQ(field_of(docs[a], "agent_upgrade_state"), a % 4 ? UPGRADE_STATE_NULL : UPGRADE_STATE_FAILED) << a;

    // Writing as usual again: the first change after the flush goes out at once.
    cl_clock_shift_loop(5000);
    db_set_upgrade_state_4_virus_upgrade_state(first + n, UPGRADE_STATE_WAITING);
    db_state_wait_for_test();
    EXPECT_EQ(s_sent.size(), 1u);
    EXPECT_EQ(agent_int(std::to_string(first + n).c_str(), "virus_upgrade_state"), UPGRADE_STATE_WAITING);
}

namespace {

int count_at(const LogCapture& cap, int level, const std::string& text)
{
    int n = 0;
    for (const auto& [l, t] : cap.records()) n += l == level && t.find(text) != std::string::npos;
    return n;
}

}  // namespace

// A value recorded while its agent's bulk is out wins over the one in flight: the acknowledgement
// clears only what it wrote, readers see the newest value throughout, and a later bulk writes it.
TEST_F(StateWriterTest, ValueRecordedWhileItsBulkIsInFlightWinsOverIt)
{
    add_agents(50, 2);
    cl_event_loop_poll();
    db_set_upgrade_state_4_virus_upgrade_state(50, UPGRADE_STATE_WAITING);  // handed to the worker
    db_set_upgrade_state_4_virus_upgrade_state(51, UPGRADE_STATE_WAITING);  // same bulk
    EXPECT_EQ(db_set_upgrade_state_pending(), 1u);  // 51 was not in it yet: waits for the next
    // Not acknowledged before the loop runs again, however fast the database is.
    db_set_upgrade_state_4_virus_upgrade_state(50, UPGRADE_STATE_ING);
    db_set_upgrade_state_4_patch_upgrade_state(50, UPGRADE_STATE_WAITING);
    EXPECT_EQ(db_set_upgrade_state_stats().pending, 2u);

    agent_info_t r;
    memset(&r, 0xff, sizeof(r));
    db_overlay_pending_states(50, &r);
    EXPECT_EQ(r.virus_upd_state, UPGRADE_STATE_ING);
    EXPECT_EQ(r.patch_upd_state, UPGRADE_STATE_WAITING);

    db_state_wait_for_test();
    ASSERT_EQ(s_sent.size(), 1u);
    ASSERT_EQ(s_sent[0].stmts.size(), 1u);
    EXPECT_EQ(s_sent[0].stmts[0].set, (Fields{{"virus_upgrade_state", UPGRADE_STATE_WAITING}}));
    EXPECT_EQ(agent_int("50", "virus_upgrade_state"), UPGRADE_STATE_WAITING);
    EXPECT_EQ(db_set_upgrade_state_pending(), 2u);  // the newer values of 50, and 51
    memset(&r, 0xff, sizeof(r));
    db_overlay_pending_states(50, &r);
    EXPECT_EQ(r.virus_upd_state, UPGRADE_STATE_ING);

    cl_clock_shift_loop(2000);
    cl_event_loop_once();  // the delay timer
    db_state_wait_for_test();
    ASSERT_EQ(s_sent.size(), 2u);
    ASSERT_EQ(s_sent[1].stmts.size(), 2u);
    EXPECT_EQ(s_sent[1].stmts[0].set,
              (Fields{{"virus_upgrade_state", UPGRADE_STATE_ING}, {"patch_upgrade_state", UPGRADE_STATE_WAITING}}));
    EXPECT_EQ(agent_int("50", "virus_upgrade_state"), UPGRADE_STATE_ING);
    EXPECT_EQ(agent_int("51", "virus_upgrade_state"), UPGRADE_STATE_WAITING);
    EXPECT_EQ(db_set_upgrade_state_pending(), 0u);

    // Back to the value in flight before it lands: the database ends with that value, so nothing
    // is left to write.
    cl_clock_shift_loop(2000);
    db_set_upgrade_state_4_ioc_upgrade_state(51, UPGRADE_STATE_WAITING);
    db_set_upgrade_state_4_ioc_upgrade_state(51, UPGRADE_STATE_ING);
    db_set_upgrade_state_4_ioc_upgrade_state(51, UPGRADE_STATE_WAITING);
    db_state_wait_for_test();
    EXPECT_EQ(db_set_upgrade_state_stats().pending, 0u);
    EXPECT_EQ(agent_int("51", "ioc_upgrade_state"), UPGRADE_STATE_WAITING);
}

namespace {

// The writer's bulks leave only half a second after they were handed to the worker: a slow
// database, with the bulk out the whole time.
void slow_started(const mongoc_apm_command_started_t* ev)
{
    if (strcmp(mongoc_apm_command_started_get_command_name(ev), "update") == 0) usleep(500 * 1000);
    on_started(ev);
}

}  // namespace

// FerretDB applies an update by reading the document and writing it back whole: a field the
// loop's client writes into a document while a bulk of the writer's client is rewriting it can be
// undone by the bulk, or undo the bulk's states. The loop's write waits for the bulk that holds
// the agent; other agents' documents are written at once.
TEST_F(StateWriterTest, TheLoopsOwnWriteOfAnAgentWaitsForTheBulkThatHoldsIt)
{
    add_agents(60, 2);
    cl_event_loop_poll();
    db_state_watch_for_test(slow_started, nullptr);
    db_set_upgrade_state_4_virus_upgrade_state(60, UPGRADE_STATE_ING);  // handed to the worker
    ASSERT_EQ(db_set_upgrade_state_stats().in_flight, 1u);

    ASSERT_EQ(db_set_upgrade_error_msg(61, "error_msg", "not in the bulk"), 0);
    EXPECT_EQ(db_set_upgrade_state_stats().written, 0u);  // did not wait

    ASSERT_EQ(db_set_upgrade_error_msg(60, "error_msg", "after the bulk"), 0);
    EXPECT_EQ(db_set_upgrade_state_stats().written, 1u);  // the bulk was acknowledged first
    EXPECT_EQ(db_set_upgrade_state_stats().pending, 0u);

    agent_info_t versions;
    memset(&versions, 0, sizeof(versions));
    strcpy(versions.virus_version, "20261201");
    cl_clock_shift_loop(2000);
    db_set_upgrade_state_4_virus_upgrade_state(60, UPGRADE_STATE_ED);  // the next bulk, at once
    ASSERT_EQ(db_set_agent_info(60, &versions), 0);
    EXPECT_EQ(db_set_upgrade_state_stats().written, 2u);

    db_state_wait_for_test();
    EXPECT_EQ(agent_int("60", "virus_upgrade_state"), UPGRADE_STATE_ED);
    EXPECT_EQ(agent_text("60", "error_msg"), "after the bulk");
    EXPECT_EQ(agent_text("60", "virus_db_version"), "20261201");
    EXPECT_EQ(agent_text("61", "error_msg"), "not in the bulk");
}

// The test's own database goes away and comes back: nothing recorded meanwhile is lost, the
// newest value of each component is what lands, the retries come from a back-off timer (1 s
// doubling to 30 s) and never from the changes themselves, one warning marks the outage and one
// information line its end. At a stop with the database down the flush tries once and says what
// it could not write.
TEST(StateWriterOutageTest, StatesKeptAndRetriedWithBackOffUntilTheDatabaseIsBack)
{
    timer_init();
    cl_clock_reset_shifts();
    FerretInstance fdb;
    ASSERT_TRUE(fdb.start());
    std::string db = test_db_name();
    ASSERT_EQ(store_test_open(fdb.uri() + "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300", db), 0);
    mongoc_client_t* own = mongoc_client_new(fdb.uri().c_str());
    ASSERT_NE(own, nullptr);
    {
        bson_t** docs = new bson_t*[603];
        for (uint32_t i = 0; i < 603; i++) {
            std::string id = std::to_string(i < 3 ? i + 1 : 1000 + i);
            docs[i] = BCON_NEW("agent_id", BCON_UTF8(id.c_str()));
        }
        mongoc_collection_t* c = mongoc_client_get_collection(own, db.c_str(), "agent_info");
        ASSERT_TRUE(mongoc_collection_insert_many(c, const_cast<const bson_t**>(docs), 603, nullptr, nullptr, nullptr));
        mongoc_collection_destroy(c);
        for (uint32_t i = 0; i < 603; i++) bson_destroy(docs[i]);
        delete[] docs;
    }
    auto stored = [&](const char* id, const char* key) {
        mongoc_collection_t* c = mongoc_client_get_collection(own, db.c_str(), "agent_info");
        bson_t* filter = BCON_NEW("agent_id", BCON_UTF8(id));
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter, nullptr, nullptr);
        const bson_t* doc;
        int v = -1;
        bson_iter_t it;
        if (mongoc_cursor_next(cur, &doc) && bson_iter_init_find(&it, doc, key)) v = bson_iter_int32(&it);
        mongoc_cursor_destroy(cur);
        bson_destroy(filter);
        mongoc_collection_destroy(c);
        return v;
    };

    cl_event_loop_poll();
    db_set_upgrade_state_4_agent_upgrade_state(1, UPGRADE_STATE_WAITING);  // written at once
    db_state_wait_for_test();
    ASSERT_EQ(stored("1", "agent_upgrade_state"), UPGRADE_STATE_WAITING);

    fdb.stop();
    LogCapture cap;
    db_set_upgrade_state_4_agent_upgrade_state(2, UPGRADE_STATE_WAITING);
    db_set_upgrade_state_4_agent_upgrade_state(3, UPGRADE_STATE_WAITING);
    cl_clock_shift_loop(2000);
    cl_event_loop_once();  // the delay timer submits; the bulk fails
    db_state_wait_for_test();
    EXPECT_EQ(db_set_upgrade_state_stats().failed_submits, 1u);
    EXPECT_TRUE(db_set_upgrade_state_stats().outage);
    EXPECT_EQ(db_set_upgrade_state_stats().written, 1u);  // a refused bulk is not a written one
    EXPECT_EQ(db_set_upgrade_state_pending(), 2u);
    EXPECT_EQ(count_at(cap, ET_WARN, "db_set_upgrade_state_exec_submit failed, states kept|pending=2|retry_ms=1000"), 1);

    // Newer values win while the database is away; 600 changes start no submit of their own.
    db_set_upgrade_state_4_agent_upgrade_state(2, UPGRADE_STATE_ING);
    for (uint32_t i = 3; i < 603; i++) db_set_upgrade_state_4_virus_upgrade_state(1000 + i, UPGRADE_STATE_WAITING);
    EXPECT_EQ(db_set_upgrade_state_stats().in_flight, 0u);
    EXPECT_EQ(db_set_upgrade_state_stats().failed_submits, 1u);

    // The back-off: each retry comes its delay after the previous failure (give or take the real
    // milliseconds the failures take).
    uint64_t failed = 1;
    for (int64_t delay : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
        cl_clock_shift_loop(delay - 200);
        cl_event_loop_poll();
        db_state_wait_for_test();
        EXPECT_EQ(db_set_upgrade_state_stats().failed_submits, failed) << "retried before " << delay << " ms";
        cl_clock_shift_loop(200);
        cl_event_loop_once();
        db_state_wait_for_test();
        EXPECT_EQ(db_set_upgrade_state_stats().failed_submits, ++failed) << "no retry after " << delay << " ms";
    }
    EXPECT_EQ(db_set_upgrade_state_pending(), 602u);
    EXPECT_EQ(cap.count("db_set_upgrade_state_exec_submit failed, states kept"), 1);
    EXPECT_EQ(count_at(cap, ET_WARN, "exec bulk operation failed|err="), 1);

    // Back: the next retry writes everything (two batches), newest values, and says so once.
    ASSERT_TRUE(fdb.start());
    for (int i = 0; i < 40 && db_set_upgrade_state_stats().outage; i++) {
        cl_clock_shift_loop(30000);
        cl_event_loop_once();
        db_state_wait_for_test();
        if (db_set_upgrade_state_stats().outage) usleep(500 * 1000);  // the driver's cool-down after a failed connect
    }
    EXPECT_FALSE(db_set_upgrade_state_stats().outage);
    EXPECT_EQ(db_set_upgrade_state_stats().pending, 0u);
    EXPECT_EQ(db_set_upgrade_state_stats().written, 3u);
    EXPECT_EQ(count_at(cap, ET_INFO, "db_set_upgrade_state_exec_submit ok again|failed_submits="), 1);
    EXPECT_EQ(stored("2", "agent_upgrade_state"), UPGRADE_STATE_ING);
    EXPECT_EQ(stored("3", "agent_upgrade_state"), UPGRADE_STATE_WAITING);
    EXPECT_EQ(stored("1602", "virus_upgrade_state"), UPGRADE_STATE_WAITING);

    // Down at stop: one more try, and the count of what is lost.
    fdb.stop();
    db_set_upgrade_state_4_agent_upgrade_state(3, UPGRADE_STATE_FAILED);
    db_set_upgrade_state_4_agent_upgrade_state(1, UPGRADE_STATE_FAILED);
    cap.clear();
    store_test_close();
    EXPECT_EQ(count_at(cap, ET_ERROR, "upgrade states of 2 agents not written at stop"), 1);

    mongoc_client_destroy(own);
    timer_uninit();
    cl_clock_reset_shifts();
}
