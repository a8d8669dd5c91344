// The database an installation is configured for, read as the service reads it.
#include <mongoc/mongoc.h>

#include <cstdio>

#include "business.h"
#include "ctl.h"
#include "dirutils.h"
#include "ini_file.h"

// Settles which database to use and manages the driver's lifetime around one client. Values given
// by the caller win, then the ini file, then built-in defaults, with the business store as a last
// source for the URI. Opening installs this handler, which passes on only errors, and starts the
// driver; closing shuts it down for good, so a process gets one open and close.
static void quiet_log(mongoc_log_level_t level, const char* domain, const char* message, void*)
{
    if (level <= MONGOC_LOG_LEVEL_ERROR) fprintf(stderr, "upgradectl: %s: %s\n", domain, message);
}

bool ctl_db_resolve(ctl_db_target& t)
{
    if (t.config.empty()) {
        char path[4096];
        if (dirutils_path_transform("@/../config/mongodb.ini", path, sizeof(path)) == 0) t.config = path;
    }
    ini_file* ini = t.config.empty() ? nullptr : ini_file_load(t.config.c_str());
    auto setting = [&](std::string& v, const char* section, const char* key, const char* def) {
        const char* s = ini ? ini_file_get(ini, section, key) : nullptr;
        if (v.empty()) v = s ? s : def;
    };
    // An empty default leaves the URI open for the business store below.
    setting(t.uri, "config", "url", "");
    setting(t.db, "db", "name", "tervane_edr");
    setting(t.coll, "table", "agent", "agent_info");
    if (ini) ini_file_free(ini);
    if (t.uri.empty()) {
        // The zeroed extra byte keeps the text terminated even if all 128 bytes are filled.
        char buf[129] = {0};
        if (get_business_value("mongo", "default_mongodb_url", 0, 1, buf, 128) >= 0) t.uri = buf;
    }
    if (t.uri.empty()) {
        fprintf(stderr, "upgradectl: no database URI in %s nor in the business store; pass --uri\n",
                t.config.empty() ? "mongodb.ini" : t.config.c_str());
        return false;
    }
    return true;
}

std::string ctl_config_dir(const ctl_db_target& t)
{
    size_t slash = t.config.rfind('/');
    // "/opt/x/config/mongodb.ini" gives "/opt/x/config"; a bare file name gives the current
    // directory.
    return slash == std::string::npos ? std::string(".") : t.config.substr(0, slash);
}

mongoc_client_t* ctl_db_open(const ctl_db_target& t, const char* appname)
{
    mongoc_log_set_handler(quiet_log, nullptr);
    mongoc_init();
    bson_error_t err;
    mongoc_uri_t* muri = mongoc_uri_new_with_error(t.uri.c_str(), &err);
    if (!muri) {
        // The driver's message names the part it could not parse, never the password.
        fprintf(stderr, "upgradectl: bad database URI: %s\n", err.message);
        // Each failing path undoes mongoc_init itself, since the caller gets no client to pass to
        // ctl_db_close.
        mongoc_cleanup();
        return nullptr;
    }
    // An operator's command should say soon that the database is not there.
    if (!mongoc_uri_has_option(muri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS))
        mongoc_uri_set_option_as_int32(muri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 5000);
    mongoc_client_t* client = mongoc_client_new_from_uri(muri);
    // The client keeps its own copy of the URI.
    mongoc_uri_destroy(muri);
    if (client) mongoc_client_set_appname(client, appname);
    else mongoc_cleanup();
    return client;
}

void ctl_db_close(mongoc_client_t* client)
{
    if (!client) return;
    mongoc_client_destroy(client);
    mongoc_cleanup();
}
