// Reconciliation of the published package set: for each package type the manifests are compared
// with the registrations stored in the database; old versions beyond the limit are deleted, new
// and changed packages queued for registration.

#include <algorithm>
#include <cinttypes>
#include <functional>
#include <memory>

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
    s_p2p_generation++;  // passes in flight leave the new lists alone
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

void eliminate_old_version(uint32_t type, std::vector<std::string>& version_set,
                           package_version_map_t& multi_packages_with_version,
                           std::function<void(const std::set<std::string>&)> done)
{
    std::set<std::string> pushed_out;
    uint32_t limits = version_limit(type);
    // The current version always counts among the registered ones, so a limit of 0 would queue
    // it for deletion while its packages still count as registered: at least one version stays.
    if (limits < 1) limits = 1;
    if (version_set.size() <= limits) {
        LOG_OUT(ET_INFO, "type %u already have %ju versions, not exceed limits %u", type,
                static_cast<uintmax_t>(version_set.size()), limits);
        done(pushed_out);
        return;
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
    delete_pass([type, pushed_out, done] {
        LOG_OUT(ET_DEBUG, "type %u packages, delete list still left %ju packages", type,
                static_cast<uintmax_t>(s_delete_list.size()));
        done(pushed_out);
    });
}

// The working data of one type's comparison, kept while its deletions are in flight.
struct diff_work {
    uint32_t type;
    std::string cur_ver;
    std::vector<package_info_t> pack_infos;
    std::vector<std::string> version_set;
    package_version_map_t multi_packages_with_version;
};

// Steps after the deletion of old versions: each manifest package against the registrations.
static void compare_packages(diff_work& w, const std::set<std::string>& pushed_out)
{
    const uint32_t type = w.type;
    const std::string& cur_ver = w.cur_ver;
    package_version_map_t& multi_packages_with_version = w.multi_packages_with_version;
    package_path_map_t& multi_packages = multi_packages_with_version[cur_ver];
    int pack_num = 0;
    uintmax_t other_version_register = 0;

    for (package_info_t& p : w.pack_infos) {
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
}

void cmp_packages_diff(uint32_t type, const std::string& cur_ver, load_json_func json_func,
                       std::function<void(int)> done)
{
    auto w = std::make_shared<diff_work>();
    w->type = type;
    w->cur_ver = cur_ver;
    // The group of the current version exists from the start; the registered records of that
    // version are added to it by the database reader.
    w->multi_packages_with_version[cur_ver];

    if (json_func(w->pack_infos) != 0) {
        LOG_OUT(ET_ERROR, "load type %u failed, need to reload packages", type);
        done(-1);
        return;
    }
    LOG_OUT(ET_INFO, "type %u totally have %ju packages", type, static_cast<uintmax_t>(w->pack_infos.size()));

    if (db_get_p2p_register_info(w->version_set, w->multi_packages_with_version, s_all_packages, type) != 0) {
        LOG_OUT(ET_ERROR, "get version %s package type %u info from db failed, need to reload packages",
                cur_ver.c_str(), type);
        done(-1);
        return;
    }
    if (std::find(w->version_set.begin(), w->version_set.end(), cur_ver) == w->version_set.end())
        w->version_set.push_back(cur_ver);

    const uint64_t gen = s_p2p_generation;
    eliminate_old_version(type, w->version_set, w->multi_packages_with_version,
                          [w, gen, done](const std::set<std::string>& pushed_out) {
                              // Reset while the deletions were in flight: these lists are gone.
                              if (gen != s_p2p_generation) return done(-1);
                              compare_packages(*w, pushed_out);
                              done(0);
                          });
}

// The types from `row` on, one after another; `next` when the pass has ended (completed or not).
static void reconcile_from(std::map<uint32_t, load_json_func>::const_iterator row,
                           std::shared_ptr<const std::map<uint32_t, std::string>> version_map, uint64_t gen,
                           std::function<void()> next)
{
    for (; row != load_func_map.end(); ++row) {
        const uint32_t type = row->first;
        auto ver = version_map->find(type);
        if (ver == version_map->end()) continue;
        const std::string& cur_ver = ver->second;
        if (cur_ver.empty() || cur_ver == "0" || cur_ver == "0.0") {
            LOG_OUT(ET_ERROR, "type %u, version %s invalid", type, cur_ver.c_str());
            // A manager without an IOA or IOC engine still distributes its other packages.
            if (type == VERSION_IOA || type == VERSION_IOC) {
                LOG_OUT(ET_INFO, "type %d not support or version incorrect", static_cast<int>(type));
                continue;
            }
            return next();
        }
        cmp_packages_diff(type, cur_ver, row->second, [row, version_map, gen, next, type](int r) {
            if (gen != s_p2p_generation) return next();  // a later reset or pass took over
            if (r != 0) {
                LOG_OUT(ET_ERROR, "compare type %u packages error, need retry", type);
                return next();
            }
            reconcile_from(std::next(row), version_map, gen, next);
        });
        return;
    }
    s_reg_list_flag = 0;
    g_complete_load = 1;
    next();
}

void load_all_packages(void)
{
    reset_p2p_data();
    g_complete_load = 0;
    // The pass itself waits for the P2P server to be free: a request of another pass still in
    // flight is answered first (and any deletion it confirms has left the database before the
    // registrations are read here).
    const uint64_t gen = s_p2p_generation;
    p2p_session_run([gen] {
        if (gen != s_p2p_generation) return p2p_session_end();  // reset again before it could run
        auto version_map = std::make_shared<std::map<uint32_t, std::string>>();
        const version_info_t& mgr = mgr_catalogue();
        (*version_map)[VERSION_AGENT] = mgr.agent_win64;
        if (oste_get_mgr_type() != 1) (*version_map)[VERSION_VIRUS] = mgr.virus;
        (*version_map)[VERSION_PATCH] = mgr.patch;
        (*version_map)[VERSION_IOA] = mgr.ioa_engine;
        (*version_map)[VERSION_IOC] = mgr.ioc_engine;
        reconcile_from(load_func_map.cbegin(), version_map, gen, [] { p2p_session_end(); });
    });
}
