// The package record shared by package distribution (which builds, registers and deletes
// packages) and the store (which keeps their registration records).
#pragma once
#include <cstdint>
#include <map>
#include <string>

// One distributable package file; a plain value, copied freely between the lists and maps.
typedef struct package_info_t {
    uint32_t type = 0;          // package type: 1 agent program, 2 virus, 4 patch, 8 IOA, 16 IOC
    uint32_t hash_type = 0;     // kind of digest sent to the P2P server (1 for every real record)
    std::string task_id;        // task id the P2P server assigned; empty fresh from a manifest
    std::string version;        // version the package belongs to; registrations are grouped by it
    std::string package_name;   // manifest "name"
    std::string package_path;   // manifest "path": the identity of the package within a version
    std::string package_md5;    // manifest "md5", compared to notice a changed file
    std::string total_version;  // version of the whole package set, sent as "version"
} package_info_t;

// Registered records of one version keyed by package path; and such groups keyed by version.
typedef std::map<std::string, package_info_t> package_path_map_t;
typedef std::map<std::string, package_path_map_t> package_version_map_t;
// Confirmed registrations keyed by task id.
typedef std::map<std::string, package_info_t> package_task_map_t;
