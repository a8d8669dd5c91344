// Agent profiles of the simulated fleet: which platform, zone and versions agent i has, derived
// from the manager's catalogue so that "behind" means behind what the service compares with.
#include <jansson.h>
#include <mongoc/mongoc.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "agentsim.h"
#include "dirutils.h"
#include "ini_file.h"
#include "ostupdatemgr.pb.h"
#include "protocol/protocol.h"
#include "str_util.h"
#include "tool_catalogue.h"
#include "upgrade_types.h"

// Turns agentsim's option text into a simulated fleet and holds the helpers its commands share for
// strict number parsing, message framing, JSON output and opening the database client. The parsers
// fill a sim_layout with the weighted platform list, the behind mask, the catalogue and the zone
// count, and sim_profile_make then derives agent i's profile from that layout alone, apart from
// the brand looked up by zone. A component is identified by its position in g_sim_components: the
// bits of the behind mask and the numeric tests in sim_profile_make both depend on that order, so
// reordering the table means changing them too.
const sim_component g_sim_components[SIM_COMPONENTS] = {
    {"agent", "agent_version", "agent_upgrade_state"},    {"virus", "virus_db_version", "virus_upgrade_state"},
    {"patch", "patch_db_version", "patch_upgrade_state"}, {"ioa", "ioa_db_version", "ioa_upgrade_state"},
    {"ioc", "ioc_db_version", "ioc_upgrade_state"},       {"brand", "brand_db_version", "brand_upgrade_state"},
    {"app", "app_db_version", "app_upgrade_state"},
};

// os: the OstUpgOSType values (OS_WIN_X86 0 ... OS_DOMESTIC_X64 7). Windows reports 10.0 so that
// the application-rule database (6.1 and later) applies to it.
static const sim_platform s_platforms[] = {
    {"win32", PLAT_AGENT_WIN32, 0, 0, "10.0", "i686"},       {"win64", PLAT_AGENT_WIN64, 1, 0, "10.0", "x86_64"},
    {"linux32", PLAT_AGENT_LINUX32, 2, 1, "3.10", "i686"},   {"linux64", PLAT_AGENT_LINUX64, 3, 1, "5.15", "x86_64"},
    {"linuxo5", PLAT_AGENT_LINUX_O5, 4, 1, "2.6", "x86_64"}, {"mac", PLAT_AGENT_DARWIN, 5, 0, "13.0", "x86_64"},
    {"dom", PLAT_AGENT_DOMESTIC, 7, 1, "4.19", "x86_64"},
};

const sim_platform* sim_platform_find(const char* name)
{
    for (const sim_platform& p : s_platforms)
        if (!strcmp(p.name, name)) return &p;
    return nullptr;
}

const sim_platform* sim_platform_by_plat(int host_plat)
{
    for (const sim_platform& p : s_platforms)
        if (p.host_plat == host_plat) return &p;
    return nullptr;
}

static void quiet_log(mongoc_log_level_t level, const char* domain, const char* message, void*)
{
    // Lower mongoc levels are more severe and ERROR is the lowest, so warnings and informational
    // messages are dropped.
    if (level <= MONGOC_LOG_LEVEL_ERROR) fprintf(stderr, "agentsim: %s: %s\n", domain, message);
}

void sim_mongoc_init(void)
{
    // The handler goes in before mongoc_init so that messages logged during initialisation are
    // filtered as well.
    mongoc_log_set_handler(quiet_log, nullptr);
    mongoc_init();
}

// The caller owns the returned client and must destroy it and then call mongoc_cleanup. On a bad
// URI the cleanup has already been done here and the result is null.
mongoc_client_t* sim_client_open(const char* uri, const char* appname)
{
    sim_mongoc_init();
    bson_error_t err;
    mongoc_uri_t* muri = mongoc_uri_new_with_error(uri, &err);
    if (!muri) {
        fprintf(stderr, "agentsim: bad --uri: %s\n", err.message);
        mongoc_cleanup();
        return nullptr;
    }
    mongoc_client_t* client = mongoc_client_new_from_uri(muri);
    // The client keeps its own copy of the URI, so this one can go at once.
    mongoc_uri_destroy(muri);
    mongoc_client_set_appname(client, appname);
    return client;
}

// Takes over the caller's reference to o. Sorted keys keep the line stable between runs, and the
// flush lets a reader on a pipe see it immediately.
void sim_print_json(json_t* o)
{
    char* s = json_dumps(o, JSON_COMPACT | JSON_SORT_KEYS);
    if (s) {
        printf("%s\n", s);
        fflush(stdout);
        free(s);
    }
    json_decref(o);
}

bool sim_decode_frame(const void* p, uint32_t size, pb_ostupmgr::OstUpgradeMsg& m)
{
    uint32_t len = 0;
    // UINT32_MAX sets no practical limit on the payload length. The frame is checked first because
    // len, which bounds the parse below, comes from that check.
    if (module_frame_check(p, size, UINT32_MAX, &len) != MODULE_FRAME_OK) return false;
    return m.ParseFromArray(static_cast<const uint8_t*>(p) + MODULE_HEADER_LEN, static_cast<int>(len));
}

// Returns an empty string when no frame could be built, which callers must test before sending.
std::string sim_frame(const pb_ostupmgr::OstUpgradeMsg& m)
{
    std::string body;
    m.SerializeToString(&body);
    char* frame = nullptr;
    int32_t n = build_module_msg(body.data(), static_cast<uint32_t>(body.size()), &frame);
    std::string out;
    if (n > 0) out.assign(frame, static_cast<size_t>(n));
    free(frame);
    return out;
}

bool sim_ids_fit(uint64_t first, uint64_t agents)
{
    // Tests the last id, not the one after it: first 4294967295 with 1 agent fits, with 2 agents
    // the last id would be 4294967296 and is refused. agents must be at least 1, or the
    // subtraction works on the wrong count.
    if (first + agents - 1 > UINT32_MAX) {
        fprintf(stderr, "agentsim: agent ids must stay below 2^32\n");
        return false;
    }
    return true;
}

bool sim_parse_u64(const char* s, uint64_t min, uint64_t max, uint64_t* out)
{
    // strtoull itself would skip leading blanks and accept a minus sign by wrapping the value, so
    // the first character has to be a digit.
    if (!s || !isdigit(static_cast<unsigned char>(*s))) return false;
    char* end = nullptr;
    // Overflow is reported through errno, which strtoull does not reset on success.
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno || !end || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

bool sim_parse_seconds(const char* s, double max, double* out)
{
    // A leading point is allowed, so ".5" is half a second; signs, blanks, "inf" and "nan" are
    // turned away before strtod can accept them.
    if (!s || !(isdigit(static_cast<unsigned char>(*s)) || *s == '.')) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    if (errno || !end || *end || !std::isfinite(v) || v < 0 || v > max) return false;
    *out = v;
    return true;
}

// Calls fn(item) for each comma-separated item; false as soon as fn refuses one.
template <typename F>
static bool each_item(const char* text, F fn)
{
    std::vector<std::string> items;
    if (!text || !*text || !str_split(text, ",", items)) return false;
    for (const std::string& it : items)
        if (it.empty() || !fn(it)) return false;
    return true;
}

bool sim_parse_platforms(const char* text, sim_layout& layout)
{
    // Starts from an empty list, so a repeated call replaces the earlier mix. On failure the items
    // accepted before the bad one remain in it.
    layout.platforms.clear();
    bool ok = each_item(text, [&](const std::string& item) {
        std::string name = item;
        uint64_t weight = 1;
        size_t colon = item.find(':');
        if (colon != std::string::npos) {
            name = item.substr(0, colon);
            if (!sim_parse_u64(item.c_str() + colon + 1, 1, 1000, &weight)) {
                fprintf(stderr, "agentsim: weight of '%s' must be 1 to 1000\n", name.c_str());
                return false;
            }
        }
        const sim_platform* p = sim_platform_find(name.c_str());
        if (!p) {
            fprintf(stderr, "agentsim: unknown platform '%s' (win32, win64, linux32, linux64, linuxo5, mac, dom)\n",
                    name.c_str());
            return false;
        }
        // A weight is stored as repetition: "win64,linux64:3" gives win64, linux64, linux64,
        // linux64, and sim_profile_make picks from it by remainder.
        layout.platforms.insert(layout.platforms.end(), weight, p);
        return true;
    });
    if (!ok && layout.platforms.empty()) fprintf(stderr, "agentsim: no platforms in '%s'\n", text ? text : "");
    return ok;
}

// Bit k stands for g_sim_components[k]: "agent,ioa" gives 1 + 8 = 9. The words "all" and "none"
// count only as the whole text, not as list items, and *bits is left alone on failure.
bool sim_parse_behind(const char* text, uint32_t* bits)
{
    if (text && !strcmp(text, "none")) {
        *bits = 0;
        return true;
    }
    if (text && !strcmp(text, "all")) {
        *bits = (1u << SIM_COMPONENTS) - 1;
        return true;
    }
    uint32_t b = 0;
    bool ok = each_item(text, [&](const std::string& item) {
        for (int i = 0; i < SIM_COMPONENTS; i++) {
            if (item == g_sim_components[i].name) {
                b |= 1u << i;
                return true;
            }
        }
        fprintf(stderr, "agentsim: unknown component '%s' (agent, virus, patch, ioa, ioc, brand, app, all, none)\n",
                item.c_str());
        return false;
    });
    if (ok) *bits = b;
    return ok;
}

bool sim_load_catalogue(const char* path, version_info_t* out, bool quiet)
{
    // Declared outside the block below because path may point into it until the file has been
    // read.
    char def[4096];
    if (!path) {
        if (dirutils_path_transform("@/../config/plat_version.conf", def, sizeof(def)) != 0) {
            fprintf(stderr, "agentsim: cannot resolve the installation directory; pass --catalogue\n");
            return false;
        }
        path = def;
    }
    if (!tool_read_catalogue(path, out)) {
        // quiet silences only this message; a failure to resolve the installation directory is
        // still reported.
        if (!quiet)
            fprintf(stderr, "agentsim: cannot read the manager's version file %s (pass --catalogue PATH)\n", path);
        return false;
    }
    return true;
}

// Lowers a version whose parts compare as numbers, so 2.10 becomes 2.9. Text without a digit run
// above zero, such as "0.0", comes back unchanged.
std::string sim_older_dotted(const char* v)
{
    std::string s = v ? v : "";
    // The last run of digits with a value above 0 goes down by one: 3.6.1 -> 3.6.0, 3.6.0 -> 3.5.0.
    for (size_t end = s.size(); end > 0;) {
        size_t e = end;
        while (e > 0 && !isdigit(static_cast<unsigned char>(s[e - 1]))) e--;
        size_t b = e;
        while (b > 0 && isdigit(static_cast<unsigned char>(s[b - 1]))) b--;
        if (b == e) break;
        unsigned long long n = strtoull(s.substr(b, e - b).c_str(), nullptr, 10);
        if (n > 0) return s.substr(0, b) + std::to_string(n - 1) + s.substr(e);
        // This run was zero, so the search moves on to the digits left of it.
        end = b;
    }
    return s;
}

// Lowers a version that is compared as text. Keeping the length matters: as a number 1000 would
// become 999, which sorts above "1000" byte by byte, whereas this gives 0999.
std::string sim_older_bytewise(const char* v)
{
    std::string s = v ? v : "";
    // Same length, one digit lower, the rest nines: 20261201 -> 20261200, 20261200 -> 20261199.
    for (size_t i = s.size(); i > 0; i--) {
        char& d = s[i - 1];
        if (d > '0' && d <= '9') {
            d--;
            for (size_t j = i; j < s.size(); j++)
                if (isdigit(static_cast<unsigned char>(s[j]))) s[j] = '9';
            return s;
        }
    }
    return s.empty() ? s : std::string();  // the empty text is below every other
}

// For versions compared as one whole number. Zero, or text that does not start with a number, has
// nothing below it and is returned as it came.
std::string sim_older_number(const char* v)
{
    unsigned long long n = strtoull(v ? v : "", nullptr, 10);
    return n > 0 ? std::to_string(n - 1) : std::string(v ? v : "");
}

// Adds a match on n consecutive ids to filter: first 5 and n 3 give agent_id in "5", "6", "7". The
// ids are text because the documents store agent_id as a string, and a numeric value would match
// none of them.
void sim_append_ids_in(bson_t* filter, uint32_t first, uint32_t n)
{
    bson_t cond, list;
    BSON_APPEND_DOCUMENT_BEGIN(filter, "agent_id", &cond);
    BSON_APPEND_ARRAY_BEGIN(&cond, "$in", &list);
    for (uint32_t i = 0; i < n; i++) {
        char key[16], idtext[16];
        const char* k;
        // BSON arrays are documents keyed "0", "1" and so on. k may point to a static string
        // instead of the key buffer, so k is what must be used.
        bson_uint32_to_string(i, &k, key, sizeof(key));
        snprintf(idtext, sizeof(idtext), "%u", first + i);
        bson_append_utf8(&list, k, -1, idtext, -1);
    }
    // Nested documents are closed innermost first; filter is not usable until both are closed.
    bson_append_array_end(&cond, &list);
    bson_append_document_end(filter, &cond);
}

std::string sim_brand_version(const char* zone_id)
{
    return tool_brand_version(zone_id);
}

// i is the agent's index from 0, not its id. The platform list must not be empty, while 0 zones
// counts as 1. With four platforms and four zones, agent 5 gets the second platform and zone-2.
void sim_profile_make(const sim_layout& layout, uint32_t i, sim_profile* out)
{
    memset(out, 0, sizeof(*out));
    out->plat = layout.platforms[i % layout.platforms.size()];
    snprintf(out->zone_id, sizeof(out->zone_id), "zone-%u", i % (layout.zones ? layout.zones : 1) + 1);
    const version_info_t& c = layout.catalogue;
    // Same order as g_sim_components. The brand slot is null because its version depends on the
    // zone; the loop handles that component before reading the slot.
    const char* current[SIM_COMPONENTS] = {
        tool_catalogue_agent(c, out->plat->host_plat, nullptr), c.virus, c.patch, c.ioa_engine, c.ioc_engine, nullptr, c.app_version};
    // Each component is lowered in the way its versions are ordered: virus and patch as text, ioa
    // and app as one number, agent and ioc by dotted parts.
    for (int k = 0; k < SIM_COMPONENTS; k++) {
        bool behind = layout.behind & (1u << k);
        std::string v;
        if (k == 5) v = behind ? "" : sim_brand_version(out->zone_id);  // an empty brand is always wanted
        else if (!behind) v = current[k];
        else if (k == 1 || k == 2) v = sim_older_bytewise(current[k]);
        else if (k == 3 || k == 6) v = sim_older_number(current[k]);
        else v = sim_older_dotted(current[k]);
        str_strlcpy(out->version[k], v.c_str(), sizeof(out->version[k]));
    }
}
