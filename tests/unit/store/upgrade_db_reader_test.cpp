// Off-loop agent reader against a real database: the records of get_all_agent, handed over in
// slices with the loop turning in between, cancellable, and a failed read handing over nothing.
#include <unistd.h>

#include <string>
#include <vector>

#include "autolog.h"
#include "log_capture.h"
#include "store_fixture.h"

namespace {

struct PassLog {
    std::vector<size_t> slices;
    std::vector<std::string> ids;
    int ends = 0;
    int result = 99;
    size_t total = 0;
    bool cancel_in_first_slice = false;
    size_t slow_until = 0;  // records before this many were handed over take 200 us each to judge
    db_agent_pass* pass = nullptr;
    int loop_ticks = 0;  // a zero-delay timer armed in each slice: counts the turns between slices
    std::vector<int> ticks_at_slice;
};

void tick(cl_timer* t)
{
    static_cast<PassLog*>(cl_timer_data(t))->loop_ticks++;
}

void on_slice(const agent_info_t* recs, size_t n, void* data)
{
    PassLog* log = static_cast<PassLog*>(data);
    log->ticks_at_slice.push_back(log->loop_ticks);
    log->slices.push_back(n);
    for (size_t i = 0; i < n; i++) {
        if (log->ids.size() < log->slow_until) usleep(200);
        log->ids.push_back(recs[i].agentid);
    }
    cl_timer_start(0, tick, log);
    if (log->cancel_in_first_slice) db_agent_pass_cancel(log->pass);
}

void on_end(int result, size_t total, void* data)
{
    PassLog* log = static_cast<PassLog*>(data);
    log->ends++;
    log->result = result;
    log->total = total;
}

void run_until_end(PassLog& log)
{
    for (int i = 0; i < 100000 && log.ends == 0; i++) cl_event_loop_once();
}

}  // namespace

class AgentReaderTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        bson_t* docs[1236];
        size_t n = 0;
        for (uint32_t i = 0; i < 1234; i++) {
            std::string id = std::to_string(30000 + i);
            docs[n++] = (BCON_NEW("agent_id", BCON_UTF8(id.c_str()), "deleted", BCON_INT32(0), "agent_version",
                                    BCON_UTF8("3.0.1"), "virus_upgrade_state", BCON_INT32(3)));
        }
        docs[n++] = BCON_NEW("agent_id", "29998", "deleted", BCON_INT32(1));  // deleted
        docs[n++] = BCON_NEW("agent_id", "29999");                            // no "deleted"
        insert_many(docs, n);
        for (size_t i = 0; i < n; i++) bson_destroy(docs[i]);
    }
};

// The same records as get_all_agent, in its order, 500 at a time, the loop turning between slices.
TEST_F(AgentReaderTest, HandsOverTheRecordsOfGetAllAgentInSlices)
{
    multi_agent_t* all = nullptr;
    ASSERT_EQ(get_all_agent(&all), 0);
    std::vector<std::string> expect;
    for (int i = 0; i < all->count; i++) expect.push_back(all->info[i].agentid);
    free(all);

    PassLog log;
    LogCapture cap;
    log.pass = db_agent_pass_start(500, on_slice, on_end, &log);
    ASSERT_NE(log.pass, nullptr);
    run_until_end(log);
    EXPECT_EQ(log.ends, 1);
    EXPECT_EQ(log.result, 0);
    EXPECT_EQ(log.total, 1234u);
    EXPECT_EQ(log.slices, (std::vector<size_t>{500, 500, 234}));
    EXPECT_EQ(log.ids, expect);
    EXPECT_EQ(log.ticks_at_slice, (std::vector<int>{0, 1, 2}));  // each slice's timer ran before the next
    EXPECT_EQ(cap.count("get agent_info collection agent count:1234"), 1);
    EXPECT_EQ(cap.count("agent_id:"), 1234);
}

// Records that are slow to judge make the slices smaller, so a slice stays within its share of a
// turn (10 ms: at 200 us a record, at most 50 of them), though never below 32 records; once they
// are quick again, the slices are back to the pass's count.
TEST_F(AgentReaderTest, SlowRecordsMakeTheSlicesSmallerUntilTheyAreQuickAgain)
{
    PassLog log;
    log.slow_until = 300;
    log.pass = db_agent_pass_start(100, on_slice, on_end, &log);
    ASSERT_NE(log.pass, nullptr);
    run_until_end(log);
    EXPECT_EQ(log.result, 0);
    EXPECT_EQ(log.ids.size(), 1234u);
    ASSERT_GT(log.slices.size(), 3u);
    EXPECT_EQ(log.slices[0], 100u);
    size_t handed = log.slices[0];
    for (size_t i = 1; i < log.slices.size(); i++) {
        if (handed < 300) {
            EXPECT_LE(log.slices[i], 50u) << "slice " << i << " after " << handed << " records";
            EXPECT_GE(log.slices[i], 32u) << "slice " << i << " after " << handed << " records";
        }
        // The slice after the first quick one, up to the remainder at the end.
        if (handed >= 400 && i + 1 < log.slices.size()) {
            EXPECT_EQ(log.slices[i], 100u) << "slice " << i;
        }
        handed += log.slices[i];
    }
}

// Cancelled from a slice, or while the worker still reads: nothing more is handed over, and the end
// comes once, on a later turn, with 1.
TEST_F(AgentReaderTest, CancelEndsThePassAtTheNextSlice)
{
    PassLog in_slice;
    in_slice.cancel_in_first_slice = true;
    in_slice.pass = db_agent_pass_start(500, on_slice, on_end, &in_slice);
    ASSERT_NE(in_slice.pass, nullptr);
    run_until_end(in_slice);
    EXPECT_EQ(in_slice.slices, (std::vector<size_t>{500}));
    EXPECT_EQ(in_slice.ends, 1);
    EXPECT_EQ(in_slice.result, 1);
    EXPECT_EQ(in_slice.total, 500u);

    PassLog reading;
    reading.pass = db_agent_pass_start(500, on_slice, on_end, &reading);
    ASSERT_NE(reading.pass, nullptr);
    db_agent_pass_cancel(reading.pass);
    EXPECT_EQ(reading.ends, 0);  // never from inside the cancel
    run_until_end(reading);
    EXPECT_TRUE(reading.slices.empty());
    EXPECT_EQ(reading.ends, 1);
    EXPECT_EQ(reading.result, 1);
    for (int i = 0; i < 5; i++) cl_event_loop_poll();
    EXPECT_EQ(reading.ends, 1);
}

// A database that refuses: the end says -1 with get_all_agent's message and nothing is handed over;
// without a client no pass starts.
TEST(AgentReaderDownTest, FailedReadHandsOverNothing)
{
    timer_init();
    std::string uri = "mongodb://127.0.0.1:" + std::to_string(test_free_loopback_port()) +
                      "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300";
    EXPECT_EQ(store_test_open(uri, test_db_name()), -1);  // the first count fails, the client stays
    PassLog log;
    {
        LogCapture cap;
        log.pass = db_agent_pass_start(100, on_slice, on_end, &log);
        ASSERT_NE(log.pass, nullptr);
        run_until_end(log);
        EXPECT_EQ(cap.count("fail to query agent count: "), 1);
    }
    EXPECT_EQ(log.result, -1);
    EXPECT_TRUE(log.slices.empty());
    store_test_close();
    EXPECT_EQ(db_agent_pass_start(100, on_slice, on_end, &log), nullptr);
    timer_uninit();
}
