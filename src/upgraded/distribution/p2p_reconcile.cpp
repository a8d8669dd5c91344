// Reconciliation of the published package set: for each package type the manifests are compared
// with the registrations stored in the database; old versions beyond the limit are deleted, new
// and changed packages queued for registration.

#include <algorithm>
#include <cinttypes>

#include "autolog.h"
#include "distribution/distribution_internal.h"
#include "rules/rules.h"
#include "store/store.h"

void reset_p2p_data(void)
{
    s_register_list.clear();
    s_query_list.clear();
    s_delete_list.clear();
    s_all_packages.clear();
    s_pack_concur = 0;
    g_complete_load = 0;
    g_reload_p2p = 0;
    g_delete_flag = 0;
    LOG_OUT(ET_INFO, "reset all p2p register, wait upgrade done, then reload all packages");
}

static uint32_t version_limit(uint32_t type)
{
    switch (type) {
    case VERSION_AGENT: return g_p2p_package_limit.agent_limit;
    case VERSION_VIRUS: return g_p2p_package_limit.virus_limit;
    case VERSION_PATCH: return g_p2p_package_limit.patch_limit;
    default: return g_p2p_package_limit.ioac_limit;
    }
}

std::set<std::string> eliminate_old_version(uint32_t type, std::vector<std::string>& version_set,
                                            package_version_map_t& multi_packages_with_version)
{
    std::set<std::string> pushed_out;
    uint32_t limits = version_limit(type);
    // The current version always counts among the registered ones, so a limit of 0 would queue
    // it for deletion while its packages still count as registered: at least one version stays.
    if (limits < 1) limits = 1;
    if (version_set.size() <= limits) {
        LOG_OUT(ET_INFO, "type %u already have %ju versions, not exceed limits %u", type,
                static_cast<uintmax_t>(version_set.size()), limits);
        return pushed_out;
    }
    const size_t del_num = version_set.size() - limits;
    std::stable_sort(version_set.begin(), version_set.end(),
                     [](const std::string& a, const std::string& b) { return version_cmp(a.c_str(), b.c_str()); });
    for (size_t i = 0; i < del_num; i++) {
        const std::string& ver = version_set[i];
        pushed_out.insert(ver);
        auto group = multi_packages_with_version.find(ver);
        const size_t n = group == multi_packages_with_version.end() ? 0 : group->second.size();
        LOG_OUT(ET_INFO, "type %u packages, version %s delete %ju packages", type, ver.c_str(),
                static_cast<uintmax_t>(n));
        if (n == 0) continue;
        for (const auto& entry : group->second) s_delete_list.push_back(entry.second);
    }
    LOG_OUT(ET_DEBUG, "type %u packages, ready delete %ju packages ", type,
            static_cast<uintmax_t>(s_delete_list.size()));
    delete_packages_info();
    LOG_OUT(ET_DEBUG, "type %u packages, delete list still left %ju packages", type,
            static_cast<uintmax_t>(s_delete_list.size()));
    return pushed_out;
}

int cmp_packages_diff(uint32_t type, const std::string& cur_ver, load_json_func json_func)
{
    std::vector<package_info_t> pack_infos;
    std::vector<std::string> version_set;
    package_version_map_t multi_packages_with_version;
    // The group of the current version exists from the start; the registered records of that
    // version are added to it by the database reader.
    package_path_map_t& multi_packages = multi_packages_with_version[cur_ver];
    int pack_num = 0;
    uintmax_t other_version_register = 0;

    if (json_func(pack_infos) != 0) {
        LOG_OUT(ET_ERROR, "load type %u failed, need to reload packages", type);
        return -1;
    }
    LOG_OUT(ET_INFO, "type %u totally have %ju packages", type, static_cast<uintmax_t>(pack_infos.size()));

    if (db_get_p2p_register_info(version_set, multi_packages_with_version, s_all_packages, type) != 0) {
        LOG_OUT(ET_ERROR, "get version %s package type %u info from db failed, need to reload packages",
                cur_ver.c_str(), type);
        return -1;
    }
    if (std::find(version_set.begin(), version_set.end(), cur_ver) == version_set.end()) version_set.push_back(cur_ver);

    const std::set<std::string> pushed_out = eliminate_old_version(type, version_set, multi_packages_with_version);

    for (package_info_t& p : pack_infos) {
        if (p.total_version.empty()) p.total_version = p.version.empty() ? cur_ver : p.version;

        const package_info_t* found = nullptr;
        const std::string* found_version = &cur_ver;
        auto hit = multi_packages.find(p.package_path);
        if (hit != multi_packages.end()) {
            found = &hit->second;
        } else if (!p.version.empty()) {
            auto group = multi_packages_with_version.find(p.version);
            if (group != multi_packages_with_version.end()) {
                auto other = group->second.find(p.package_path);
                if (other != group->second.end()) {
                    found = &other->second;
                    found_version = &group->first;
                    other_version_register++;
                }
            }
        }

        // A registration of a version this pass pushed out is being deleted: a package the
        // manifests still list must then be published again, or it would be gone from the server
        // until some later pass.
        if (found && pushed_out.count(*found_version)) {
            LOG_OUT(ET_DEBUG, "push register list, type = %u, packages name = %s", type, p.package_name.c_str());
            s_register_list.push_back(p);
            pack_num++;
        } else if (found) {
            if (found->package_md5 == p.package_md5) continue;
            s_register_list.push_back(p);
            s_delete_list.push_back(*found);
            pack_num++;
        } else {
            LOG_OUT(ET_DEBUG, "push register list, type = %u, packages name = %s", type, p.package_name.c_str());
            s_register_list.push_back(p);
            pack_num++;
        }
    }

    LOG_OUT(ET_INFO, "packages type %u, version %s, still need register %d packages, already register %ju packages",
            type, cur_ver.c_str(), pack_num, other_version_register + multi_packages.size());
    return 0;
}

void load_all_packages(void)
{
    std::map<uint32_t, std::string> version_map;
    version_map[VERSION_AGENT] = g_agent_version.agent_win64;
    if (oste_get_mgr_type() != 1) version_map[VERSION_VIRUS] = g_agent_version.virus;
    version_map[VERSION_PATCH] = g_agent_version.patch;
    version_map[VERSION_IOA] = g_agent_version.ioa_engine;
    version_map[VERSION_IOC] = g_agent_version.ioc_engine;

    reset_p2p_data();
    g_complete_load = 0;

    for (const auto& row : load_func_map) {
        const uint32_t type = row.first;
        auto ver = version_map.find(type);
        if (ver == version_map.end()) continue;
        const std::string& cur_ver = ver->second;
        if (cur_ver.empty() || cur_ver == "0" || cur_ver == "0.0") {
            LOG_OUT(ET_ERROR, "type %u, version %s invalid", type, cur_ver.c_str());
            // A manager without an IOA or IOC engine still distributes its other packages.
            if (type == VERSION_IOA || type == VERSION_IOC) {
                LOG_OUT(ET_INFO, "type %d not support or version incorrect", static_cast<int>(type));
                continue;
            }
            return;
        }
        if (cmp_packages_diff(type, cur_ver, row.second) != 0) {
            LOG_OUT(ET_ERROR, "compare type %u packages error, need retry", type);
            return;
        }
    }
    s_reg_list_flag = 0;
    g_complete_load = 1;
}
