// The manager's versions as the tools read them: the version catalogue of an installation
// (config/plat_version.conf, with the service's keys and defaults) and the brand package of a zone
// (brand_res.json of the download area). Shared by agentsim (what "behind" means) and upgradectl
// (what an agent is compared with).
#pragma once
#include <string>

#include "rules/rules.h"

// Reads the catalogue at `path` into *out. False when the file cannot be read (nothing printed).
bool tool_read_catalogue(const char* path, version_info_t* out);
// The catalogue's agent program for a platform (PLAT_*); a domestic agent's by its CPU
// architecture, as the service chooses it (x86_64 when `sys_machine` is null or empty).
const char* tool_catalogue_agent(const version_info_t& c, int host_plat, const char* sys_machine);
// Brand version of a zone in the installation's brand assignments (the zone's own entry, else the
// "default" one); "1.0.0" when the file names none. Results are cached per zone for the process.
std::string tool_brand_version(const char* zone_id);
