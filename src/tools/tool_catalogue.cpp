// The manager's version catalogue and brand assignments, read the way the service reads them.
#include "tool_catalogue.h"

#include <jansson.h>

#include <cctype>
#include <cstring>
#include <map>

#include "dirutils.h"
#include "ini_file.h"
#include "str_util.h"
#include "upgrade_types.h"

// Loads the version catalogue through one table of section, key, target field and default, and
// picks from the filled struct the agent version that fits a platform or CPU. Brand versions take
// a separate path: they come from a JSON file, looked up by zone with a fallback entry, and are
// kept in a static map.
bool tool_read_catalogue(const char* path, version_info_t* out)
{
    ini_file* ini = path ? ini_file_load(path) : nullptr;
    if (!ini) return false;
    // A field the table below does not list stays zero after a successful read.
    memset(out, 0, sizeof(*out));
    struct key_t {
        const char* section;
        const char* key;
        char* field;
        const char* def;
    } keys[] = {
        {"local", "agent_32", out->agent_linux32, ""},
        {"local", "agent", out->agent_linux64, ""},
        {"local", "agent_os5", out->agent_linuxo5, ""},
        {"local", "agent_win32", out->agent_win32, ""},
        {"local", "agent_win", out->agent_win64, ""},
        {"local", "agent_darwin", out->agent_darwin, ""},
        {"local", "agent_dom", out->agent_dom, ""},
        {"local", "agent_mips64", out->agent_mips64, ""},
        {"local", "agent_aarch64", out->agent_aarch64, ""},
        {"local", "agent_sw_64", out->agent_sw_64, ""},
        {"local", "agent_loongarch64", out->agent_loongarch64, ""},
        {"local", "virus", out->virus, ""},
        {"local", "patchs", out->patch, ""},
        {"local", "manager", out->mgr_version, ""},
        {"ioa", "manager", out->ioa_engine, "0"},
        {"ioc_threats_domain", "manager", out->ioc_engine, "0.0"},
        {"behaviorctrl", "manager", out->app_version, "0"},
    };
    for (const key_t& k : keys) {
        const char* v = ini_file_get(ini, k.section, k.key);
        // The limit of 64 applies to every row, so each field in the table needs at least 64
        // bytes. A missing key takes the row's default: without "manager" in [ioa], ioa_engine
        // becomes "0".
        str_strlcpy(k.field, v ? v : k.def, 64);
    }
    ini_file_free(ini);
    return true;
}

static const char* domestic_agent(const version_info_t& c, const char* machine)
{
    // The null test must come first, since strcmp may not be given a null pointer.
    if (!machine || !*machine || !strcmp(machine, "x86_64")) return c.agent_dom;
    if (!strcmp(machine, "mips64")) return c.agent_mips64;
    if (!strcmp(machine, "aarch64")) return c.agent_aarch64;
    if (!strcmp(machine, "sw_64")) return c.agent_sw_64;
    if (!strcmp(machine, "loongarch64")) return c.agent_loongarch64;
    if (!strcmp(machine, "i386") || !strcmp(machine, "i686")) return c.agent_linux32;
    return "";  // the service offers such an agent nothing
}

// The result points into `c` or at a literal, so the caller must keep `c` alive while using it.
const char* tool_catalogue_agent(const version_info_t& c, int host_plat, const char* sys_machine)
{
    switch (host_plat) {
    case PLAT_AGENT_WIN32: return c.agent_win32;
    case PLAT_AGENT_WIN64: return c.agent_win64;
    case PLAT_AGENT_LINUX32: return c.agent_linux32;
    case PLAT_AGENT_LINUX64: return c.agent_linux64;
    case PLAT_AGENT_LINUX_O5: return c.agent_linuxo5;
    case PLAT_AGENT_DARWIN: return c.agent_darwin;
    case PLAT_AGENT_DOMESTIC: return domestic_agent(c, sys_machine);
    // An unlisted platform gets the win32 version, whereas an unlisted domestic CPU gets an empty
    // string.
    default: return c.agent_win32;
    }
}

std::string tool_brand_version(const char* zone_id)
{
    // A fleet has a handful of zones and the file does not change while a tool runs.
    static std::map<std::string, std::string> s_cache;
    auto hit = s_cache.find(zone_id ? zone_id : "");
    if (hit != s_cache.end()) return hit->second;
    char path[4096];
    std::string found;
    // This return skips the cache, so the next call tries the path again.
    if (!dirutils_sysroot_path("/data/download/product/edr/brand_res.json", path, sizeof(path))) return "1.0.0";
    json_t* root = json_load_file(path, 0, nullptr);
    json_t* brands = root ? json_object_get(root, "brands") : nullptr;
    std::string key = zone_id ? zone_id : "";
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Zone "East" tries "east_res", then "default_res". An entry whose version is missing, empty
    // or not a string falls through to the next. A file that failed to load ends here too, because
    // jansson's lookups accept null.
    for (const std::string& k : {key + "_res", std::string("default_res")}) {
        json_t* v = json_object_get(json_object_get(brands, k.c_str()), "version");
        if (json_is_string(v) && *json_string_value(v)) {
            found = json_string_value(v);
            break;
        }
    }
    // The string belongs to `root`, so it had to be copied into `found` before this release.
    json_decref(root);
    if (found.empty()) found = "1.0.0";
    s_cache[zone_id ? zone_id : ""] = found;
    return found;
}
