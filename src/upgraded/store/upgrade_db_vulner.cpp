// Vulnerability marks for domestic Linux hosts: each fix of the manager's patch data lists the
// operating-system variants it applies to; the agents whose host inventory matches one of them
// get their record of that vulnerability marked as fixable. Run after every manager update.
#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "autolog.h"
#include "store/store.h"
#include "str_util.h"

namespace {

const char* const TAB_PATCH_INFO_GCH = "patch_info_gch";
const char* const TAB_VULNER_INFO_LOG = "vulner_info_log";
const char* const TAB_HOST_INFO = "collect_agent_host_info";

const int32_t VULNER_STATE_FOUND = 64;   // the state this update looks for
const int32_t VULNER_STATE_FIXABLE = 1;  // the state it sets
const uint32_t PACKAGE_LIST_MIN = 20;    // an empty array encodes in 5 bytes

struct relate_colls {
    mongoc_collection_t* patch = nullptr;
    mongoc_collection_t* vulner = nullptr;
    mongoc_collection_t* host = nullptr;
};

void release_colls(relate_colls& c)
{
    for (mongoc_collection_t** p : {&c.patch, &c.vulner, &c.host}) {
        if (*p) mongoc_collection_destroy(*p);
        *p = nullptr;
    }
}

// The three collections in the order fixes, records, inventory. A collection that does not exist
// cannot be obtained: without the inventory no record could be matched anyway.
bool _get_relate_coll(mongoc_client_t* client, relate_colls& out)
{
    const char* db = db_name();
    mongoc_database_t* database = mongoc_client_get_database(client, db);
    const struct {
        const char* name;
        mongoc_collection_t** slot;
    } wanted[] = {{TAB_PATCH_INFO_GCH, &out.patch}, {TAB_VULNER_INFO_LOG, &out.vulner}, {TAB_HOST_INFO, &out.host}};
    bool ok = database != nullptr;
    for (const auto& w : wanted) {
        if (!ok) break;
        bson_error_t err;
        bool exists = mongoc_database_has_collection(database, w.name, &err);
        *w.slot = exists ? mongoc_client_get_collection(client, db, w.name) : nullptr;
        if (!*w.slot) {
            LOG_OUT(ET_WARN, "[get_relate_coll] fail to get db %s collection %s for query agent.", db, w.name);
            ok = false;
        }
    }
    if (database) mongoc_database_destroy(database);
    if (!ok) release_colls(out);
    return ok;
}

// The agents of one variant (operating-system name, host type, version, edition), added to `ids`.
void _get_agent_ids_from_host_info(mongoc_collection_t* host, const std::vector<std::string>& parts,
                                   std::set<std::string>& ids)
{
    // The fixes name variants in the vendor's words, the inventory in its own.
    std::string os_name = parts[0] == "uniontech" ? "uos" : parts[0];
    std::string host_type = parts[1] == "desktop" ? "pc" : parts[1];
    bson_t* filter =
        BCON_NEW("os_name", BCON_UTF8(os_name.c_str()), "host_type", BCON_UTF8(host_type.c_str()), "os_version",
                 BCON_UTF8(parts[2].c_str()), "os_edition_version", BCON_UTF8(parts[3].c_str()));
    if (!filter) {
        LOG_OUT(ET_ERROR, "[get_agent_ids_by_host_info] filter bson_new fialed!");
        return;
    }
    const char* fields[] = {"agent_id"};
    bson_t* opts = __build_query_opts(fields, 1);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(host, filter, opts, nullptr);
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc)) {
        bson_iter_t it;
        if (!bson_iter_init_find(&it, doc, "agent_id") || !BSON_ITER_HOLDS_UTF8(&it)) continue;
        const char* id = bson_iter_utf8(&it, nullptr);
        if (!id || !*id) continue;
        ids.insert(id);
        LOG_OUT(ET_DEBUG, "agent_id --------------- :%s \n", id);
    }
    mongoc_cursor_destroy(cursor);
    if (opts) bson_destroy(opts);
    bson_destroy(filter);
}

// Marks the records of `fix_id` in state 64 of the agents in `ids` fixable; an empty set still
// sends the update, which then matches nothing.
void _update_vulner_info_log(mongoc_collection_t* vulner, const char* fix_id, int32_t restart_tag,
                             const std::set<std::string>& ids)
{
    bson_t* selector = bson_new();
    if (!selector) return;
    bson_t* agents = bson_new();
    if (!agents) {
        LOG_OUT(ET_ERROR, "[update_vulner_info_log] agents_bson bson_new fialed!");
        bson_destroy(selector);
        return;
    }
    int n = 0;
    for (const std::string& id : ids) {
        char key[16];
        snprintf(key, sizeof(key), "%d", n++);
        BSON_APPEND_UTF8(agents, key, id.c_str());
    }
    bson_t* in = bson_new();
    bson_t* update = in ? BCON_NEW("$set", "{", "state", BCON_INT32(VULNER_STATE_FIXABLE), "is_restart",
                                   BCON_BOOL(restart_tag != 0), "is_support", BCON_BOOL(true), "}")
                        : nullptr;
    if (!in || !update) {
        LOG_OUT(ET_ERROR, "[update_vulner_info_log] bson_new fialed!");
    } else {
        BSON_APPEND_ARRAY(in, "$in", agents);
        BSON_APPEND_UTF8(selector, "vulner_id", fix_id);
        BSON_APPEND_DOCUMENT(selector, "agent_id", in);
        BSON_APPEND_INT32(selector, "state", VULNER_STATE_FOUND);
        bson_error_t err;
        if (!mongoc_collection_update_many(vulner, selector, update, nullptr, nullptr, &err))
            LOG_OUT(ET_ERROR, "fail to update vulner info, error: %s", err.message);
    }
    if (update) bson_destroy(update);
    if (in) bson_destroy(in);
    bson_destroy(agents);
    bson_destroy(selector);
}

// One fix: every usable variant of "solution_info" contributes its agents; then the write.
void _parse_patch_info_gch_cursor(const bson_t* fix, const relate_colls& colls)
{
    char fix_id[128];
    memset(fix_id, 0, sizeof(fix_id));
    bson_iter_t it;
    if (bson_iter_init_find(&it, fix, "fix_id") && BSON_ITER_HOLDS_UTF8(&it))
        str_strlcpy(fix_id, bson_iter_utf8(&it, nullptr), sizeof(fix_id));
    LOG_OUT(ET_DEBUG, "fix_id = %s", fix_id);

    int32_t restart_tag = 0;
    if (bson_iter_init_find(&it, fix, "restart_tag") && BSON_ITER_HOLDS_INT32(&it)) restart_tag = bson_iter_int32(&it);
    LOG_OUT(ET_DEBUG, "restart_tag = %d", restart_tag);

    bson_iter_t solutions;
    if (!bson_iter_init_find(&it, fix, "solution_info") || !BSON_ITER_HOLDS_ARRAY(&it) ||
        !bson_iter_recurse(&it, &solutions))
        return;

    std::set<std::string> ids;  // ascending text order, each agent once
    while (bson_iter_next(&solutions)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&solutions)) continue;
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_document(&solutions, &len, &data);
        bson_t element;
        if (!bson_init_static(&element, data, len)) continue;

        bson_iter_t field;
        if (!bson_iter_init_find(&field, &element, "package_list") || !BSON_ITER_HOLDS_ARRAY(&field)) continue;
        uint32_t list_len = 0;
        const uint8_t* list_data = nullptr;
        bson_iter_array(&field, &list_len, &list_data);
        if (list_len <= PACKAGE_LIST_MIN) continue;
        LOG_OUT(ET_DEBUG, "len = %d", static_cast<int>(list_len));

        if (!bson_iter_init_find(&field, &element, "os_type") || !BSON_ITER_HOLDS_UTF8(&field)) continue;
        const char* os_type = bson_iter_utf8(&field, nullptr);
        LOG_OUT(ET_DEBUG, "os_type = %s", os_type);
        std::vector<std::string> parts;
        if (!str_split(os_type, "_", parts) || parts.size() < 4) continue;
        _get_agent_ids_from_host_info(colls.host, parts, ids);
    }
    _update_vulner_info_log(colls.vulner, fix_id, restart_tag, ids);
}

}  // namespace

void update_gch_leak_info_table(void)
{
    mongoc_client_t* client = db_client();
    if (!client) return;
    relate_colls colls;
    if (!_get_relate_coll(client, colls)) return;

    bson_t* filter = bson_new();
    if (!filter) {
        LOG_OUT(ET_ERROR, "[update_gch_leak_info_table] filter bson_new fialed!");
        release_colls(colls);
        return;
    }
    const char* fields[] = {"fix_id", "restart_tag", "solution_info"};
    bson_t* opts = __build_query_opts(fields, 3);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(colls.patch, filter, opts, nullptr);
    bson_error_t err;
    if (mongoc_cursor_error(cursor, &err)) {
        LOG_OUT(ET_WARN, "query all agent fail:%s", err.message);
    } else {
        const bson_t* fix = nullptr;
        while (mongoc_cursor_next(cursor, &fix)) _parse_patch_info_gch_cursor(fix, colls);
    }
    mongoc_cursor_destroy(cursor);
    if (opts) bson_destroy(opts);
    bson_destroy(filter);
    release_colls(colls);
}
