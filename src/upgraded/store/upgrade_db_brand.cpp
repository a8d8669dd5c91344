// Brand versions by zone: the brand resource file (cached while its size and modification time
// stay the same) and the walk up the zone tree in "server_zone". A look-up runs for every agent
// whose brand is compared, so a broken or missing file (or database) would warn once per agent:
// those warnings are limited per call site.
#include <fcntl.h>
#include <jansson.h>
#include <mongoc/mongoc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "autolog.h"
#include "dirutils.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "str_util.h"

// The parsed resource file, kept while the file's size and modification time stay the same.
// "_branch" (for brand) is kept: the name is the one the brand reader is documented with.
struct _branch_conf_meta {
    bool active;          // the last status query of the file succeeded
    json_t* json_root;    // parsed file, owned here; null when none is cached
    int64_t conf_size;    // file size when json_root was parsed
    int64_t modify_time;  // modification time (whole seconds) when json_root was parsed
};

static _branch_conf_meta s_meta = {false, nullptr, 0, 0};

static const char* const BRAND_RES_PATH = "/data/download/product/edr/brand_res.json";

void db_brand_reset_for_test(void)
{
    if (s_meta.json_root) json_decref(s_meta.json_root);
    s_meta = {false, nullptr, 0, 0};
}

// The brand version of `zone_id` in the parsed resource file `doc` ("brands" → "<zone>_res" →
// "version", the zone's name in lower case); 0 and `binfo` filled (for type 1), else 1.
static int brand_version_from(json_t* doc, int type, const char* zone_id, brand_info_t* binfo)
{
    json_t* brands = json_object_get(doc, "brands");
    if (!brands || !json_is_object(brands)) {
        LOG_OUT_LIMITED(ET_WARN, "brands object is param invalid!");
        return 1;
    }
    char key[4096];
    size_t n = 0;
    for (const char* p = zone_id; *p && n < sizeof(key) - 5; p++)
        key[n++] = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    key[n] = '\0';
    str_strlcpy(key + n, "_res", sizeof(key) - n);
    json_t* entry = json_object_get(brands, key);
    if (!entry || !json_is_object(entry)) {
        LOG_OUT(ET_DEBUG, "the zone:%s not group brands info", zone_id);
        return 1;
    }
    json_t* version = json_object_get(entry, "version");
    if (!version || !json_is_string(version)) {
        LOG_OUT_LIMITED(ET_WARN, "failed to get brand version");
        return 1;
    }
    const char* text = json_string_value(version);
    if (!text) {
        LOG_OUT_LIMITED(ET_WARN, "failed to dumps brand version");
        return 1;
    }
    if (type == 1) str_strlcpy(binfo->brand_version, text, sizeof(binfo->brand_version));
    return 0;
}

int do_get_brand_tgz_version(int type, const char* zone_id, brand_info_t* binfo)
{
    if (!zone_id || !binfo) {
        LOG_OUT(ET_WARN, "do_get_brand_tgz_version param wrong");
        return 1;
    }
    char path[4096];
    if (!dirutils_sysroot_path(BRAND_RES_PATH, path, sizeof(path))) str_strlcpy(path, BRAND_RES_PATH, sizeof(path));

    // The cached parse still holds while the file keeps its size and modification time: a stat
    // tells, and the file is opened (created when missing) only when it must be read.
    struct stat st;
    if (s_meta.active && s_meta.json_root && stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
        s_meta.conf_size == static_cast<int64_t>(st.st_size) && s_meta.modify_time == static_cast<int64_t>(st.st_mtime))
        return brand_version_from(s_meta.json_root, type, zone_id, binfo);

    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_OUT_LIMITED(ET_ERROR, "create file [%s] failed: %m", path);
        return 1;
    }

    int ret = 1;
    bool locked = false;
    json_t* doc = nullptr;      // the document used by this call
    json_t* own_doc = nullptr;  // set when the document is not cached and is released here
    bool need_read = true;
    if (fstat(fd, &st) != 0) {
        LOG_OUT_LIMITED(ET_WARN, "fstat %s failed: %m", path);
        s_meta.active = false;
        if (s_meta.json_root) {
            json_decref(s_meta.json_root);
            s_meta.json_root = nullptr;
        }
    } else {
        s_meta.active = true;
        if (s_meta.json_root && s_meta.conf_size == static_cast<int64_t>(st.st_size) &&
            s_meta.modify_time == static_cast<int64_t>(st.st_mtime)) {
            doc = s_meta.json_root;
            need_read = false;
        } else {
            s_meta.conf_size = st.st_size;
            s_meta.modify_time = st.st_mtime;
            if (s_meta.json_root) {
                json_decref(s_meta.json_root);
                s_meta.json_root = nullptr;
            }
        }
    }

    if (need_read) {
        // The writing component holds the lock while it rewrites the file: never wait for it.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            LOG_OUT_LIMITED(ET_WARN, "flock %s failed: %m", path);
            goto finish;
        }
        locked = true;
        json_error_t jerr;
        json_t* parsed = json_loadfd(fd, JSON_DECODE_ANY, &jerr);
        if (!parsed) {
            LOG_OUT_LIMITED(ET_WARN, "fail to json_load_file %s: %s", path, jerr.text);
            goto finish;
        }
        if (s_meta.active) {
            s_meta.json_root = parsed;
            LOG_OUT(ET_INFO, "cache branch config[%s], conf_size = %u, modify_time = %u", path,
                    static_cast<unsigned>(s_meta.conf_size), static_cast<unsigned>(s_meta.modify_time));
        } else {
            own_doc = parsed;
        }
        doc = parsed;
    }

    ret = brand_version_from(doc, type, zone_id, binfo);

finish:
    if (locked) flock(fd, LOCK_UN);
    close(fd);
    if (own_doc) json_decref(own_doc);
    return ret;
}

int db_get_brand_version(int type, const char* zone_id, brand_info_t* binfo)
{
    mongoc_client_t* client = db_client();
    if (!client || !zone_id || !binfo) {
        LOG_OUT_LIMITED(ET_WARN, "db_get_brand_version param wrong");
        return -1;
    }
    std::vector<std::string> zones;
    zones.push_back("default");
    char path_buf[4096];
    memset(path_buf, 0, sizeof(path_buf));

    mongoc_collection_t* coll = mongoc_client_get_collection(client, db_name(), "server_zone");
    if (!coll) {
        LOG_OUT_LIMITED(ET_WARN, "fail to get db %s collection server_zone for get agent.", db_name());
        reconnect_mongodb();
        return -1;
    }
    bson_t* filter = BCON_NEW("zone_id", BCON_UTF8(zone_id));
    if (!filter) {
        // "fiter" is kept as log readers expect it.
        LOG_OUT(ET_WARN, "fail to new fiter %s bson", zone_id);
        return db_read_abort(coll);
    }

    int ret = 0;
    bson_error_t err;
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, nullptr, nullptr);
    const bson_t* doc = nullptr;
    while (!mongoc_cursor_error(cursor, &err) && mongoc_cursor_next(cursor, &doc)) {
        bson_iter_t it;
        if (bson_iter_init_find(&it, doc, "path") && BSON_ITER_HOLDS_UTF8(&it))
            str_strlcpy(path_buf, bson_iter_utf8(&it, nullptr), sizeof(path_buf));
        if (!str_split(path_buf, ",", zones)) {
            LOG_OUT_LIMITED(ET_WARN, "failed to split root ou path: %s", path_buf);
            ret = -1;
            break;
        }
        // Nearest ancestor first; "default" (the first entry) is tried last.
        for (size_t i = zones.size(); i-- > 0;) {
            if (do_get_brand_tgz_version(type, zones[i].c_str(), binfo) == 0) {
                if (type == 0) str_strlcpy(binfo->zone_id, zones[i].c_str(), sizeof(binfo->zone_id));
                break;
            }
            LOG_OUT(ET_DEBUG, "fail to get %s brand version", zone_id);
        }
    }
    if (ret == 0 && mongoc_cursor_error(cursor, &err)) {
        LOG_OUT_LIMITED(ET_WARN, "query zone %s fail:%s", zone_id, err.message);
        ret = -1;
    }
    return db_read_end(filter, cursor, coll, ret);
}

int do_get_zone_id_or_version(int type, const char* zone_id, brand_info_t* binfo)
{
    if (!zone_id || !binfo) {
        LOG_OUT(ET_WARN, "do_get_zone_id_or_version param wrong");
        return -1;
    }
    if (do_get_brand_tgz_version(type, zone_id, binfo) == 0) {
        str_strlcpy(binfo->zone_id, zone_id, sizeof(binfo->zone_id));
        return 0;
    }
    LOG_OUT(ET_DEBUG, "no brand info, get the agent father");
    if (db_get_brand_version(type, zone_id, binfo) == 0) return 0;
    LOG_OUT_LIMITED(ET_WARN, "fail to get %s brand version", zone_id);
    return -1;
}
