// Package manifests: one loader per package type turns the manager's JSON manifests into package
// records. Loaders read their files afresh on every call and keep no state.
#include <jansson.h>
#include <regex.h>
#include <unistd.h>

#include <cstring>

#include "autolog.h"
#include "dirutils.h"
#include "distribution/distribution_internal.h"
#include "rules/rules.h"
#include "str_util.h"

std::map<uint32_t, load_json_func> load_func_map;

static const size_t PATH_SIZE = 260;
static const char* const PACKAGES_DIR = "@/../packages/";
static const char* const DOWNLOAD_DIR = "/data/download/product/edr";
// A package under an "extra" directory belongs to no version of its own.
static const char* const EXTRA_PATTERN = "/extra/([a-z]|[A-Z]|[0-9]|\\.|_)+.tgz$";

// Processed from the last row to the first.
static const char* const component_json[] = {
    "agent.json",     "agent_32.json",      "agent_win.json",    "agent_win32.json",
    "agent_dom.json", "agent_aarch64.json", "agent_mips64.json", "agent_loongarch64.json",
};
static const char* const patch_key[] = {
    "patchdbs", "linux_patchdbs",   "app_patchdbs", "domestic_patchdbs", "domestic_app_patchdbs",
    "fix_gch",  "agent_gch_script",
};
static const char* const ioa_key[] = {"ioadbs_linux", "ioadbs_win"};

void register_load_func(void)
{
    load_func_map[VERSION_AGENT] = load_component_data;
    load_func_map[VERSION_VIRUS] = load_virus_data;
    load_func_map[VERSION_PATCH] = load_patch_data;
    load_func_map[VERSION_IOA] = load_ioa_data;
    load_func_map[VERSION_IOC] = load_ioc_data;
}

bool CheckStrContent(const char* patternRegex, const char* str)
{
    if (!patternRegex || !str) return false;
    regex_t re;
    if (regcomp(&re, patternRegex, REG_EXTENDED) != 0) return false;
    regmatch_t match[1];
    bool hit = regexec(&re, str, 1, match, 0) == 0;
    regfree(&re);
    return hit;
}

// CheckStrContent of the "extra" pattern, with the pattern compiled once for the process instead
// of once per package (compiling costs tens of microseconds, most of a manifest's reading time).
static bool is_extra_path(const char* path)
{
    static regex_t s_re;
    static int s_state = 0;  // 0 not compiled yet, 1 ready, -1 does not compile (never matches)
    if (s_state == 0) s_state = regcomp(&s_re, EXTRA_PATTERN, REG_EXTENDED) == 0 ? 1 : -1;
    if (s_state < 0) return false;
    regmatch_t match[1];
    return regexec(&s_re, path, 1, match, 0) == 0;
}

// Member `key` of `obj` as an array, or null after the level-2 message.
static json_t* member_array(json_t* obj, const char* key)
{
    json_t* v = json_object_get(obj, key);
    if (!json_is_array(v)) {
        LOG_OUT(ET_WARN, "Failed to parse %s array", key);
        return nullptr;
    }
    return v;
}

// The registration document (at most 16 MiB in the database) and the register body (at most
// 16 MiB at the P2P server) carry a package's texts whole. A package whose texts cannot fit there
// would be registered and refused again at every pass, and publication would never complete: it
// is refused here, once, and the other packages are published.
static const size_t PACKAGE_TEXTS_MAX = 15u << 20;

static bool package_fits(const package_info_t& p)
{
    const size_t n = p.version.size() + p.package_name.size() + p.package_path.size() + p.package_md5.size() +
                     p.total_version.size();
    if (n <= PACKAGE_TEXTS_MAX) return true;
    LOG_OUT(ET_ERROR, "package of type %u refused: its texts take %zu bytes, more than %zu (path starts %.64s)",
            p.type, n, PACKAGE_TEXTS_MAX, p.package_path.c_str());
    return false;
}

int parse_json_array(json_t* js_comp, uint32_t type, std::vector<package_info_t>& pack_infos,
                     const std::string& total_version)
{
    const size_t n = json_array_size(js_comp);
    for (size_t i = 0; i < n; i++) {
        json_t* elem = json_array_get(js_comp, i);
        if (!elem) break;
        package_info_t p;
        p.type = type;
        p.hash_type = 1;
        p.total_version = total_version;

        json_t* jv = json_object_get(elem, "version");
        const char* version = json_is_string(jv) ? json_string_value(jv) : nullptr;
        if (!json_is_string(jv)) {
            LOG_OUT(ET_WARN, "Failed to parse %s, use current version", "version");
            p.version = mgr_catalogue().agent_win32;
        } else if (!version) {
            LOG_OUT(ET_WARN, "json value null");
            p.version = mgr_catalogue().agent_win32;
        } else {
            p.version = version;
        }

        const char* name = p2p_json_string(elem, "name");
        if (!name) return -1;
        p.package_name = name;
        const char* path = p2p_json_string(elem, "path");
        if (!path) return -1;
        p.package_path = path;
        if (is_extra_path(path)) p.version = "extra";
        const char* md5 = p2p_json_string(elem, "md5");
        if (!md5) return -1;
        p.package_md5 = md5;

        if (!package_fits(p)) continue;
        pack_infos.push_back(std::move(p));
    }
    return 0;
}

// A manifest file as JSON, or null after the level-1 message (`trailer` ends it: the agent and
// database loaders' messages end with a blank, the virus loader's does not).
static json_t* load_manifest(const char* path, const char* trailer)
{
    json_error_t err;
    json_t* root = json_load_file(path, JSON_DECODE_ANY, &err);
    if (!root) LOG_OUT(ET_ERROR, "json load file (%s) failed with %s%s", path, err.text, trailer);
    return root;
}

// The installation's packages directory (with its trailing slash) into `dir`.
static bool packages_dir(char* dir)
{
    if (dirutils_path_transform(PACKAGES_DIR, dir, PATH_SIZE) == 0) return true;
    LOG_OUT(ET_ERROR, "fail to resolve packages dir %s", PACKAGES_DIR);
    return false;
}

// "<download area>/<name>" into `path`.
static bool download_file(const char* name, char* path)
{
    char dir[PATH_SIZE];
    if (!dirutils_sysroot_path(DOWNLOAD_DIR, dir, sizeof(dir))) {
        LOG_OUT(ET_ERROR, "fail to resolve download dir %s", DOWNLOAD_DIR);
        return false;
    }
    str_snprintf(path, PATH_SIZE, "%s/%s", dir, name);
    return true;
}

int load_component_data(std::vector<package_info_t>& pack_infos)
{
    char dir[PATH_SIZE];
    if (!packages_dir(dir)) return -1;
    const int rows = static_cast<int>(sizeof(component_json) / sizeof(component_json[0]));
    for (int i = rows - 1; i >= 0; i--) {
        char path[PATH_SIZE];
        str_snprintf(path, sizeof(path), "%s%s", dir, component_json[i]);
        if (access(path, F_OK) != 0) {
            LOG_OUT(ET_WARN, "load_component_data json_path %s no exist", path);
            continue;
        }
        json_t* root = load_manifest(path, " ");
        if (!root) continue;
        json_t* comps = member_array(root, "components");
        if (!comps) {
            json_decref(root);
            return -1;
        }
        if (parse_json_array(comps, VERSION_AGENT, pack_infos, "") != 0) {
            LOG_OUT(ET_ERROR, "parse json component failed");
            json_decref(root);
            return -1;
        }
        json_decref(root);
    }
    return 0;
}

// Sets version and total_version of every record of `type` to `version`.
static void set_type_version(std::vector<package_info_t>& pack_infos, uint32_t type, const std::string& version)
{
    for (auto& p : pack_infos) {
        if (p.type != type) continue;
        p.version = version;
        p.total_version = version;
    }
}

int parse_virus_json_section(json_t* js_virus, json_t* js_root, std::vector<package_info_t>& pack_infos)
{
    json_t* sections = json_object_get(js_virus, "sections");
    if (!json_is_array(sections)) {
        LOG_OUT(ET_WARN, "Failed to parse %s", "sections");
        return -1;
    }
    size_t i;
    json_t* elem;
    json_array_foreach(sections, i, elem)
    {
        const char* text = json_is_string(elem) ? json_string_value(elem) : nullptr;
        if (!text) {
            LOG_OUT(ET_WARN, "virus section null");
            return -1;
        }
        // Whole: a section name cut to a buffer would name another member.
        const std::string section_text = text;
        const size_t comma = section_text.find(',');
        const std::string section = section_text.substr(0, comma);
        const std::string subkey = comma == std::string::npos ? "" : section_text.substr(comma + 1);
        json_t* obj = p2p_json_object(js_root, section.c_str());
        if (!obj) return -1;
        json_t* arr = member_array(obj, subkey.c_str());
        if (!arr) return -1;
        if (parse_json_array(arr, VERSION_VIRUS, pack_infos, "") != 0) {
            LOG_OUT(ET_ERROR, "parse virus json section failed");
            return -1;
        }
    }
    return 0;
}

int load_virus_data(std::vector<package_info_t>& pack_infos)
{
    char dir[PATH_SIZE];
    if (!packages_dir(dir)) return -1;
    char path[PATH_SIZE];
    str_snprintf(path, sizeof(path), "%s%s", dir, "virus/virus.json");
    json_t* root = load_manifest(path, "");
    if (!root) return -1;
    int ret = -1;
    json_t* version = p2p_json_object(root, "version");
    const char* virus_ver = version ? p2p_json_string(version, "virusdbs") : nullptr;
    if (virus_ver) {
        const std::string ver = virus_ver;
        json_t* dbs = nullptr;
        if (parse_virus_json_section(version, root, pack_infos) != 0) {
            LOG_OUT(ET_ERROR, "parse json virus failed");
        } else if ((dbs = member_array(root, "virusdbs")) != nullptr) {
            if (parse_json_array(dbs, VERSION_VIRUS, pack_infos, "") != 0) {
                LOG_OUT(ET_ERROR, "parse json virus failed");
            } else {
                set_type_version(pack_infos, VERSION_VIRUS, ver);
                ret = 0;
            }
        }
    }
    json_decref(root);
    return ret;
}

// The database version "version".`key` of a download-area manifest, or null after the messages.
static const char* db_version(json_t* root, const char* key)
{
    json_t* version = p2p_json_object(root, "version");
    return version ? p2p_json_string(version, key) : nullptr;
}

int load_patch_data(std::vector<package_info_t>& pack_infos)
{
    char path[PATH_SIZE];
    if (!download_file("patch_version.json", path)) return -1;
    json_t* root = load_manifest(path, " ");
    if (!root) return -1;
    const char* ver = db_version(root, "patchdbs");
    if (!ver) {
        json_decref(root);
        return -1;
    }
    const std::string patch_ver = ver;
    for (const char* key : patch_key) {
        json_t* arr = member_array(root, key);
        if (!arr) {
            json_decref(root);
            return -1;
        }
        if (parse_json_array(arr, VERSION_PATCH, pack_infos, "") != 0) {
            LOG_OUT(ET_ERROR, "parse json %s failed", path);
            json_decref(root);
            return -1;
        }
    }
    set_type_version(pack_infos, VERSION_PATCH, patch_ver);
    json_decref(root);
    return 0;
}

int load_ioa_data(std::vector<package_info_t>& pack_infos)
{
    char path[PATH_SIZE];
    if (!download_file("ioa_version.json", path)) return -1;
    json_t* root = load_manifest(path, " ");
    if (!root) return -1;
    const char* ver = db_version(root, "ioadbs");
    if (!ver) {
        json_decref(root);
        return -1;
    }
    const std::string ioa_ver = ver;
    for (const char* key : ioa_key) {
        json_t* arr = json_object_get(root, key);
        if (!json_is_array(arr)) {
            LOG_OUT(ET_WARN, "file %s not contain key %s", path, key);
            continue;
        }
        if (parse_json_array(arr, VERSION_IOA, pack_infos, ioa_ver) != 0) {
            LOG_OUT(ET_ERROR, "parse json %s failed", path);
            json_decref(root);
            return -1;
        }
    }
    if (!ioa_ver.empty()) set_type_version(pack_infos, VERSION_IOA, ioa_ver);
    json_decref(root);
    return 0;
}

int load_ioc_data(std::vector<package_info_t>& pack_infos)
{
    char path[PATH_SIZE];
    if (!download_file("ioc_version.json", path)) return -1;
    json_t* root = load_manifest(path, " ");
    if (!root) return -1;
    const char* ver = db_version(root, "iocdbs");
    json_t* arr = ver ? member_array(root, "iocdbs") : nullptr;
    if (!arr) {
        json_decref(root);
        return -1;
    }
    // The entries keep their own versions; the set's version travels as total_version.
    int ret = parse_json_array(arr, VERSION_IOC, pack_infos, ver);
    if (ret != 0) LOG_OUT(ET_ERROR, "parse json %s failed", path);
    json_decref(root);
    return ret;
}
