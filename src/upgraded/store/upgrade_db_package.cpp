// Package registration records: one document per P2P server task, written when the server
// confirms a registration, removed when the task is deleted, read back per package type by the
// reconciliation. Only the readers reconnect after a failure.
#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstring>

#include "autolog.h"
#include "store/store.h"
#include "store/store_internal.h"

// The registration collection, or null when the store has no client or collection name.
// Owner: the caller (mongoc_collection_destroy).
static mongoc_collection_t* package_collection(void)
{
    mongoc_client_t* client = db_client();
    const char* tab = db_tab_peer_upgrade();
    if (!client || !tab || !*tab) return nullptr;
    return mongoc_client_get_collection(client, db_name(), tab);
}

static bool store_ready(void)
{
    const char* tab = db_tab_peer_upgrade();
    return db_client() && tab && *tab;
}

int db_insert_p2p_register_info(const package_info_t& pack_info)
{
    if (!store_ready()) return -1;
    mongoc_collection_t* coll = package_collection();
    if (!coll) {
        LOG_OUT(ET_ERROR, "fail to get db %s collection %s for insert packages info.", db_name(),
                db_tab_peer_upgrade());
        return -1;
    }
    bson_t* doc = BCON_NEW(
        "task_id", BCON_UTF8(pack_info.task_id.c_str()), "type", BCON_INT64(static_cast<int64_t>(pack_info.type)),
        "version", BCON_UTF8(pack_info.version.c_str()), "package_name", BCON_UTF8(pack_info.package_name.c_str()),
        "md5", BCON_UTF8(pack_info.package_md5.c_str()), "path", BCON_UTF8(pack_info.package_path.c_str()));
    if (!doc) {
        LOG_OUT(ET_ERROR, "bcon new failed.");
        mongoc_collection_destroy(coll);
        return -1;
    }
    bson_error_t err;
    int ret = 0;
    if (!mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &err)) {
        LOG_OUT(ET_WARN, "insert package:%s, version:%s fail, error: %s", pack_info.package_name.c_str(),
                pack_info.version.c_str(), err.message);
        ret = -1;
    }
    bson_destroy(doc);
    mongoc_collection_destroy(coll);
    return ret;
}

// Deletes every document matching `filter` (consumed). Deleting nothing is a success.
static int delete_matching(bson_t* filter, const char* filter_failed_fmt, const char* arg)
{
    mongoc_collection_t* coll = package_collection();
    if (!coll) {
        LOG_OUT(ET_ERROR, "fail to get db %s collection %s for insert packages info.", db_name(),
                db_tab_peer_upgrade());
        if (filter) bson_destroy(filter);
        return -1;
    }
    if (!filter) {
        LOG_OUT(ET_WARN, filter_failed_fmt, arg);
        mongoc_collection_destroy(coll);
        return -1;
    }
    bson_error_t err;
    int ret = 0;
    if (!mongoc_collection_delete_many(coll, filter, nullptr, nullptr, &err)) {
        LOG_OUT(ET_WARN, "delete fail, error: %s", err.message);
        ret = -1;
    }
    bson_destroy(filter);
    mongoc_collection_destroy(coll);
    return ret;
}

int db_delete_p2p_register_info(const std::string& task_id)
{
    if (!store_ready()) return -1;
    return delete_matching(BCON_NEW("task_id", BCON_UTF8(task_id.c_str())),
                           "fail to new fiter bson for get p2p register info, task_id = %s", task_id.c_str());
}

int db_delete_p2p_register_info(uint32_t type, const std::string& version)
{
    if (!store_ready()) return -1;
    return delete_matching(
        BCON_NEW("version", BCON_UTF8(version.c_str()), "type", BCON_INT64(static_cast<int64_t>(type))),
        "fail to new fiter bson for get p2p register info, version = %s", version.c_str());
}

// Text of `key`, whole: a task id or path read back shorter than it was written would no longer
// match the server's task or the manifest's package. False when the document has no such text.
static bool read_text(const bson_t* doc, const char* key, std::string& out)
{
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return false;
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    out.assign(s, len);
    return true;
}

static void add_version(std::vector<std::string>& version_set, const std::string& version)
{
    if (std::find(version_set.begin(), version_set.end(), version) == version_set.end()) version_set.push_back(version);
}

// Calls `each` on every registration document of `type`; reconnects after a failure. The two
// formats name the reader in its filter and query messages (both take the type as an int).
template <typename Each>
static int read_type(uint32_t type, const char* filter_failed_fmt, const char* query_failed_fmt, Each each)
{
    if (!store_ready()) return -1;
    mongoc_collection_t* coll = package_collection();
    if (!coll) {
        LOG_OUT(ET_WARN, "fail to get db %s collection %s for query agent.", db_name(), db_tab_peer_upgrade());
        reconnect_mongodb();
        return -1;
    }
    bson_t* filter = BCON_NEW("type", BCON_INT64(static_cast<int64_t>(type)));
    if (!filter) {
        LOG_OUT(ET_WARN, filter_failed_fmt, static_cast<int>(type));
        return db_read_abort(coll);
    }
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, nullptr, nullptr);
    const bson_t* doc = nullptr;
    bson_error_t err;
    while (!mongoc_cursor_error(cursor, &err) && mongoc_cursor_next(cursor, &doc)) each(doc);
    int ret = 0;
    if (mongoc_cursor_error(cursor, &err)) {
        LOG_OUT(ET_WARN, query_failed_fmt, static_cast<int>(type), err.message);
        ret = -1;
    }
    return db_read_end(filter, cursor, coll, ret);
}

int db_get_p2p_register_info(std::vector<std::string>& version_set, package_version_map_t& multi_packages_with_version,
                             package_task_map_t& all_packages, uint32_t type)
{
    static const char* const fields[] = {"path", "md5", "version", "task_id"};
    return read_type(
        type, "fail to new fiter bson for get p2p register info, type = %d", "query type %d fail:%s",
        [&](const bson_t* doc) {
            // Every document is read on its own: a field it lacks reads as empty, never as the value
            // of the document before it.
            std::string path, md5, version, task_id;
            bool has[4];
            has[0] = read_text(doc, "path", path);
            has[1] = read_text(doc, "md5", md5);
            has[2] = read_text(doc, "version", version);
            has[3] = read_text(doc, "task_id", task_id);
            for (int i = 0; i < 4; i++) {
                if (!has[i])
                    LOG_OUT(ET_WARN, "peer package document of type %u without %s, read as empty (task_id:%s)", type,
                            fields[i], task_id.c_str());
            }

            package_info_t rec;
            rec.type = 0;
            rec.hash_type = 1;
            rec.package_md5 = md5;
            rec.package_path = path;
            rec.task_id = task_id;
            add_version(version_set, version);
            multi_packages_with_version[version].emplace(path, rec);
            all_packages.emplace(task_id, rec);
            LOG_OUT(ET_DEBUG, "get db peer package name:%s, package version:%s", path.c_str(), version.c_str());
        });
}

int db_get_p2p_package_version(uint32_t type, std::vector<std::string>& version_set)
{
    return read_type(type, "fail to new fiter bson for get p2p packages version, type = %d", "query %d fail:%s",
                     [&](const bson_t* doc) {
                         std::string version;
                         read_text(doc, "version", version);
                         add_version(version_set, version);
                     });
}
