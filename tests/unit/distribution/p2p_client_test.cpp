// The P2P API client and its transport against a real HTTP server on loopback: every reply the
// callers act on, the request bodies, and the ways a request fails below the API.
#include <algorithm>
#include <set>

#include "dist_fixture.h"

using namespace dist_test;

namespace {

// DistTest is used unchanged: srv_ is the loopback server it brings, and the P2P calls below
// already reach that server without any address being passed to them.
class P2PClientTest : public DistTest {};

// Paths given to srv_ are relative to /api/v1/ostfget/, as the full URLs built in the transport
// tests show.
const char* const REG = "p2ptask/register";

// ---- replies ----

struct RegisterRow {
    const char* why;
    std::string reply;
    // What the call returns: the server's code when the reply is usable, 0 when no integer code
    // can be read, and -1 when a code that announces a registration comes without a string task
    // id.
    int expect;
    const char* task_id;  // task id of the record afterwards ("old" when unchanged)
};

TEST_F(P2PClientTest, RegisterReplies)
{
    const RegisterRow rows[] = {
        {"accepted", R"({"code":1,"data":{"task_id":"t-1"}})", 1, "t-1"},
        {"accepted, being prepared", R"({"code":512,"data":{"task_id":"t-2"}})", 512, "t-2"},
        {"already known", R"({"code":513,"data":{"task_id":"t-3"}})", 513, "t-3"},
        {"busy, with a task id: the id is still stored", R"({"code":514,"data":{"task_id":"t-4"}})", 514, "t-4"},
        {"busy without data: no registration", R"({"code":514})", -1, "old"},
        {"task id not a string", R"({"code":1,"data":{"task_id":7}})", -1, "old"},
        {"code 0", R"({"code":0,"data":{"task_id":"t-5"}})", 0, "old"},
        {"no code", R"({"data":{"task_id":"t-6"}})", 0, "old"},
        {"code not an integer", R"({"code":"1","data":{"task_id":"t-7"}})", 0, "old"},
        {"not JSON", "<html>", 0, "old"},
    };
    for (const auto& row : rows) {
        srv_.reply(REG, {200, row.reply});
        // Each row starts from a record holding "old", so a stored id can be told from an
        // untouched one. For code 0 with "t-5" the call returns 0 and "old" stays although an id
        // was offered; for code 514 with "t-4" the id replaces it although the server is busy.
        package_info_t p = pkg(1, "3.6.4", "packages/a.tgz", "m", "old");
        EXPECT_EQ(p2p_register_packages(p), row.expect) << row.why;
        EXPECT_EQ(p.task_id, row.task_id) << row.why;
    }
}

TEST_F(P2PClientTest, QueryStatisticsAndBlackIpReplies)
{
    // The three operations read their replies differently. Query and black ip hand the server's
    // code through, so 516 and 3 come back as they are. Statistics returns client_count itself and
    // uses -1 for failure, so that a missing count is not taken for zero clients.
    struct Row {
        const char* why;
        const char* path;
        std::string reply;
        int expect;
    };
    const Row rows[] = {
        {"query: prepared", "p2ptask/query", R"({"code":1})", 1},
        {"query: unknown task", "p2ptask/query", R"({"code":516,"msg":"no task"})", 516},
        {"query: no code", "p2ptask/query", R"({"msg":"x"})", 0},
        {"query: an array is no reply", "p2ptask/query", R"([1])", 0},
        {"statistics: the code is not consulted", "p2ptask/statisticsconnection",
         R"({"code":5,"data":{"client_count":3}})", 3},
        {"statistics: no data", "p2ptask/statisticsconnection", R"({"code":1})", -1},
        {"statistics: count not an integer", "p2ptask/statisticsconnection", R"({"data":{"client_count":"3"}})", -1},
        {"black ips: set", "blackips/set", R"({"code":1})", 1},
        {"black ips: refused", "blackips/set", R"({"code":3})", 3},
    };
    for (const auto& row : rows) {
        srv_.reply(row.path, {200, row.reply});
        int got = 0;
        // The path picks the function to call. strcmp is needed because path is a const char*, and
        // == would compare addresses instead of text.
        if (strcmp(row.path, "p2ptask/query") == 0) got = p2p_query_register_status("t-1");
        else if (strcmp(row.path, "blackips/set") == 0) got = p2p_send_black_ip("{}");
        else got = p2p_connect_statistics();
        EXPECT_EQ(got, row.expect) << row.why;
    }
}

// Only a list read whole is the server's task list; anything else must leave the caller's set
// alone and say so, or the consistency check would take every registration as lost.
TEST_F(P2PClientTest, QueryAllTasksCountsOnlyACompleteList)
{
    struct Row {
        const char* why;
        std::string reply;
        int expect;
        // Expected content of the set. In the row with a, then an element without taskId, then c,
        // it stays empty although a was readable: ids must not be handed over until the whole list
        // has been read.
        std::set<std::string> ids;
    };
    const Row rows[] = {
        {"two tasks", R"({"code":1,"data":{"infos":[{"taskId":"a"},{"taskId":"b","x":1}]}})", 1, {"a", "b"}},
        {"an explicit empty list: the server holds nothing", R"({"code":1,"data":{"infos":[]}})", 1, {}},
        {"no data", R"({"code":1})", -1, {}},
        {"no infos", R"({"code":1,"data":{}})", -1, {}},
        {"infos not an array", R"({"code":1,"data":{"infos":{}}})", -1, {}},
        {"an element without taskId",
         R"({"code":1,"data":{"infos":[{"taskId":"a"},{"id":"b"},{"taskId":"c"}]}})",
         -1,
         {}},
        {"code 2", R"({"code":2,"data":{"infos":[{"taskId":"a"}]}})", -1, {}},
        {"no code", R"({"data":{"infos":[]}})", -1, {}},
    };
    for (const auto& row : rows) {
        srv_.reply("p2ptask/queryalltasks", {200, row.reply});
        // A fresh set per row keeps ids from an earlier reply out of the comparison. In the
        // failing rows the empty set is the proof that nothing was added.
        std::set<std::string> ids;
        EXPECT_EQ(p2p_query_all_tasks(ids), row.expect) << row.why;
        EXPECT_EQ(ids, row.ids) << row.why;
    }
}

TEST_F(P2PClientTest, DeleteTasksConfirmsDeletedAndAlreadyGoneTasks)
{
    // Five elements, five cases: a is deleted; b failed, but its message says the server holds no
    // such row, which is as good as deleted; c is busy and must not be confirmed; d has a string
    // where a boolean belongs; e comes last to show that c and d do not end the pass.
    srv_.reply("p2ptask/deletetasks", {200, R"({"code":1,"data":{"infos":[
                   {"bsuccess":true,"msg":"","taskid":"a"},
                   {"bsuccess":false,"msg":"sql: no rows in result set","taskid":"b"},
                   {"bsuccess":false,"msg":"task busy","taskid":"c"},
                   {"bsuccess":"true","msg":"","taskid":"d"},
                   {"bsuccess":true,"msg":"ok","taskid":"e"}]}})"});
    LogCapture cap;
    std::vector<std::string> ids;
    // Success is 0 here, not the server's code 1. The code is seen in the log instead, and
    // ReplySlowerThanTheLimit gets 0 from a deletion reply that has no code at all.
    EXPECT_EQ(p2p_delete_register_packages("{}", ids), 0);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "e"}));
    EXPECT_EQ(cap.count("data format error"), 1);
    EXPECT_TRUE(cap.contains("delete respone code = 1"));

    struct Row {
        const char* why;
        std::string reply;
    };
    // Each of these fails the whole call with -1, unlike the string bsuccess above, which costs
    // just its own element. The caller then has no confirmed ids and must ask again for all of
    // them.
    const Row broken[] = {
        {"an element without msg, even a successful one", R"({"data":{"infos":[{"bsuccess":true,"taskid":"a"}]}})"},
        {"a confirmed element without taskid", R"({"data":{"infos":[{"bsuccess":true,"msg":""}]}})"},
        {"no data", R"({"code":1})"},
        {"infos not an array", R"({"data":{"infos":"a"}})"},
    };
    for (const auto& row : broken) {
        srv_.reply("p2ptask/deletetasks", {200, row.reply});
        std::vector<std::string> none;
        EXPECT_EQ(p2p_delete_register_packages("{}", none), -1) << row.why;
        EXPECT_TRUE(none.empty()) << row.why;
    }
}

// ---- request bodies ----

TEST_F(P2PClientTest, RequestBodiesFollowTheTemplates)
{
    // A path without a script answers 404, so all four are scripted before the calls. What the
    // calls return is not checked; the test looks at the bodies srv_ recorded.
    srv_.reply(REG, {200, R"({"code":1,"data":{"task_id":"t"}})"});
    srv_.reply("p2ptask/query", {200, R"({"code":1})"});
    srv_.reply("p2ptask/statisticsconnection", {200, R"({"data":{"client_count":0}})"});
    srv_.reply("p2ptask/queryalltasks", {200, R"({"code":1,"data":{"infos":[]}})"});
    package_info_t p = pkg(1, "3.6.4", "packages/agent/a.tgz", "0123abcd");
    // Differs from the version "3.6.4" so that the body shows which of the two was sent.
    p.total_version = "3.6.4-set";
    p2p_register_packages(p);
    p2p_query_register_status("t-9");
    p2p_connect_statistics();
    std::set<std::string> ids;
    p2p_query_all_tasks(ids);

    ASSERT_EQ(srv_.count(REG), 1u);
    // total_version travels as "version", not the record's version.
    EXPECT_EQ(srv_.bodies(REG)[0],
              "{\"client_ip\":\"127.0.0.1\", \"file_url\":\"http://127.0.0.1:853/packages/agent/a.tgz\", "
              "\"hash_value\":\"0123abcd\", \"hash_type\":1, \"version\":\"3.6.4-set\"}");
    // Comparing whole strings pins the member order and the space after the comma, not just the
    // values.
    EXPECT_EQ(srv_.bodies("p2ptask/query")[0], "{\"client_ip\":\"127.0.0.1\", \"task_id\":\"t-9\"}");
    EXPECT_EQ(srv_.bodies("p2ptask/statisticsconnection")[0], "{\"client_ip\":\"127.0.0.1\"}");
    EXPECT_EQ(srv_.bodies("p2ptask/queryalltasks")[0], "{\"client_ip\":\"127.0.0.1\"}");
    // The cookie is never sent by the P2P client.
    EXPECT_EQ(srv_.cookies(REG)[0], "");
}

// Paths, digests, versions and task ids come from files and from the server: whatever they hold,
// the body stays JSON and carries them unchanged.
TEST_F(P2PClientTest, ValuesWithQuotesBackslashesAndControlCharactersStayJson)
{
    srv_.reply(REG, {200, R"({"code":1,"data":{"task_id":"t"}})"});
    srv_.reply("p2ptask/query", {200, R"({"code":1})"});
    const std::string path = "pkgs/we\"ird\\dir/a\tb\n.tgz";
    // Pasted into the body as it is, this digest would close its string and the object around it
    // and bring a second hash_type, 9, into the text. Escaped, it is just an odd hash_value.
    const std::string md5 = "\"},\"hash_type\":9,\"x\":{\"";
    // The bytes 0x01 and 0x1f may not stand raw inside a JSON string, while the two UTF-8 bytes at
    // the end must arrive as the same character, so one value covers both needs.
    const std::string version = std::string("1.0\x01\x1f") + "\xc3\xa9";
    package_info_t p = pkg(1, version, path, md5);
    p2p_register_packages(p);
    p2p_query_register_status("t\"1\\");

    // at(0) throws when no request was recorded, where operator[] would read past the end. The
    // parsed object has to be released by the test, and ASSERT_NE stops before a null could be
    // used.
    json_t* reg = parse_body(srv_.bodies(REG).at(0));
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(reg, "file_url")), ("http://127.0.0.1:853/" + path).c_str());
    EXPECT_STREQ(json_string_value(json_object_get(reg, "hash_value")), md5.c_str());
    // Still 1, not the 9 inside the digest text. Together with the count of five members
    // (client_ip, file_url, hash_value, hash_type, version) this shows that no value broke out of
    // its string.
    EXPECT_EQ(json_integer_value(json_object_get(reg, "hash_type")), 1);
    EXPECT_STREQ(json_string_value(json_object_get(reg, "version")), version.c_str());
    EXPECT_EQ(json_object_size(reg), 5u);
    // The strings returned by json_string_value belong to reg, so it is released after the last of
    // them has been compared.
    json_decref(reg);
    json_t* q = parse_body(srv_.bodies("p2ptask/query").at(0));
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(q, "task_id")), "t\"1\\");
    json_decref(q);
}

// Long values travel whole both ways: a register body cut to a buffer is no JSON, and a task id
// kept shorter than the server gave it names no task.
TEST_F(P2PClientTest, LongValuesAreSentAndKeptWhole)
{
    const std::string task_id(100, 'f');
    srv_.reply(REG, {200, "{\"code\":1,\"data\":{\"task_id\":\"" + task_id + "\"}}"});
    srv_.reply("p2ptask/query", {200, R"({"code":1})"});
    // The path comes to 9 + 3000 + 4 = 3013 characters. The version follows it in the body, so the
    // later check on version shows that the tail arrived too.
    const std::string path = "packages/" + std::string(3000, 'p') + ".tgz";
    package_info_t p = pkg(1, "3.6.4", path, std::string(100, 'm'));
    EXPECT_EQ(p2p_register_packages(p), 1);
    EXPECT_EQ(p.task_id, task_id);
    json_t* reg = parse_body(srv_.bodies(REG).at(0));
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(reg, "file_url")), ("http://127.0.0.1:853/" + path).c_str());
    EXPECT_STREQ(json_string_value(json_object_get(reg, "version")), "3.6.4");
    json_decref(reg);
    // Sends the id held by the record, not the local constant, so the body check below covers the
    // whole round: 100 characters read from the reply, kept, and written into the next request.
    EXPECT_EQ(p2p_query_register_status(p.task_id), 1);
    EXPECT_EQ(srv_.bodies("p2ptask/query").at(0), "{\"client_ip\":\"127.0.0.1\", \"task_id\":\"" + task_id + "\"}");
}

TEST_F(P2PClientTest, EmptyVersionLogsTheRegisterBody)
{
    srv_.reply(REG, {200, R"({"code":1,"data":{"task_id":"t"}})"});
    LogCapture cap;
    package_info_t p = pkg(1, "", "a.tgz");
    // An empty version is not refused: the record is registered and code 1 comes back. The logged
    // body tells a reader which package it was, through its file_url.
    EXPECT_EQ(p2p_register_packages(p), 1);
    EXPECT_TRUE(cap.contains("regeter req:{\"client_ip\":\"127.0.0.1\", \"file_url\":\"http://127.0.0.1:853/a.tgz\""));
}

// ---- the transport and its failures ----

TEST_F(P2PClientTest, TransportArgumentsCookieAndSecondInit)
{
    char* reply = nullptr;
    long sub = -1;
    EXPECT_EQ(OstHttpPosts(nullptr, nullptr, "{}", nullptr, nullptr, &reply, &sub), 1);
    EXPECT_EQ(OstHttpPosts("", nullptr, "{}", nullptr, nullptr, &reply, &sub), 1);
    // The URL is usable here, so the 1 comes from the missing reply pointer; a refused connection
    // would have given 9.
    EXPECT_EQ(OstHttpPosts("http://127.0.0.1:1/", nullptr, "{}", nullptr, nullptr, nullptr, &sub), 1);
    EXPECT_EQ(OstHttpInit(), 0);

    srv_.reply("c", {200, "ok"});
    const std::string url = "http://127.0.0.1:" + std::to_string(srv_.port()) + "/api/v1/ostfget/c";
    // A cookie value of seven characters is accepted but not sent, while the one of eight further
    // down goes out as company_code. The list compared at the end has one entry per request, ""
    // for the first.
    ASSERT_EQ(OstHttpPosts(url.c_str(), "1234567", "{}", nullptr, nullptr, &reply, &sub), 0);
    EXPECT_STREQ(reply, "ok");
    EXPECT_EQ(sub, 0);
    // A delivered reply belongs to the caller and goes back through OstHttpFree, which also takes
    // null. Clearing the pointer afterwards keeps the freed address out of the second call, which
    // in turn shows that the last argument may be null.
    OstHttpFree(reply);
    reply = nullptr;
    ASSERT_EQ(OstHttpPosts(url.c_str(), "12345678", "{}", nullptr, nullptr, &reply, nullptr), 0);
    OstHttpFree(reply);
    OstHttpFree(nullptr);
    EXPECT_EQ(srv_.cookies("c"), (std::vector<std::string>{"", "company_code=12345678"}));
}

TEST_F(P2PClientTest, RefusedConnection)
{
    g_p2p_server_port = static_cast<uint32_t>(test_free_loopback_port());  // nobody listens
    LogCapture cap;
    package_info_t p = pkg(1, "3.6.4", "a.tgz", "m", "old");
    // Transport failures share the return value with server codes: 9 means that the transfer
    // failed, and curl's own code, 7 for a connection that could not be made, is found in the log.
    // The id "old" must survive because no reply came.
    EXPECT_EQ(p2p_register_packages(p), 9);
    EXPECT_EQ(p.task_id, "old");
    EXPECT_TRUE(cap.contains("OstHttpPosts failed with error code = 9, curl error code = 7."));
    EXPECT_TRUE(cap.contains("OstHttpPosts register packages failed to get response data"));
    // Passing 9 through would read as nine connected clients, so statistics turns the transport
    // failure into -1.
    EXPECT_EQ(p2p_connect_statistics(), -1);
    std::set<std::string> ids;
    EXPECT_EQ(p2p_query_all_tasks(ids), 9);
    std::vector<std::string> del;
    EXPECT_EQ(p2p_delete_register_packages("{}", del), 9);
}

TEST_F(P2PClientTest, HttpStatusOutside2xxIsTransportCode10WithTheStatus)
{
    // 404: the path is not scripted.
    const std::string url = "http://127.0.0.1:" + std::to_string(srv_.port()) + "/api/v1/ostfget/nothing";
    char* reply = nullptr;
    long sub = 0;
    // 10 stands for a finished exchange with a status outside 2xx. The last argument then carries
    // the HTTP status instead of a curl code, and no reply is handed out, so there is nothing to
    // free.
    EXPECT_EQ(OstHttpPosts(url.c_str(), nullptr, "{}", nullptr, nullptr, &reply, &sub), 10);
    EXPECT_EQ(sub, 404);
    EXPECT_EQ(reply, nullptr);

    // The body alone would read as code 1, prepared. The status 500 overrides it and the caller
    // sees 10.
    srv_.reply("p2ptask/query", {500, R"({"code":1})"});
    LogCapture cap;
    EXPECT_EQ(p2p_query_register_status("t"), 10);
    EXPECT_TRUE(cap.contains("OstHttpPosts failed with error code = 10, curl error code = 500."));
}

TEST_F(P2PClientTest, EmptyBodyIsUnparseableForEveryOperation)
{
    for (const char* path : {REG, "p2ptask/query", "p2ptask/statisticsconnection", "p2ptask/queryalltasks",
                             "p2ptask/deletetasks", "blackips/set"})
        srv_.reply(path, {200, ""});
    LogCapture cap;
    package_info_t p = pkg(1, "3.6.4", "a.tgz");
    // The results follow what each return value means. Register, query and black ip give 0 for an
    // unreadable code; statistics and deletion need -1, because there 0 would mean no clients or
    // success.
    EXPECT_EQ(p2p_register_packages(p), 0);
    EXPECT_EQ(p2p_query_register_status("t"), 0);
    EXPECT_EQ(p2p_connect_statistics(), -1);
    std::set<std::string> ids;
    EXPECT_EQ(p2p_query_all_tasks(ids), -1);
    std::vector<std::string> del;
    EXPECT_EQ(p2p_delete_register_packages("{}", del), -1);
    EXPECT_EQ(p2p_send_black_ip("{}"), 0);
    // Six operations, so at least six parse errors. The transport's message must be absent,
    // because a 200 with an empty body is a transfer that succeeded.
    EXPECT_GE(cap.count("Failed to parse json:()"), 6);
    EXPECT_FALSE(cap.contains("failed to get response data"));
}

// A reply later than the limit is a failed transfer (curl's time-out, 28); a deletion has five
// times as long. Limits are scaled down: 60 s becomes 600 ms, 300 s becomes 3 s.
TEST_F(P2PClientTest, ReplySlowerThanTheLimit)
{
    // Ten milliseconds now stand for one second of limit. The scripted delay of 1500 ms lies
    // between 60 x 10 = 600 and 300 x 10 = 3000, so the same delay fails the query and lets the
    // deletion through.
    osthttp_set_ms_per_second_for_test(10);
    srv_.reply("p2ptask/query", {200, R"({"code":1})", 1500});
    srv_.reply("p2ptask/deletetasks", {200, R"({"data":{"infos":[{"bsuccess":true,"msg":"","taskid":"a"}]}})", 1500});
    LogCapture cap;
    EXPECT_EQ(p2p_query_register_status("t"), 9);
    EXPECT_TRUE(cap.contains("OstHttpPosts failed with error code = 9, curl error code = 28."));
    std::vector<std::string> del;
    EXPECT_EQ(p2p_delete_register_packages("{}", del), 0);
    EXPECT_EQ(del, (std::vector<std::string>{"a"}));
}

}  // namespace
