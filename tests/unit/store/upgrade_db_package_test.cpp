// Package registration records against the real database: the document written, the deletes, and
// how the reader groups documents by version, path and task id.
#include <algorithm>

#include "log_capture.h"
#include "store_fixture.h"

namespace {

// Works on the "peer_upgrade" collection from two sides: insert_record() stores raw JSON, so the
// reader can be tested on documents the insert function would not write, while record() below
// builds the argument of that function.
class PackageRecordsTest : public StoreTest {
protected:
    void insert_record(const std::string& json) { insert_json(json, "peer_upgrade"); }
    // $numberLong stores the type as a 64-bit integer, as the insert function does. The texts are
    // joined in without escaping, so they must not hold quotes or backslashes.
    static std::string doc(const char* task, int type, const char* version, const char* path, const char* md5)
    {
        return std::string("{\"task_id\":\"") + task + "\",\"type\":{\"$numberLong\":\"" + std::to_string(type) +
               "\"},\"version\":\"" + version + "\",\"package_name\":\"n\",\"md5\":\"" + md5 + "\",\"path\":\"" + path +
               "\"}";
    }
    // Returns -1 when the count fails, so a database error cannot pass for an empty collection.
    int64_t count_docs()
    {
        mongoc_collection_t* c = coll("peer_upgrade");
        bson_t empty = BSON_INITIALIZER;
        bson_error_t err;
        int64_t n = mongoc_collection_count_documents(c, &empty, nullptr, nullptr, nullptr, &err);
        mongoc_collection_destroy(c);
        return n;
    }
};

// Fills every field the tests use, including hash_type and total_version, which have no key in the
// stored document.
package_info_t record(const char* task, uint32_t type, const char* version, const char* path, const char* md5)
{
    package_info_t p;
    p.task_id = task;
    p.type = type;
    p.hash_type = 1;
    p.version = version;
    p.package_name = "agent.tgz";
    p.package_path = path;
    p.package_md5 = md5;
    p.total_version = version;
    return p;
}

TEST_F(PackageRecordsTest, InsertWritesTheDocumentAndDeletesRemoveIt)
{
    ASSERT_EQ(db_insert_p2p_register_info(record("t1", 1, "3.6.1", "packages/a.tgz", "ma")), 0);
    // The second record shares its type with the first and its version with the third, so a delete
    // that matched on only one of the two would take too many.
    ASSERT_EQ(db_insert_p2p_register_info(record("t2", 1, "3.6.2", "packages/b.tgz", "mb")), 0);
    ASSERT_EQ(db_insert_p2p_register_info(record("t3", 2, "3.6.2", "packages/c.tgz", "mc")), 0);

    mongoc_collection_t* c = coll("peer_upgrade");
    bson_t* filter = BCON_NEW("task_id", "t1");
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter, nullptr, nullptr);
    const bson_t* d;
    ASSERT_TRUE(mongoc_cursor_next(cur, &d));
    // Keys are gathered in document order, so the comparison checks the order of the fields as
    // well as their names. _id is left out because it is not part of the record given.
    std::vector<std::string> keys;
    bson_iter_t it;
    bson_iter_init(&it, d);
    while (bson_iter_next(&it))
        if (strcmp(bson_iter_key(&it), "_id") != 0) keys.push_back(bson_iter_key(&it));
    EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "type", "version", "package_name", "md5", "path"}));
    ASSERT_TRUE(bson_iter_init_find(&it, d, "type"));
    EXPECT_TRUE(BSON_ITER_HOLDS_INT64(&it));
    EXPECT_EQ(bson_iter_int64(&it), 1);
    ASSERT_TRUE(bson_iter_init_find(&it, d, "package_name"));
    EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "agent.tgz");
    // `d` points into the cursor, so all checks on its fields come before this.
    mongoc_cursor_destroy(cur);
    bson_destroy(filter);
    mongoc_collection_destroy(c);

    // Deleting a task that does not exist counts as success and leaves the other documents alone.
    EXPECT_EQ(db_delete_p2p_register_info(std::string("no-such-task")), 0);
    EXPECT_EQ(count_docs(), 3);
    EXPECT_EQ(db_delete_p2p_register_info(std::string("t1")), 0);
    EXPECT_EQ(count_docs(), 2);
    // By type and version: only the type-1 document of 3.6.2 goes.
    EXPECT_EQ(db_delete_p2p_register_info(1u, std::string("3.6.2")), 0);
    EXPECT_EQ(count_docs(), 1);
}

TEST_F(PackageRecordsTest, ReaderGroupsByVersionPathAndTaskId)
{
    insert_record(doc("t1", 2, "1.0", "a", "m1"));
    insert_record(doc("t2", 2, "2.0", "b", "m2"));
    insert_record(doc("t3", 2, "2.0", "b", "m3"));  // same version and path, another task
    insert_record(doc("t4", 4, "9.0", "z", "m4"));  // another type

    // Found versions are appended behind what the caller passed: "1.0" is read first but ends up
    // after "2.0".
    std::vector<std::string> versions{"2.0"};  // already there: not added again
    package_version_map_t groups;
    groups["0.5"];  // a group the caller made stays as it is
    package_task_map_t all;
    ASSERT_EQ(db_get_p2p_register_info(versions, groups, all, 2), 0);

    EXPECT_EQ(versions, (std::vector<std::string>{"2.0", "1.0"}));
    // The size is checked before the look-ups below, because operator[] would itself add a missing
    // group.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_TRUE(groups["0.5"].empty());
    ASSERT_EQ(groups["1.0"].size(), 1u);
    EXPECT_EQ(groups["1.0"]["a"].task_id, "t1");
    ASSERT_EQ(groups["2.0"].size(), 1u);
    EXPECT_EQ(groups["2.0"]["b"].task_id, "t2");  // the earlier record stays
    // The task map keeps t3, which lost its place in the group to t2; t4 is missing because its
    // type is 4.
    ASSERT_EQ(all.size(), 3u);
    const package_info_t& r = all["t3"];
    EXPECT_EQ(r.package_path, "b");
    EXPECT_EQ(r.package_md5, "m3");
    // An entry of the task map carries the task id, path and md5. Type stays 0 although the
    // document says 2, hash_type is 1 without being stored, and version and names stay empty.
    EXPECT_EQ(r.type, 0u);
    EXPECT_EQ(r.hash_type, 1u);
    EXPECT_TRUE(r.version.empty());
    EXPECT_TRUE(r.package_name.empty());
    EXPECT_TRUE(r.total_version.empty());

    std::vector<std::string> only;
    ASSERT_EQ(db_get_p2p_package_version(2, only), 0);
    // Here the list starts empty, so it follows reading order, and the second "2.0" is not
    // repeated.
    EXPECT_EQ(only, (std::vector<std::string>{"1.0", "2.0"}));
}

// A field a document lacks must not be taken from the document read before it: that would give
// a record another package's digest or file, and the reconciliation would act on it.
TEST_F(PackageRecordsTest, AMissingFieldReadsAsEmptyNotAsThePreviousDocumentsValue)
{
    // The complete document goes in first, so that its values are there to leak into the two
    // incomplete ones.
    insert_record(doc("t1", 1, "3.6.1", "packages/a.tgz", "ma"));
    insert_record(
        "{\"task_id\":\"t2\",\"type\":{\"$numberLong\":\"1\"},\"version\":\"3.6.1\",\"path\":\"packages/b.tgz\"}");
    // Has no version, and its path is a number: a value of the wrong type is treated like a
    // missing one.
    insert_record("{\"task_id\":\"t3\",\"type\":{\"$numberLong\":\"1\"},\"md5\":\"mc\",\"path\":7}");

    LogCapture cap;
    std::vector<std::string> versions;
    package_version_map_t groups;
    package_task_map_t all;
    ASSERT_EQ(db_get_p2p_register_info(versions, groups, all, 1), 0);
    EXPECT_EQ(all["t2"].package_md5, "");
    EXPECT_EQ(all["t2"].package_path, "packages/b.tgz");
    EXPECT_EQ(all["t3"].package_path, "");
    EXPECT_EQ(versions, (std::vector<std::string>{"3.6.1", ""}));
    // With both version and path empty, t3 is grouped under the empty version and the empty path
    // rather than dropped.
    EXPECT_EQ(groups[""].count(""), 1u);
    EXPECT_TRUE(cap.contains("without md5, read as empty (task_id:t2)"));
    EXPECT_TRUE(cap.contains("without path, read as empty (task_id:t3)"));
    EXPECT_TRUE(cap.contains("without version, read as empty (task_id:t3)"));
}

// A value read back shorter than it was written no longer names the server's task or the
// manifest's package: the next start would delete the real task and register the package again.
TEST_F(PackageRecordsTest, LongTextsAreReadBackWhole)
{
    const std::string task(64, 't');
    // 259 bytes precede the two-byte character, so a cut at 260 bytes would also leave half a
    // character behind.
    const std::string path = "packages/" + std::string(250, 'p') + "\xc3\xa9.tgz";  // 264 bytes
    const std::string md5(300, 'm');
    const std::string version = std::string(70, '1') + ".2";
    ASSERT_EQ(db_insert_p2p_register_info(record(task.c_str(), 8, version.c_str(), path.c_str(), md5.c_str())), 0);
    std::vector<std::string> versions;
    package_version_map_t groups;
    package_task_map_t all;
    ASSERT_EQ(db_get_p2p_register_info(versions, groups, all, 8), 0);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.begin()->first, task);
    EXPECT_EQ(all.begin()->second.task_id, task);
    EXPECT_EQ(all.begin()->second.package_path, path);
    EXPECT_EQ(all.begin()->second.package_md5, md5);
    EXPECT_EQ(versions, (std::vector<std::string>{version}));
    // The version and the path are map keys too, so a shortened one would file the package under
    // another name.
    ASSERT_EQ(groups[version].size(), 1u);
    EXPECT_EQ(groups[version].begin()->first, path);
    std::vector<std::string> only_versions;
    ASSERT_EQ(db_get_p2p_package_version(8, only_versions), 0);
    EXPECT_EQ(only_versions, (std::vector<std::string>{version}));
}

TEST_F(PackageRecordsTest, FailedInsertNamesPackageAndVersion)
{
    LogCapture cap;
    package_info_t bad = record("t1", 1, "3.6.1", "a", "m");
    // 17 MiB against MongoDB's limit of 16 MiB for a document, so the insert fails while the
    // connection is sound.
    bad.package_path.assign(17 * 1024 * 1024, 'p');  // beyond the largest document the server takes
    EXPECT_EQ(db_insert_p2p_register_info(bad), -1);
    EXPECT_TRUE(cap.contains("insert package:agent.tgz, version:3.6.1 fail, error: "));
    EXPECT_EQ(count_docs(), 0);
}

TEST_F(PackageRecordsTest, NoClientFailsAtOnceWithoutAMessage)
{
    store_test_close();
    // Capturing starts after the close, so only lines from the five calls below would count.
    LogCapture cap;
    std::vector<std::string> versions;
    package_version_map_t groups;
    package_task_map_t all;
    EXPECT_EQ(db_insert_p2p_register_info(record("t1", 1, "1", "a", "m")), -1);
    EXPECT_EQ(db_delete_p2p_register_info(std::string("t1")), -1);
    EXPECT_EQ(db_delete_p2p_register_info(1u, std::string("1")), -1);
    EXPECT_EQ(db_get_p2p_register_info(versions, groups, all, 1), -1);
    EXPECT_EQ(db_get_p2p_package_version(1, versions), -1);
    EXPECT_TRUE(cap.lines().empty());
    ASSERT_EQ(store_test_open(uri_, db_), 0);  // for TearDown
}

}  // namespace
