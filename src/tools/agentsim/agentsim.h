// agentsim's simulated fleet: the agent profiles that `seed` writes into the agent collection and
// `fleet` speaks on the bus, so both describe the same agents.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rules/rules.h"

// The seven components in the order of their update-flag bits (index i is bit 1 << i).
enum { SIM_COMPONENTS = 7 };
struct sim_component {
    const char* name;       // option value: agent, virus, patch, ioa, ioc, brand, app
    const char* doc_field;  // version field of the agent document
    const char* state_field;
};
extern const sim_component g_sim_components[SIM_COMPONENTS];

// One agent platform a fleet can be made of.
struct sim_platform {
    const char* name;  // option value: win32, win64, linux32, linux64, linuxo5, mac, dom
    int host_plat;     // PLAT_*
    int os;            // OstUpgOSType the agent reports
    int host_type;     // 0 PC, 1 server
    const char* sys_version;
    const char* sys_machine;
};
const sim_platform* sim_platform_find(const char* name);
const sim_platform* sim_platform_by_plat(int host_plat);

// What one agent runs, as its document holds it and as it reports it.
struct sim_profile {
    const sim_platform* plat;
    char zone_id[64];
    char version[SIM_COMPONENTS][64];
};

// Fleet layout shared by seed and fleet: platforms (weighted), components behind, zones, catalogue.
struct sim_layout {
    std::vector<const sim_platform*> platforms;  // one entry per agent of a round
    uint32_t behind = 0;                         // VERSION_* bits of the components behind
    unsigned zones = 4;
    version_info_t catalogue{};
};

// "win64,linux64:3": names with optional weights. False with a message on stderr.
bool sim_parse_platforms(const char* text, sim_layout& layout);
// "agent,virus", "all" or "none". False with a message on stderr.
bool sim_parse_behind(const char* text, uint32_t* bits);
// Reads the version file the way the service does (same keys, the same defaults for IOA, IOC and
// application rules). `path` null: the installation's "@/../config/plat_version.conf". False
// with a message on stderr (unless `quiet`) when it cannot be read.
bool sim_load_catalogue(const char* path, version_info_t* out, bool quiet = false);
// The profile of the agent with index `i` (0 for the first id) under `layout`.
void sim_profile_make(const sim_layout& layout, uint32_t i, sim_profile* out);
// Brand version of a zone in the installation's brand assignments (the zone's own entry, else the
// "default" one); "1.0.0" when the file names none, which the service then has nothing to compare with.
std::string sim_brand_version(const char* zone_id);

// Versions just older than `v` under each comparison the service uses; `v` itself when nothing
// is older (the manager offers nothing to upgrade to).
std::string sim_older_dotted(const char* v);    // version_cmp / VersionCompare / text inequality
std::string sim_older_bytewise(const char* v);  // strcmp order (virus, patch)
std::string sim_older_number(const char* v);    // strtoul order (IOA, application rules)

// mongoc_init, with the driver's own log lines limited to errors (it warns, for example, about
// commands a development database lacks at every disconnect).
void sim_mongoc_init(void);
// sim_mongoc_init and a client of `uri` named `appname`. Null after a message on stderr (and
// mongoc_cleanup) when the URI does not parse. Owner: the caller (mongoc_client_destroy).
typedef struct _mongoc_client_t mongoc_client_t;
mongoc_client_t* sim_client_open(const char* uri, const char* appname);
// Appends {agent_id: {$in: ["first", ..., "first + n - 1"]}} (ids as decimal text) to `filter`.
typedef struct _bson_t bson_t;
void sim_append_ids_in(bson_t* filter, uint32_t first, uint32_t n);
// Prints `o` (consumed) as one compact line with sorted keys on stdout, flushed at once.
typedef struct json_t json_t;
void sim_print_json(json_t* o);
// An agent message behind its module header: `m` decoded from a framed message of `size` bytes
// (false when it is not one; the declared length must fit the bytes that came), and the framed
// form of `m` (empty when it cannot be built).
namespace pb_ostupmgr {
class OstUpgradeMsg;
}
bool sim_decode_frame(const void* p, uint32_t size, pb_ostupmgr::OstUpgradeMsg& m);
std::string sim_frame(const pb_ostupmgr::OstUpgradeMsg& m);
// Whether ids first .. first + agents - 1 stay below 2^32; false after a message on stderr.
bool sim_ids_fit(uint64_t first, uint64_t agents);

// A whole number in [min, max]; false otherwise.
bool sim_parse_u64(const char* s, uint64_t min, uint64_t max, uint64_t* out);
// Seconds with an optional fraction, 0 to max; false otherwise.
bool sim_parse_seconds(const char* s, double max, double* out);

// Subcommands: the whole command line and the index of the command word. The fleet reads the
// global options before the word again (bus socket, time limit); the seed has no use for them.
int agentsim_seed(int argc, char** argv, int cmd_index);
int agentsim_fleet(int argc, char** argv, int cmd_index);
