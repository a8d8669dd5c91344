// The manager's own platform version in its device document, so the console shows what is
// installed. The device is found by the machine id that the installation's control script prints.
#include <mongoc/mongoc.h>

#include <cstring>
#include <string>

#include "autolog.h"
#include "ini_file.h"
#include "shell.h"
#include "store/store.h"
#include "str_util.h"
#include "upgrade_settings.h"

// `text` as one shell word: in single quotes, each quote inside written as '\''.
static std::string shell_quoted(const char* text)
{
    std::string out = "'";
    for (const char* p = text; *p; p++) {
        if (*p == '\'') out += "'\\''";
        else out += *p;
    }
    out += "'";
    return out;
}

int get_device_id(char* device_id, size_t len)
{
    if (!device_id) {
        LOG_OUT(ET_ERROR, "device id is null");
        return -1;
    }
    device_id[0] = '\0';
    // The installation directory may hold spaces or shell characters: quoted, it names the script
    // and nothing else. A command that does not fit is not run cut short.
    std::string script = std::string(upgrade_mgr_dir()) + "/bin/cascade/mgr_ctrl.sh";
    std::string cmd = shell_quoted(script.c_str()) + " --get_machineID";
    if (cmd.size() > 4095) {
        LOG_OUT(ET_ERROR, "machine id command too long: %zu characters", cmd.size());
        return -1;
    }
    return shell_execute(cmd.c_str(), device_id, len + 1) == 0 ? 0 : -1;
}

int db_set_system_version(void)
{
    char machine_id[4096];
    memset(machine_id, 0, sizeof(machine_id));
    if (get_device_id(machine_id, sizeof(machine_id) - 1) != 0) {
        LOG_OUT(ET_ERROR, "fail to get device id");
        return -1;
    }

    char path[260];
    str_snprintf(path, sizeof(path), "%s/config/plat_version.conf", upgrade_mgr_dir());
    ini_file* ini = ini_file_load(path);
    if (!ini) {
        LOG_OUT(ET_ERROR, "fail to open file:%s", path);
        return -1;
    }
    const char* version = ini_file_get(ini, "local", "manager");
    if (!version) {
        LOG_OUT(ET_ERROR, "fail to get mgr version, file:%s", path);
        ini_file_free(ini);
        return -1;
    }
    LOG_OUT(ET_INFO, "set system version: %s", version);

    mongoc_client_t* client = db_client();
    mongoc_collection_t* coll = client ? mongoc_client_get_collection(client, db_name(), db_tab_device()) : nullptr;
    if (!coll) {
        LOG_OUT(ET_ERROR, "fail to get db %s collection %s for set system_version.", db_name(), db_tab_device());
        ini_file_free(ini);
        return -1;
    }

    int ret = -1;
    bson_t* filter = BCON_NEW("device_id", BCON_UTF8(machine_id));
    bson_t* update = nullptr;
    if (!filter) {
        LOG_OUT(ET_ERROR, "fail to new fiter bson");
    } else if (!(update = BCON_NEW("$set", "{", "system_version", BCON_UTF8(version), "}"))) {
        LOG_OUT(ET_ERROR, "fail to update system_version:%s", version);
    } else {
        // No upsert: the device document belongs to the service that registers devices.
        bson_error_t err;
        if (!mongoc_collection_update_one(coll, filter, update, nullptr, nullptr, &err))
            LOG_OUT(ET_ERROR, "fail to update device_registration collection, error: %s", err.message);
        else ret = 0;
    }
    if (update) bson_destroy(update);
    if (filter) bson_destroy(filter);
    mongoc_collection_destroy(coll);
    ini_file_free(ini);
    return ret;
}
