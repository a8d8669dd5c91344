// The registration cycle: queued packages are registered with the P2P server, polled until
// confirmed and recorded; obsolete tasks are deleted on the server and in the database; the
// confirmed set is checked against the server's task list.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <iterator>

#include "autolog.h"
#include "dirutils.h"
#include "distribution/distribution_internal.h"
#include "store/store.h"

static const char* const COMPLETE_MARKER = "/tmp/p2p_load_complet_flag";

// The marker lives in a world-writable directory: a symbolic link planted there must not make
// the service create or truncate some other file.
static void write_complete_marker(void)
{
    char path[260];
    if (!dirutils_sysroot_path(COMPLETE_MARKER, path, sizeof(path))) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_OUT(ET_WARN, "fail to create %s: %s", path, strerror(errno));
        return;
    }
    close(fd);
}

void register_packages(void)
{
    if (!g_complete_load) return;
    if (s_register_list.empty()) {
        s_reg_list_flag = 1;
        return;
    }
    for (auto it = s_register_list.begin(); it != s_register_list.end();) {
        if (static_cast<int64_t>(s_pack_concur) >= g_p2p_server_concurrency) break;
        int ret = p2p_register_packages(*it);
        if (ret == 514) break;  // the server prepares as many as it can: try again next pass
        if (ret == 1 || ret == 512 || ret == 513) {
            auto next = std::next(it);
            s_query_list.splice(s_query_list.end(), s_register_list, it);
            it = next;
            s_pack_concur++;
            s_qry_list_flag = 0;
            continue;
        }
        ++it;  // failed: stays queued, retried on the next pass
    }
    LOG_OUT(ET_DEBUG, "register list still have %ju element", static_cast<uintmax_t>(s_register_list.size()));
}

void query_packages_status(void)
{
    if (s_query_list.empty()) {
        s_qry_list_flag = 1;
        return;
    }
    for (auto it = s_query_list.begin(); it != s_query_list.end();) {
        int ret = p2p_query_register_status(it->task_id);
        if (ret == 1) {
            if (db_insert_p2p_register_info(*it) != 0) {
                LOG_OUT(ET_WARN, "%s register info insert db failed", it->package_name.c_str());
                ++it;
                continue;
            }
            s_all_packages.emplace(it->task_id, *it);
            it = s_query_list.erase(it);
            if (s_pack_concur > 0) s_pack_concur--;
        } else if (ret == 516) {
            LOG_OUT(ET_WARN, "p2p task is not exist ,task_id:%s", it->task_id.c_str());
            auto next = std::next(it);
            s_register_list.splice(s_register_list.end(), s_query_list, it);
            it = next;
            if (s_pack_concur > 0) s_pack_concur--;
        } else {
            LOG_OUT(ET_DEBUG, "package %s query faile %d", it->package_name.c_str(), ret);
            ++it;
        }
    }
    if (s_query_list.empty() && s_register_list.empty() && g_complete_load == 1) write_complete_marker();
    LOG_OUT(ET_DEBUG, "query list leave %ju element", static_cast<uintmax_t>(s_query_list.size()));
}

void erase_delete_list_task_id(const std::string& task_id)
{
    for (auto it = s_delete_list.begin(); it != s_delete_list.end(); ++it) {
        if (it->task_id == task_id) {
            s_delete_list.erase(it);
            return;
        }
    }
}

void delete_packages_info(void)
{
    if (s_delete_list.empty()) {
        g_delete_flag = 0;
        return;
    }
    std::string body = "{\"client_ip\":\"127.0.0.1\", \"taskids\": [";
    for (const auto& p : s_delete_list) body += "\"" + p2p_json_escape(p.task_id) + "\",";
    body.pop_back();
    body += "]}";

    std::vector<std::string> succ_tasks;
    if (p2p_delete_register_packages(body, succ_tasks) != 0) return;
    for (const std::string& id : succ_tasks) {
        if (db_delete_p2p_register_info(id) != 0) {
            // Kept in the list and the map: the deletion is asked for again on the next pass.
            LOG_OUT(ET_WARN, "task_id %s info delete from db failed", id.c_str());
            continue;
        }
        erase_delete_list_task_id(id);
        s_all_packages.erase(id);
        LOG_OUT(ET_DEBUG, "delete task_id %s success", id.c_str());
    }
}

void check_all_p2p_data(void)
{
    if (!g_complete_load || !s_reg_list_flag || !s_qry_list_flag) return;
    std::set<std::string> set_task_ids;
    if (p2p_query_all_tasks(set_task_ids) != 1) return;

    for (const auto& entry : s_all_packages) {
        auto on_server = set_task_ids.find(entry.first);
        if (on_server != set_task_ids.end()) {
            set_task_ids.erase(on_server);
            continue;
        }
        LOG_OUT(ET_WARN, "upgrade hava data, p2pServer don't data,ready to delete taskId:%s ,and try reload",
                entry.first.c_str());
        s_delete_list.push_back(entry.second);
        g_reload_p2p = 1;
        g_delete_flag = 1;
    }
    for (const std::string& id : set_task_ids) {
        LOG_OUT(ET_WARN, "upgrade don't have data, p2pServer have data,ready to delete taskId:%s", id.c_str());
        package_info_t p;
        p.task_id = id;
        p.type = 0;
        p.hash_type = 1;
        s_delete_list.push_back(p);
    }
}
