// Vulnerability marks for domestic hosts: variants matched against the host inventory, the
// records of matching agents marked, everything else left alone; and the demo's fixtures.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "autolog.h"
#include "log_capture.h"
#include "store_fixture.h"

namespace {

const std::filesystem::path k_demo_dir =
    (std::filesystem::path(__FILE__).parent_path() / "../../../dist/demo").lexically_normal();

struct Mark {
    int state;
    bool is_restart;
    bool is_support;
    bool operator==(const Mark& o) const
    {
        return state == o.state && is_restart == o.is_restart && is_support == o.is_support;
    }
};

std::ostream& operator<<(std::ostream& os, const Mark& m)
{
    return os << "{state " << m.state << ", restart " << m.is_restart << ", support " << m.is_support << "}";
}

class VulnerTest : public StoreTest {
protected:
    // The "$in" lists of the updates sent to vulner_info_log, in order.
    std::vector<std::vector<std::string>> in_lists;

    void SetUp() override
    {
        StoreTest::SetUp();
        mongoc_apm_callbacks_t* cbs = mongoc_apm_callbacks_new();
        mongoc_apm_set_command_started_cb(cbs, on_started);
        mongoc_client_set_apm_callbacks(db_client(), cbs, this);
        mongoc_apm_callbacks_destroy(cbs);
    }
    void TearDown() override
    {
        mongoc_client_set_apm_callbacks(db_client(), nullptr, nullptr);
        StoreTest::TearDown();
    }

    static void on_started(const mongoc_apm_command_started_t* ev)
    {
        auto* self = static_cast<VulnerTest*>(mongoc_apm_command_started_get_context(ev));
        if (strcmp(mongoc_apm_command_started_get_command_name(ev), "update") != 0) return;
        const bson_t* cmd = mongoc_apm_command_started_get_command(ev);
        bson_iter_t it, in;
        if (!bson_iter_init_find(&it, cmd, "update") || strcmp(bson_iter_utf8(&it, nullptr), "vulner_info_log") != 0)
            return;
        std::vector<std::string> ids;
        if (bson_iter_init(&it, cmd) && bson_iter_find_descendant(&it, "updates.0.q.agent_id.$in", &in) &&
            BSON_ITER_HOLDS_ARRAY(&in) && bson_iter_recurse(&in, &it)) {
            while (bson_iter_next(&it)) ids.push_back(bson_iter_utf8(&it, nullptr));
        }
        self->in_lists.push_back(ids);
    }

    // Inserts every document of a JSON array into `collection`.
    void insert_array(const std::string& json, const char* collection)
    {
        std::string wrapped = "{\"d\": " + json + "}";
        bson_error_t err;
        bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(wrapped.data()), -1, &err);
        ASSERT_NE(nullptr, doc) << err.message;
        bson_iter_t it, elems;
        ASSERT_TRUE(bson_iter_init_find(&it, doc, "d") && BSON_ITER_HOLDS_ARRAY(&it));
        uint32_t array_len;
        const uint8_t* array_data;
        bson_iter_array(&it, &array_len, &array_data);
        bson_t array;
        ASSERT_TRUE(bson_init_static(&array, array_data, array_len));
        const size_t n = bson_count_keys(&array);
        bson_t** docs = new bson_t*[n];
        ASSERT_TRUE(bson_iter_init(&elems, &array));
        for (size_t i = 0; i < n && bson_iter_next(&elems); i++) {
            uint32_t len;
            const uint8_t* data;
            bson_iter_document(&elems, &len, &data);
            docs[i] = bson_new_from_data(data, len);
        }
        if (n) insert_many(docs, n, collection);
        for (size_t i = 0; i < n; i++) bson_destroy(docs[i]);
        delete[] docs;
        bson_destroy(doc);
    }
    void insert_file(const char* collection)
    {
        std::ifstream f(k_demo_dir / (std::string(collection) + ".json"));
        ASSERT_TRUE(f) << collection;
        std::stringstream s;
        s << f.rdbuf();
        insert_array(s.str(), collection);
    }

    // vulner_id/agent_id -> mark, for every record.
    std::map<std::string, Mark> marks()
    {
        std::map<std::string, Mark> out;
        mongoc_collection_t* c = coll("vulner_info_log");
        bson_t empty = BSON_INITIALIZER;
        mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, &empty, nullptr, nullptr);
        const bson_t* doc;
        while (mongoc_cursor_next(cur, &doc)) {
            bson_iter_t it;
            std::string key;
            Mark m{-1, false, false};
            if (bson_iter_init_find(&it, doc, "vulner_id")) key = bson_iter_utf8(&it, nullptr);
            if (bson_iter_init_find(&it, doc, "agent_id")) key += std::string("/") + bson_iter_utf8(&it, nullptr);
            if (bson_iter_init_find(&it, doc, "state")) m.state = bson_iter_int32(&it);
            if (bson_iter_init_find(&it, doc, "is_restart")) m.is_restart = bson_iter_bool(&it);
            if (bson_iter_init_find(&it, doc, "is_support")) m.is_support = bson_iter_bool(&it);
            out[key] = m;
        }
        mongoc_cursor_destroy(cur);
        mongoc_collection_destroy(c);
        return out;
    }
};

// `json` with every PKG replaced by a package list that is not empty.
std::string with_packages(std::string json)
{
    const std::string list = R"([{"name": "openssl", "version": "1.1.1n-1"}])";
    for (size_t at; (at = json.find("PKG")) != std::string::npos;) json.replace(at, 3, list);
    return json;
}

TEST_F(VulnerTest, MatchingAgentsGetTheirRecordsMarked)
{
    const std::string fixes = with_packages(R"([
      {"fix_id": "FIX-1", "restart_tag": 1, "solution_info": [
        {"os_type": "uniontech_desktop_20_1070", "package_list": PKG},
        {"os_type": "kylin_server_V10_SP1_extra_parts", "package_list": PKG},
        {"os_type": "kylin_server_V10_SP2", "package_list": []},
        {"os_type": "kylin_server_V10", "package_list": PKG},
        {"package_list": PKG},
        {"os_type": 5, "package_list": PKG},
        {"os_type": "uos_pc_20_1070", "package_list": PKG},
        "not a document"]},
      {"fix_id": "FIX-2", "solution_info": [{"os_type": "kylin_server_V10_SP1", "package_list": PKG}]},
      {"fix_id": "FIX-3", "restart_tag": 1, "solution_info": [
        {"os_type": "uniontech_server_20_9999", "package_list": PKG}]},
      {"fix_id": "FIX-4", "solution_info": "not an array"}
    ])");
    insert_array(fixes, "patch_info_gch");
    insert_array(R"([
      {"agent_id": "11", "os_name": "uos", "host_type": "pc", "os_version": "20", "os_edition_version": "1070"},
      {"agent_id": "12", "os_name": "kylin", "host_type": "server", "os_version": "V10", "os_edition_version": "SP1"},
      {"agent_id": "13", "os_name": "kylin", "host_type": "server", "os_version": "V10", "os_edition_version": "SP2"},
      {"agent_id": "14", "os_name": "uniontech", "host_type": "desktop", "os_version": "20", "os_edition_version": "1070"},
      {"agent_id": "", "os_name": "uos", "host_type": "pc", "os_version": "20", "os_edition_version": "1070"}
    ])",
                 "collect_agent_host_info");
    insert_array(R"([
      {"vulner_id": "FIX-1", "agent_id": "11", "state": 64, "is_restart": false, "is_support": false},
      {"vulner_id": "FIX-1", "agent_id": "12", "state": 64, "is_restart": false, "is_support": false},
      {"vulner_id": "FIX-1", "agent_id": "13", "state": 64, "is_restart": false, "is_support": false},
      {"vulner_id": "FIX-1", "agent_id": "14", "state": 64, "is_restart": false, "is_support": false},
      {"vulner_id": "FIX-2", "agent_id": "12", "state": 64, "is_restart": true, "is_support": false},
      {"vulner_id": "FIX-2", "agent_id": "11", "state": 64, "is_restart": false, "is_support": false},
      {"vulner_id": "FIX-3", "agent_id": "11", "state": 64, "is_restart": false, "is_support": false},
      {"vulner_id": "FIX-1", "agent_id": "99", "state": 2, "is_restart": false, "is_support": false}
    ])",
                 "vulner_info_log");
    insert_json(R"({"vulner_id": "FIX-2", "agent_id": "12", "state": 2, "is_restart": false, "is_support": false,
                    "note": "second record of the same agent, in another state"})",
                "vulner_info_log");

    LogCapture cap;
    update_gch_leak_info_table();
    // The walk's trace, at debug level: each fix, each usable element's list size and variant,
    // each agent found.
    for (const std::string& text :
         {std::string("fix_id = FIX-1"), std::string("restart_tag = 1"), std::string("restart_tag = 0"),
          std::string("len = "), std::string("os_type = uniontech_desktop_20_1070"),
          std::string("agent_id --------------- :11 \n")}) {
        bool at_debug = false;
        for (const auto& [level, line] : cap.records())
            if (line.find(text) != std::string::npos) at_debug = at_debug || level == ET_DEBUG;
        EXPECT_TRUE(at_debug) << text;
    }
    EXPECT_EQ(0, cap.count_level(ET_ERROR) + cap.count_level(ET_WARN));
    const std::map<std::string, Mark> expected = {
        // uniontech/desktop searched as uos/pc; five parts read as four; the duplicate variant
        // adds agent 11 once.
        {"FIX-1/11", {1, true, true}},    {"FIX-1/12", {1, true, true}},
        {"FIX-1/13", {64, false, false}},  // only the variant with an empty package list matches it
        {"FIX-1/14", {64, false, false}},  // the inventory speaks uos/pc, not the vendor's words
        {"FIX-1/99", {2, false, false}},  {"FIX-2/11", {64, false, false}},
        {"FIX-3/11", {64, false, false}},  // no agent of that variant
    };
    std::map<std::string, Mark> got = marks();
    for (const auto& [key, mark] : expected) EXPECT_EQ(mark, got[key]) << key;

    // Agent 12 has two records of FIX-2. FIX-2 has no restart tag: the one in state 64 is marked
    // without restart; the other one is left alone.
    mongoc_collection_t* c = coll("vulner_info_log");
    bson_t* q = BCON_NEW("vulner_id", "FIX-2", "agent_id", "12", "state", BCON_INT32(1), "is_restart", BCON_BOOL(false),
                         "is_support", BCON_BOOL(true));
    EXPECT_EQ(1, mongoc_collection_count_documents(c, q, nullptr, nullptr, nullptr, nullptr));
    bson_destroy(q);
    q = BCON_NEW("vulner_id", "FIX-2", "agent_id", "12", "state", BCON_INT32(2));
    EXPECT_EQ(1, mongoc_collection_count_documents(c, q, nullptr, nullptr, nullptr, nullptr));
    bson_destroy(q);
    mongoc_collection_destroy(c);

    // One update per fix with a variant list, the ids in ascending text order, each once; the fix
    // without a matching agent still sends its (empty) list; the one without a list sends none.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"11", "12"}, {"12"}, {}}), in_lists);

    // Running again changes nothing more.
    got = marks();
    update_gch_leak_info_table();
    EXPECT_EQ(got, marks());
}

TEST_F(VulnerTest, MissingInventoryMeansNoUpdateAtAll)
{
    insert_array(with_packages(
                     R"([{"fix_id": "FIX-1", "solution_info": [{"os_type": "uos_pc_20_1070", "package_list": PKG}]}])"),
                 "patch_info_gch");
    insert_array(R"([{"vulner_id": "FIX-1", "agent_id": "11", "state": 64}])", "vulner_info_log");
    LogCapture cap;
    update_gch_leak_info_table();
    EXPECT_TRUE(cap.contains("[get_relate_coll] fail to get db " + db_ +
                             " collection collect_agent_host_info for query agent."));
    EXPECT_EQ(1, cap.count_level(2));
    EXPECT_TRUE(in_lists.empty());
    EXPECT_EQ(64, marks()["FIX-1/11"].state);
}

TEST_F(VulnerTest, DemoFixturesMarkWhatTheyDocument)
{
    insert_file("patch_info_gch");
    insert_file("collect_agent_host_info");
    insert_file("vulner_info_log");
    update_gch_leak_info_table();
    const std::map<std::string, Mark> expected = {
        {"GCH-2024-0001/4", {1, true, true}},     {"GCH-2024-0001/8", {1, true, true}},
        {"GCH-2024-0001/16", {64, false, false}}, {"GCH-2024-0002/12", {1, false, true}},
        {"GCH-2024-0002/16", {64, false, false}}, {"GCH-2024-0003/4", {1, false, true}},
        {"GCH-2024-0003/12", {2, false, false}},  {"GCH-2024-0009/4", {64, false, false}},
    };
    EXPECT_EQ(expected, marks());
}

}  // namespace
