// The service's only MongoDB client: configuration, connect and reconnect, agent documents,
// and the look-ups in the runtime agent table.
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "autolog.h"
#include "business.h"
#include "cl_event.h"
#include "ini_file.h"
#include "rdb.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "str_util.h"

// Holds the one client that the loop thread's store operations share, and the configuration it is
// built from. init_mongodb fills the names and the URI, reconnect_mongodb turns the URI into a
// client, and destroy_mongodb undoes both. An operation on an agent's document takes a collection
// handle from that client, runs one filter on "agent_id" and frees what it took. Readers replace
// the client after a failed read, while writers report the failure and keep it. A single field
// table drives both the projection sent to the server and the copying of a document into a record.
// The runtime agent table has its own handle and does not depend on the database.
rdb_t* g_rdb = nullptr;

// Null means there is no usable client, and the operations here test for that before touching the
// driver. Replacing it invalidates collections and cursors made from the old client, so those are
// destroyed first.
static mongoc_client_t* s_db_client = nullptr;
// Empty until init_mongodb and again after destroy_mongodb; reconnect_mongodb then makes no client
// at all.
static std::string s_url;
static std::string s_db_name;
static std::string s_tab_agent;
static std::string s_tab_device;
static std::string s_tab_peer_upgrade;

// Find options of the two agent readers, built on first use and kept for the process.
static bson_t* s_agent_info_opts = nullptr;
static bson_t* s_all_agent_opts = nullptr;

static int s_connect_wait_ms = 5000;
static bool s_driver_cleanup = true;
// Set by init_mongodb and cleared by destroy_mongodb, so a destroy without an init, or a second
// destroy, does not clean up the driver.
static bool s_initialised = false;

static const char* const DEFAULT_DB_NAME = "tervane_edr";
static const char* const DEFAULT_TAB_AGENT = "agent_info";
static const char* const DEFAULT_TAB_DEVICE = "device_registration";
static const char* const DEFAULT_TAB_PEER_UPGRADE = "peer_upgrade";

// ---- shared helpers ----

bool db_rate_limit_pass(uint32_t* stamp)
{
    uint32_t now = timer_ticks2ms(timer_get_ticks());
    // The unsigned subtraction stays right when the millisecond value wraps: with *stamp at
    // 4294967000 and now at 5000 the difference is 5296, so the call passes. A difference of
    // exactly 5000 is still refused, and a refusal leaves the stamp alone, so frequent calls
    // cannot postpone the next pass.
    if (static_cast<uint32_t>(now - *stamp) > 5000) {
        *stamp = now;
        return true;
    }
    return false;
}

int db_read_abort(mongoc_collection_t* coll)
{
    mongoc_collection_destroy(coll);
    reconnect_mongodb();
    return -1;
}

int db_read_end(bson_t* filter, mongoc_cursor_t* cursor, mongoc_collection_t* coll, int ret)
{
    // The cursor and the collection belong to the current client, so they go before
    // reconnect_mongodb destroys it. Any `ret` other than -1 keeps the connection.
    bson_destroy(filter);
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
    if (ret == -1) reconnect_mongodb();
    return ret;
}

// ---- connection ----

mongoc_client_t* db_client(void)
{
    return s_db_client;
}
const char* db_url(void)
{
    return s_url.c_str();
}
const char* db_name(void)
{
    return s_db_name.c_str();
}
const char* db_tab_agent(void)
{
    return s_tab_agent.c_str();
}
const char* db_tab_device(void)
{
    return s_tab_device.c_str();
}
const char* db_tab_peer_upgrade(void)
{
    return s_tab_peer_upgrade.c_str();
}

void db_set_connect_wait_for_test(int ms)
{
    s_connect_wait_ms = ms;
}
void db_set_driver_cleanup_for_test(bool on)
{
    s_driver_cleanup = on;
}

// The value of section/key, or `def` when the key or the whole file (null) is missing.
static std::string ini_value_or(ini_file* ini, const char* section, const char* key, const std::string& def)
{
    // Only a null result selects the default; an empty string handed back by the look-up is taken
    // as the configured value. The result is a copy, so it outlives the ini_file_free in
    // init_mongodb.
    const char* v = ini ? ini_file_get(ini, section, key) : nullptr;
    return v ? std::string(v) : def;
}

int init_mongodb(const char* db_path)
{
    s_initialised = true;
    // One byte more than the 128 passed on, and zeroed, so the text is terminated even if all 128
    // bytes are filled.
    char url_buf[129];
    memset(url_buf, 0, sizeof(url_buf));
    int ret = get_business_value("mongo", "default_mongodb_url", 0, 1, url_buf, 128);
    // A failure here does not stop the start: the ini file may still name a URL of its own, and
    // without one the buffer's content is used as it stands.
    if (ret < 0) {
        char masked[256];
        db_mask_uri(url_buf, masked, sizeof(masked));
        LOG_OUT(ET_ERROR, "get decrypt failed, ret is %d, url is %s", ret, masked);
    }
    std::string def_url = url_buf;

    ini_file* ini = db_path ? ini_file_load(db_path) : nullptr;
    if (!ini) LOG_OUT(ET_WARN, "conf file %s No such file, use default table and db.", db_path ? db_path : "(null)");
    s_url = ini_value_or(ini, "config", "url", def_url);
    s_db_name = ini_value_or(ini, "db", "name", DEFAULT_DB_NAME);
    s_tab_agent = ini_value_or(ini, "table", "agent", DEFAULT_TAB_AGENT);
    s_tab_device = ini_value_or(ini, "table", "device", DEFAULT_TAB_DEVICE);
    s_tab_peer_upgrade = ini_value_or(ini, "table", "peer_upgrade", DEFAULT_TAB_PEER_UPGRADE);
    if (ini) ini_file_free(ini);
    {
        char masked[1024];
        db_mask_uri(s_url.c_str(), masked, sizeof(masked));
        LOG_OUT(ET_INFO, "mongodb url %s, db %s, agent table %s", masked, s_db_name.c_str(), s_tab_agent.c_str());
    }

    // Creating a client only parses the URI and contacts no server. The count that follows is the
    // first command sent, which is why its result decides what init_mongodb returns.
    reconnect_mongodb();
    int count = get_agent_count();
    // The service's first operations follow at once; the pause gives the server time after a
    // common start of all management services.
    if (s_connect_wait_ms > 0) usleep(static_cast<useconds_t>(s_connect_wait_ms) * 1000);
    return count < 0 ? -1 : 0;
}

void reconnect_mongodb(void)
{
    // The old client goes first, so pointers obtained earlier from db_client are dead from here
    // on, even when no new client can be made. In that case s_db_client stays null and later
    // operations return -1 until another reconnect succeeds.
    if (s_db_client) {
        mongoc_client_destroy(s_db_client);
        s_db_client = nullptr;
    }
    LOG_OUT(ET_INFO, "reconnect mongodb...");
    mongoc_client_t* client = s_url.empty() ? nullptr : mongoc_client_new(s_url.c_str());
    if (!client) {
        LOG_OUT(ET_WARN, "mongodb failed to parse url. try later...");
        return;
    }
    mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
    // Attached before the client is published in s_db_client, so its first command is counted too.
    db_metrics_attach(client);
    s_db_client = client;
}

void destroy_mongodb(void)
{
    // A read in flight is of no use any more (and is not waited for long).
    db_reader_release();
    // Shutdown marks running upgrades failed and waiting ones cleared right before this: those
    // states must reach the database before the client goes away.
    db_set_upgrade_state_flush();
    // Has to follow the flush, because it forgets whatever is still pending.
    db_state_release();
    // The store's workers make their clients from db_url(), so the URI is cleared only after the
    // flush has had its chance to write.
    s_url.clear();
    s_db_name.clear();
    s_tab_agent.clear();
    s_tab_device.clear();
    s_tab_peer_upgrade.clear();
    if (s_db_client) {
        mongoc_client_destroy(s_db_client);
        s_db_client = nullptr;
    }
    // Not under a read left to end on its own: the process exit ends it.
    if (s_initialised && s_driver_cleanup && db_workers_abandoned() == 0) mongoc_cleanup();
    s_initialised = false;
}

void db_reset_for_test(void)
{
    db_state_release();
    db_reader_release();
    db_brand_reset_for_test();
}

bson_t* __build_query_opts(const char** fields, int cnt)
{
    // `proj` is written inside the buffer of `opts`, so `opts` must not be appended to between
    // begin and end. The -1 lengths make the driver measure each name. With `cnt` 0 the projection
    // is empty, which MongoDB takes as a request for whole documents.
    bson_t* opts = bson_new();
    if (!opts) return nullptr;
    bson_t proj;
    bson_append_document_begin(opts, "projection", -1, &proj);
    for (int i = 0; i < cnt; i++) bson_append_bool(&proj, fields[i], -1, true);
    bson_append_document_end(opts, &proj);
    return opts;
}

// ---- agent documents ----

// The fields db_fill_agent_info reads, in the order the store writes them: where each goes and
// how it is read.
namespace {

// FIELD_INT and FIELD_STATE are read the same way when the key is present. They differ when it is
// absent: a state is preset to -1, a plain integer keeps the record's earlier value.
enum agent_field_kind { FIELD_TEXT, FIELD_INT, FIELD_STATE };

// One row per document key. `key` points to text that lives as long as the process, since
// db_agent_fields hands these pointers out. `size` is 0 for integer rows, where it is not used.
struct agent_field {
    const char* key;
    agent_field_kind kind;
    size_t offset;  // into agent_info_t
    size_t size;    // of a text field's buffer
};

// Turns a pointer to member into a byte offset. The component table holds such pointers as values,
// which offsetof cannot take. `probe` serves for its addresses only; its content is not read.
template <typename M>
size_t member_offset(M agent_info_t::*m)
{
    static agent_info_t probe;
    return static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*m)) - reinterpret_cast<const char*>(&probe));
}

// The order of the rows affects speed, not results, because db_fill_agent_info searches the whole
// table when a key is out of order. A row added here is both fetched and filled, as the projection
// comes from the same table.
std::vector<agent_field> make_agent_fields(void)
{
    std::vector<agent_field> f;
    f.push_back({"agent_id", FIELD_TEXT, member_offset(&agent_info_t::agentid), sizeof(agent_info_t::agentid)});
    f.push_back({"zone_id", FIELD_TEXT, member_offset(&agent_info_t::zone_id), sizeof(agent_info_t::zone_id)});
    // The size of agent_version is used for the version text of each component, so none of those
    // buffers may be smaller than that one.
    for (const upgrade_component_info_t& c : UPGRADE_COMPONENTS)
        f.push_back({c.version_key, FIELD_TEXT, member_offset(c.version), sizeof(agent_info_t::agent_version)});
    f.push_back(
        {"sys_version", FIELD_TEXT, member_offset(&agent_info_t::sys_version), sizeof(agent_info_t::sys_version)});
    f.push_back({"error_msg", FIELD_TEXT, member_offset(&agent_info_t::error_msg), sizeof(agent_info_t::error_msg)});
    f.push_back({"host_plat", FIELD_INT, member_offset(&agent_info_t::host_plat), 0});
    f.push_back({"host_type", FIELD_INT, member_offset(&agent_info_t::host_type), 0});
    f.push_back(
        {"sys_machine", FIELD_TEXT, member_offset(&agent_info_t::sys_machine), sizeof(agent_info_t::sys_machine)});
    for (const upgrade_component_info_t& c : UPGRADE_COMPONENTS)
        f.push_back({c.state_key, FIELD_STATE, member_offset(c.state), 0});
    return f;
}

const std::vector<agent_field>& agent_fields(void)
{
    // Built on first use. C++ makes this initialisation thread-safe, which matters because
    // documents are also filled on a worker thread.
    static const std::vector<agent_field> fields = make_agent_fields();
    return fields;
}

}  // namespace

// Fills `a` from an agent document: absent fields leave the record as it was, except the seven
// states, which read as -1 when absent. A text field is read only when it holds a string and an
// integer field reads 0 unless it holds an int32. When a key occurs twice, its first occurrence
// counts (as a look-up by key finds it). One pass over the document: each of its keys is matched
// against the fields starting after the last one found, so a document in the store's own order
// matches every key at the first comparison.
void db_fill_agent_info(const bson_t* doc, agent_info_t* a, bool with_error_msg)
{
    const std::vector<agent_field>& fields = agent_fields();
    static_assert(DB_AGENT_FIELDS_MAX <= 32, "the fields found are kept in a 32-bit mask");
    char* base = reinterpret_cast<char*>(a);
    uint32_t found = 0;
    // Prepares the record before the document is read. States start at -1, so one missing from the
    // document ends up as -1. When "error_msg" is not wanted, its bit is set in advance: the key
    // is then skipped if it turns up, and the pass can still reach `all`.
    for (size_t i = 0; i < fields.size(); i++) {
        if (fields[i].kind == FIELD_STATE) *reinterpret_cast<int*>(base + fields[i].offset) = -1;
        if (!with_error_msg && !strcmp(fields[i].key, "error_msg")) found |= 1u << i;
    }
    // A shift by 32 would be undefined, hence the separate case. With seven components the table
    // has 21 rows and `all` is 0x1fffff.
    const uint32_t all = fields.size() >= 32 ? 0xffffffffu : (1u << fields.size()) - 1;
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return;
    size_t next = 0;
    // Ends as soon as each row has been found, so trailing keys of a long document are not
    // visited.
    while (found != all && bson_iter_next(&it)) {
        const char* key = bson_iter_key(&it);
        for (size_t n = 0; n < fields.size(); n++) {
            // The search starts at `next` and wraps round. After "agent_id" matched row 0, `next`
            // is 1 and "zone_id" matches at once; after the last of 21 rows, 21 % 21 leads back to
            // row 0. A key the table lacks, such as "_id", is compared with the rows still open
            // and leaves `next` unchanged.
            size_t i = (next + n) % fields.size();
            if ((found & (1u << i)) || strcmp(key, fields[i].key) != 0) continue;
            // Marked before the type is checked: a text key holding a non-string leaves the buffer
            // as it was, and a later duplicate of the key is ignored even if that one is a string.
            found |= 1u << i;
            next = i + 1;
            const agent_field& f = fields[i];
            if (f.kind == FIELD_TEXT) {
                if (BSON_ITER_HOLDS_UTF8(&it)) str_strlcpy(base + f.offset, bson_iter_utf8(&it, nullptr), f.size);
            } else {
                *reinterpret_cast<int*>(base + f.offset) = BSON_ITER_HOLDS_INT32(&it) ? bson_iter_int32(&it) : 0;
            }
            break;
        }
    }
}

size_t db_agent_fields(bool with_error_msg, const char** out, size_t cap)
{
    size_t n = 0;
    for (const agent_field& f : agent_fields()) {
        if (!with_error_msg && !strcmp(f.key, "error_msg")) continue;
        // Checked before the write, so `out` is not overrun. A list that does not fit gives 0
        // instead of a shortened list, which would silently leave fields out of the record.
        if (n == cap) return 0;
        out[n++] = f.key;
    }
    return n;
}

bson_t* db_agent_query_opts(bool with_error_msg)
{
    const char* fields[DB_AGENT_FIELDS_MAX];
    size_t n = db_agent_fields(with_error_msg, fields, DB_AGENT_FIELDS_MAX);
    return __build_query_opts(fields, static_cast<int>(n));
}

int db_get_agent_info(uint32_t agent, agent_info_t* ainfo)
{
    if (!s_db_client || !ainfo) return -1;
    char id[16];
    // The documents store the id as text, so the filter must compare with a string. The longest
    // value, 4294967295, needs 11 bytes with its terminator.
    str_snprintf(id, sizeof(id), "%u", agent);
    mongoc_collection_t* coll = mongoc_client_get_collection(s_db_client, s_db_name.c_str(), s_tab_agent.c_str());
    if (!coll) {
        LOG_OUT(ET_WARN, "fail to get db %s collection %s for query agent.", s_db_name.c_str(), s_tab_agent.c_str());
        reconnect_mongodb();
        return -1;
    }
    if (!s_agent_info_opts) s_agent_info_opts = db_agent_query_opts(true);
    bson_t* filter = BCON_NEW("agent_id", BCON_UTF8(id));
    if (!filter) {
        // "fiter" in this and the other filter messages is kept as log readers expect it.
        LOG_OUT(ET_WARN, "fail to new fiter bson for update get agent:%s", id);
        return db_read_abort(coll);
    }
    int ret = 0;
    // The query is sent by the first mongoc_cursor_next, so an error seen before that concerns the
    // setup of the cursor, not the server's answer.
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, s_agent_info_opts, nullptr);
    const bson_t* doc = nullptr;
    bson_error_t err;
    if (!mongoc_cursor_error(cursor, &err) && mongoc_cursor_next(cursor, &doc)) {
        // The document belongs to the cursor and is gone once that is destroyed, so the texts are
        // copied into the record here.
        db_fill_agent_info(doc, ainfo, true);
        // The last value is the application rules' state under a second "brand_upd_state" label;
        // kept as log readers expect it.
        LOG_OUT(ET_DEBUG,
                "get db agent agentid:%s, agent_version:%s, virus_db_version:%s, patch_db_version:%s, "
                "brand_db_version:%s,\t\t\tapp_db_version:%s,host_plat:%d, host_type:%d, agent_upd_state:%d, "
                "virus_upd_state:%d, patch_upd_state:%d, ioa_upd_state:%d,\t\t\tioc_upd_state:%d, "
                "brand_upd_state:%d, brand_upd_state:%d",
                ainfo->agentid, ainfo->agent_version, ainfo->virus_version, ainfo->patch_version, ainfo->brand_version,
                ainfo->app_version, ainfo->host_plat, ainfo->host_type, ainfo->agent_upd_state, ainfo->virus_upd_state,
                ainfo->patch_upd_state, ainfo->ioa_upd_state, ainfo->ioc_upd_state, ainfo->brand_upd_state,
                ainfo->app_upd_state);
    }
    // mongoc_cursor_next returns false both for no match and for a failure; this second check
    // tells them apart. No match keeps `ret` at 0 and leaves the record untouched.
    if (mongoc_cursor_error(cursor, &err)) {
        LOG_OUT(ET_WARN, "query agent %s fail:%s", id, err.message);
        ret = -1;
    }
    return db_read_end(filter, cursor, coll, ret);
}

// Builds the { "$set": ... } document of one agent write. Owner: the caller (bson_destroy).
typedef bson_t* (*agent_update_builder)(const void* arg);

// One update of the agent's document: collection, filter, then the update itself, so each failure
// is reported at its own step. Writes never reconnect.
static int update_agent_doc(uint32_t agent, const char* id, agent_update_builder build, const void* arg)
{
    // Comes before the update is sent and can block the loop while a bulk that holds this agent is
    // in flight.
    db_state_wait_for_agent(agent);
    mongoc_collection_t* coll = mongoc_client_get_collection(s_db_client, s_db_name.c_str(), s_tab_agent.c_str());
    if (!coll) {
        LOG_OUT(ET_WARN, "fail to get db %s collection %s for set agent.", s_db_name.c_str(), s_tab_agent.c_str());
        return -1;
    }
    bson_t* filter = BCON_NEW("agent_id", BCON_UTF8(id));
    if (!filter) {
        LOG_OUT(ET_WARN, "fail to new fiter %s bson", id);
        mongoc_collection_destroy(coll);
        return -1;
    }
    // The builder runs at once and its `arg` is not kept, so callers may pass the address of a
    // local variable.
    bson_t* update = build(arg);
    if (!update) {
        LOG_OUT(ET_WARN, "fail to new agent %s base bson", id);
        bson_destroy(filter);
        mongoc_collection_destroy(coll);
        return -1;
    }
    bson_error_t err;
    int ret = 0;
    // No upsert is requested, so an agent without a document does not get one, and the call still
    // counts as a success.
    if (!mongoc_collection_update_one(coll, filter, update, nullptr, nullptr, &err)) {
        LOG_OUT(ET_WARN, "fail to update agent collection, error: %s", err.message);
        ret = -1;
    }
    bson_destroy(update);
    bson_destroy(filter);
    mongoc_collection_destroy(coll);
    return ret;
}

static bson_t* build_versions_update(const void* arg)
{
    const agent_info_t* a = static_cast<const agent_info_t*>(arg);
    bson_t* update = bson_new();
    if (!update) return nullptr;
    bson_t set;
    bson_append_document_begin(update, "$set", -1, &set);
    for (int c = 0; c < UPGRADE_COMPONENT_COUNT; c++) {
        // "brand_db_version" belongs to the brand step and is not written here.
        if (c == UPGRADE_COMPONENT_BRAND) continue;
        // Texts are written as they stand, empty ones included, so a record that was only partly
        // filled would blank the other versions. Callers need to pass a complete record.
        bson_append_utf8(&set, UPGRADE_COMPONENTS[c].version_key, -1, a->*UPGRADE_COMPONENTS[c].version, -1);
    }
    bson_append_document_end(update, &set);
    return update;
}

int db_set_agent_info(uint32_t agent, const agent_info_t* ainfo)
{
    if (!s_db_client || !ainfo) return -1;
    char id[16];
    str_snprintf(id, sizeof(id), "%u", agent);
    return update_agent_doc(agent, id, build_versions_update, ainfo);
}

// Borrowed pointers for build_text_update; they have to stay valid only while update_agent_doc
// runs.
struct text_field {
    const char* key;
    const char* str;
};

static bson_t* build_text_update(const void* arg)
{
    const text_field* f = static_cast<const text_field*>(arg);
    return BCON_NEW("$set", "{", f->key, BCON_UTF8(f->str), "}");
}

int db_set_upgrade_error_msg(uint32_t agent, const char* key, const char* str)
{
    // Logged before the arguments are checked, so a refused call leaves a trace too; this is why
    // nulls are replaced in the message.
    LOG_OUT(ET_INFO, "set agent %u %s set %s", agent, key ? key : "(null)", str ? str : "(null)");
    if (!s_db_client || !key || !str) return -1;
    char id[16];
    str_snprintf(id, sizeof(id), "%u", agent);
    const text_field f = {key, str};
    return update_agent_doc(agent, id, build_text_update, &f);
}

int db_get_upgrade_state(uint32_t agent, const char* key, int* state)
{
    if (!s_db_client || !key || !state) return -1;
    char id[16];
    str_snprintf(id, sizeof(id), "%u", agent);
    mongoc_collection_t* coll = mongoc_client_get_collection(s_db_client, s_db_name.c_str(), s_tab_agent.c_str());
    if (!coll) {
        LOG_OUT(ET_WARN, "fail to get db %s collection %s for get agent.", s_db_name.c_str(), s_tab_agent.c_str());
        reconnect_mongodb();
        return -1;
    }
    bson_t* filter = BCON_NEW("agent_id", BCON_UTF8(id));
    if (!filter) {
        LOG_OUT(ET_WARN, "fail to new fiter %s bson", id);
        return db_read_abort(coll);
    }
    int ret = 0;
    // No projection is given, so the whole document comes back and any field name can be asked
    // for.
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, nullptr, nullptr);
    const bson_t* doc = nullptr;
    bson_error_t err;
    if (!mongoc_cursor_error(cursor, &err) && mongoc_cursor_next(cursor, &doc)) {
        bson_iter_t it;
        // A missing key skips the assignment, so the caller's starting value tells "no such field"
        // from a stored 0. A field of another type, an int64 for instance, cannot be told from 0.
        if (bson_iter_init_find(&it, doc, key)) {
            *state = BSON_ITER_HOLDS_INT32(&it) ? bson_iter_int32(&it) : 0;
            LOG_OUT(ET_DEBUG, "get db agent agentid:%s, %s:%d", id, key, *state);
        }
    }
    if (mongoc_cursor_error(cursor, &err)) {
        LOG_OUT(ET_WARN, "query agent %s fail:%s", id, err.message);
        ret = -1;
    }
    return db_read_end(filter, cursor, coll, ret);
}

int get_agent_count(void)
{
    if (!s_db_client) return -1;
    mongoc_collection_t* coll = mongoc_client_get_collection(s_db_client, s_db_name.c_str(), s_tab_agent.c_str());
    if (!coll) {
        LOG_OUT(ET_WARN, "fail to get db %s collection %s", s_db_name.c_str(), s_tab_agent.c_str());
        return -1;
    }
    // The count command on the whole collection (no filter): answered from the collection's
    // metadata, where an aggregation would read every document. It sizes get_all_agent's block.
    bson_error_t err;
    // The result is an estimate and includes documents marked deleted, so it serves as a size hint
    // and a connection check, not as the number of live agents.
    int64_t count = mongoc_collection_estimated_document_count(coll, nullptr, nullptr, nullptr, &err);
    mongoc_collection_destroy(coll);
    if (count < 0) {
        LOG_OUT(ET_WARN, "fail to query agent count: %s", err.message);
        return -1;
    }
    LOG_OUT(ET_DEBUG, "get agent count: %d", static_cast<int>(count));
    return static_cast<int>(count);
}

int get_all_agent(multi_agent_t** multi)
{
    if (!multi) return -1;
    *multi = nullptr;
    if (!s_db_client) return -1;
    int count = get_agent_count();
    if (count < 0) return -1;

    mongoc_collection_t* coll = mongoc_client_get_collection(s_db_client, s_db_name.c_str(), s_tab_agent.c_str());
    if (!coll) {
        LOG_OUT(ET_WARN, "fail to get db %s collection %s for get all agent.", s_db_name.c_str(), s_tab_agent.c_str());
        reconnect_mongodb();
        return -1;
    }
    // A document without a "deleted" field does not match an equality with 0 and is left out of
    // the result.
    bson_t* filter = BCON_NEW("deleted", "{", "$eq", BCON_INT32(0), "}");
    if (!filter) {
        LOG_OUT(ET_WARN, "fail to new filter bson for query agent.");
        return db_read_abort(coll);
    }
    if (!s_all_agent_opts) s_all_agent_opts = db_agent_query_opts(false);

    int ret = 0;
    bson_error_t err;
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, s_all_agent_opts, nullptr);
    multi_agent_t* block = nullptr;
    if (mongoc_cursor_error(cursor, &err)) {
        LOG_OUT(ET_WARN, "query all agent fail:%s", err.message);
        ret = -1;
    }
    // The 50 spare records keep the capacity above zero for an empty collection and absorb some
    // agents added after the count.
    size_t capacity = static_cast<size_t>(count) + 50;
    if (ret == 0) {
        size_t bytes = sizeof(multi_agent_t) + capacity * sizeof(agent_info_t);
        // The zeroing is needed, not just tidy: db_fill_agent_info leaves absent fields alone, so
        // they read as empty or 0, and "error_msg", which is not fetched here, stays empty. It
        // also starts block->count at 0.
        block = static_cast<multi_agent_t*>(calloc(1, bytes));
        if (!block) {
            LOG_OUT(ET_WARN, "fail to malloc mem %zu from get all agent.", bytes);
            ret = -1;
        }
    }
    if (ret == 0) {
        const bson_t* doc = nullptr;
        while (!mongoc_cursor_error(cursor, &err) && mongoc_cursor_more(cursor) &&
               static_cast<size_t>(block->count) < capacity && mongoc_cursor_next(cursor, &doc)) {
            block->count++;
            agent_info_t* rec = &block->info[block->count - 1];
            db_fill_agent_info(doc, rec, false);
            LOG_OUT(ET_DEBUG, "agent_id:%s", rec->agentid);
            // Grows as soon as the last slot is filled, so the capacity test in the loop condition
            // does not cut the list short. With a count of 100 the capacity is 150; filling record
            // 150 makes it 200, and records 150 to 199 are zeroed.
            if (capacity <= static_cast<size_t>(block->count)) {
                // Documents added between the count and the find: room for 50 more, zero-filled.
                size_t grown = capacity + 50;
                void* p = realloc(block, sizeof(multi_agent_t) + grown * sizeof(agent_info_t));
                // A failed realloc leaves the old block allocated, so it is freed here. With `ret`
                // at -1 the error check after the loop is skipped.
                if (!p) {
                    LOG_OUT(ET_WARN, "fail to malloc mem %zu from get all agent.",
                            sizeof(multi_agent_t) + grown * sizeof(agent_info_t));
                    free(block);
                    block = nullptr;
                    ret = -1;
                    break;
                }
                block = static_cast<multi_agent_t*>(p);
                memset(&block->info[capacity], 0, 50 * sizeof(agent_info_t));
                capacity = grown;
            }
        }
        // A cursor that fails midway has already delivered some records. They are dropped, so a
        // caller does not mistake part of the fleet for all of it.
        if (ret == 0 && mongoc_cursor_error(cursor, &err)) {
            LOG_OUT(ET_WARN, "query online agent fail:%s", err.message);
            free(block);
            block = nullptr;
            ret = -1;
        }
    }
    bson_destroy(filter);
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
    if (ret == -1) {
        reconnect_mongodb();
        return -1;
    }
    LOG_OUT(ET_INFO, "get agent_info collection agent count:%d", block->count);
    *multi = block;
    return 0;
}

// ---- runtime agent table ----

int agent_table_attach(void)
{
    // The handle is written straight into g_rdb, which the look-ups below test for null before
    // using the table.
    return rdb_attach(&g_rdb);
}

void agent_table_detach(void)
{
    if (g_rdb) rdb_detach(&g_rdb);
}

int get_agent_status(uint32_t agentid)
{
    // 0 stands for "not attached" and "not in the table" alike; is_agent_present tells these two
    // apart.
    if (!g_rdb) return 0;
    agent_db_t rec;
    memset(&rec, 0, sizeof(rec));
    if (rdb_get_agent(&g_rdb, agentid, &rec) != 0) return 0;
    return rec.state;
}

// Both -1 and -2 are non-zero, so callers must compare with 1 and not use the result as a truth
// value.
int is_agent_present(uint32_t agentid, UpdFlagMsgType flag_msg_type)
{
    if (!g_rdb) {
        LOG_OUT(ET_WARN, "g_rdb is not init.");
        return -1;
    }
    agent_db_t rec;
    memset(&rec, 0, sizeof(rec));
    if (rdb_get_agent(&g_rdb, agentid, &rec) == 0) return 1;
    // The message type plays no part in the look-up itself; it only selects the result and the log
    // text of a miss.
    if (flag_msg_type == UPD_FLAG_MSG_TYPE_HELLO) {
        LOG_OUT(ET_INFO, "fail to get agent %u rdb info. but msg type is hello", agentid);
        return -2;
    }
    LOG_OUT(ET_INFO, "fail to get agent %u rdb info.", agentid);
    return 0;
}
