// The manager's version catalogue (what it offers per component and agent platform), its
// installation directory, and the lite-edition answer.
#include "rules/rules.h"
#include "rules/rules_internal.h"

#include <cstdio>
#include <cstring>

#include "autolog.h"
#include "dirutils.h"
#include "ini_file.h"
#include "str_util.h"
#include "upgrade_settings.h"

// Loads the version texts the manager offers from an ini file into one process-wide record, and
// keeps the installation directory that the file's path is built from. A refresh runs in a fixed
// order: resolve the directory, load the file, then clear and refill the record in place, so a
// failure in the first two steps leaves the record untouched. Readers get the live globals rather
// than copies. The lite-edition answer is independent of this and is cached on its own.
version_info_t g_agent_version;
char g_mgr_dir[260];

const char* upgrade_mgr_dir(void)
{
    return g_mgr_dir;
}

const version_info_t& mgr_catalogue(void)
{
    return g_agent_version;
}

int mgr_dir_refresh(const char* at_path)
{
    char dir[sizeof(g_mgr_dir)];
    // Resolving into a local buffer keeps a failed call from damaging g_mgr_dir, which is
    // overwritten only after success.
    if (dirutils_path_transform(at_path, dir, sizeof(dir)) != 0) return -1;
    str_strlcpy(g_mgr_dir, dir, sizeof(g_mgr_dir));
    return 0;
}

// -1 until the marker file has been looked at; then 0 or 1 for the rest of the process.
static int s_mgr_lite_type = -1;

// Copies section/key into `field` (63 characters at most); true when the key exists.
static bool read_key(ini_file* ini, const char* section, const char* key, char* field, size_t size)
{
    const char* value = ini_file_get(ini, section, key);
    // A missing key leaves `field` as it was, so the caller must have cleared it or must supply a
    // default.
    if (!value) return false;
    str_strlcpy(field, value, size);
    return true;
}

void get_mgr_path(void)
{
    if (mgr_dir_refresh("@/../") != 0) {
        // Without the installation directory there is no version file to read: keep what we had.
        LOG_OUT(ET_WARN, "fail to resolve manager install dir");
        return;
    }
    LOG_OUT(ET_INFO, "manager install dir: %s", g_mgr_dir);

    char path[260];
    str_snprintf(path, sizeof(path), "%s/config/plat_version.conf", g_mgr_dir);
    ini_file* ini = ini_file_load(path);
    if (!ini) {
        LOG_OUT(ET_WARN, "fail to open file:%s", path);
        return;
    }

    version_info_t& v = g_agent_version;
    // Clearing waits until the file has loaded, and it stops a key that has since been removed
    // from keeping its old version. With only "manager" under [local], mgr_version is filled, the
    // agent fields stay "", and the defaults below give "0", "0.0" and "0".
    memset(&v, 0, sizeof(v));

    // The result is ignored here and for the other plain reads: a missing key simply leaves the
    // cleared "".
    read_key(ini, "local", "agent_32", v.agent_linux32, sizeof(v.agent_linux32));
    read_key(ini, "local", "agent", v.agent_linux64, sizeof(v.agent_linux64));
    read_key(ini, "local", "agent_os5", v.agent_linuxo5, sizeof(v.agent_linuxo5));
    read_key(ini, "local", "agent_win32", v.agent_win32, sizeof(v.agent_win32));
    read_key(ini, "local", "agent_win", v.agent_win64, sizeof(v.agent_win64));
    read_key(ini, "local", "agent_darwin", v.agent_darwin, sizeof(v.agent_darwin));
    read_key(ini, "local", "agent_dom", v.agent_dom, sizeof(v.agent_dom));
    read_key(ini, "local", "agent_mips64", v.agent_mips64, sizeof(v.agent_mips64));
    read_key(ini, "local", "agent_aarch64", v.agent_aarch64, sizeof(v.agent_aarch64));
    read_key(ini, "local", "agent_sw_64", v.agent_sw_64, sizeof(v.agent_sw_64));
    read_key(ini, "local", "agent_loongarch64", v.agent_loongarch64, sizeof(v.agent_loongarch64));
    read_key(ini, "local", "virus", v.virus, sizeof(v.virus));
    if (read_key(ini, "local", "patchs", v.patch, sizeof(v.patch))) LOG_OUT(ET_INFO, "get patch version:%s.", v.patch);
    if (read_key(ini, "local", "manager", v.mgr_version, sizeof(v.mgr_version)))
        LOG_OUT(ET_INFO, "get manager version:%s.", v.mgr_version);

    // The default applies only when the key is absent; an empty value returned by ini_file_get
    // would be copied as "". The same holds for the next two sections, which also use the key
    // "manager".
    if (read_key(ini, "ioa", "manager", v.ioa_engine, sizeof(v.ioa_engine))) {
        LOG_OUT(ET_INFO, "get ioa engine version:%s.", v.ioa_engine);
    } else {
        str_strlcpy(v.ioa_engine, "0", sizeof(v.ioa_engine));
        LOG_OUT(ET_INFO, "mgr ioa engine version is null, init ioa_engine = 0");
    }
    if (read_key(ini, "ioc_threats_domain", "manager", v.ioc_engine, sizeof(v.ioc_engine))) {
        LOG_OUT(ET_INFO, "get ioc engine version:%s.", v.ioc_engine);
    } else {
        str_strlcpy(v.ioc_engine, "0.0", sizeof(v.ioc_engine));
        LOG_OUT(ET_INFO, "mgr ioc engine versionis null, init ioc_engine = 0.0");
    }
    if (read_key(ini, "behaviorctrl", "manager", v.app_version, sizeof(v.app_version))) {
        LOG_OUT(ET_INFO, "get behaviorctrl rules version:%s.", v.app_version);
    } else {
        str_strlcpy(v.app_version, "0", sizeof(v.app_version));
        LOG_OUT(ET_INFO, "mgr app version is null, default app_version = 0");
    }

    LOG_OUT(ET_INFO,
            "get agent version, linux32:%s linux64:%s linuxo5:%s win32:%s win64:%smac:%s dom:%s virus:%s "
            "patch:%s ioa_engine:%s ioc_engine:%s \t\t\tapp_version:%s manager:%s",
            v.agent_linux32, v.agent_linux64, v.agent_linuxo5, v.agent_win32, v.agent_win64, v.agent_darwin,
            v.agent_dom, v.virus, v.patch, v.ioa_engine, v.ioc_engine, v.app_version, v.mgr_version);

    // Freeing is possible here because read_key copied each value into the record.
    ini_file_free(ini);
}

int oste_get_mgr_type(void)
{
    if (s_mgr_lite_type != -1) return s_mgr_lite_type;

    // Set before the lookup, so an unresolved path or a failed open is cached as 0 too, and a
    // marker created later goes unnoticed until the cache is reset.
    s_mgr_lite_type = 0;
    char path[4096];
    // Nonzero means success here, unlike dirutils_path_transform above, which returns 0.
    if (dirutils_sysroot_path("/zt/dc/config/version_lite_flag", path, sizeof(path))) {
        FILE* fp = fopen(path, "r");
        // Being able to open the marker is enough; its contents are not read.
        if (fp) {
            fclose(fp);
            s_mgr_lite_type = 1;
        }
    }
    return s_mgr_lite_type;
}

void rules_reset_mgr_type_for_test(void)
{
    s_mgr_lite_type = -1;
}
