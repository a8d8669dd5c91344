// The registration cycle: queued packages are registered with the P2P server, polled until
// confirmed and recorded; obsolete tasks are deleted on the server and in the database; the
// confirmed set is checked against the server's task list.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <iterator>
#include <utility>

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

// ---- the passes ----
// Each pass asks the server one request after another, every request's reply handled on the loop
// before the next is sent, and calls `next` when it is done. A pass runs while it holds the P2P
// server (p2p_session_run), so no two passes interleave their requests. A reconciliation or a
// manager update may reset the lists while a request is in flight: a pass that finds the
// generation changed touches nothing of the new lists and ends.

static void register_walk(std::list<package_info_t>::iterator it, uint64_t gen, const std::function<void()>& next)
{
    if (it == s_register_list.end() || static_cast<int64_t>(s_pack_concur) >= g_p2p_server_concurrency) {
        LOG_OUT(ET_DEBUG, "register list still have %ju element", static_cast<uintmax_t>(s_register_list.size()));
        next();
        return;
    }
    p2p_register_packages(*it, [it, gen, next](int ret, package_info_t& rec) {
        if (gen != s_p2p_generation) {
            next();
            return;
        }
        it->task_id = rec.task_id;
        if (ret == 514) {  // the server prepares as many as it can: try again next pass
            LOG_OUT(ET_DEBUG, "register list still have %ju element", static_cast<uintmax_t>(s_register_list.size()));
            next();
            return;
        }
        auto after = std::next(it);
        if (ret == 1 || ret == 512 || ret == 513) {
            s_query_list.splice(s_query_list.end(), s_register_list, it);
            s_pack_concur++;
            s_qry_list_flag = 0;
        }
        // Otherwise failed: stays queued, retried on the next pass.
        register_walk(after, gen, next);
    });
}

static void register_pass(const std::function<void()>& next)
{
    if (!g_complete_load) return next();
    if (s_register_list.empty()) {
        s_reg_list_flag = 1;
        return next();
    }
    register_walk(s_register_list.begin(), s_p2p_generation, next);
}

static void query_walk(std::list<package_info_t>::iterator it, uint64_t gen, const std::function<void()>& next)
{
    if (it == s_query_list.end()) {
        if (s_query_list.empty() && s_register_list.empty() && g_complete_load == 1) write_complete_marker();
        LOG_OUT(ET_DEBUG, "query list leave %ju element", static_cast<uintmax_t>(s_query_list.size()));
        next();
        return;
    }
    p2p_query_register_status(it->task_id, [it, gen, next](int ret) {
        if (gen != s_p2p_generation) {
            next();
            return;
        }
        auto after = std::next(it);
        if (ret == 1) {
            if (db_insert_p2p_register_info(*it) != 0) {
                LOG_OUT(ET_WARN, "%s register info insert db failed", it->package_name.c_str());
            } else {
                s_all_packages.emplace(it->task_id, *it);
                s_query_list.erase(it);
                if (s_pack_concur > 0) s_pack_concur--;
            }
        } else if (ret == 516) {
            LOG_OUT(ET_WARN, "p2p task is not exist ,task_id:%s", it->task_id.c_str());
            s_register_list.splice(s_register_list.end(), s_query_list, it);
            if (s_pack_concur > 0) s_pack_concur--;
        } else {
            LOG_OUT(ET_DEBUG, "package %s query faile %d", it->package_name.c_str(), ret);
        }
        query_walk(after, gen, next);
    });
}

static void query_pass(const std::function<void()>& next)
{
    if (s_query_list.empty()) {
        s_qry_list_flag = 1;
        return next();
    }
    query_walk(s_query_list.begin(), s_p2p_generation, next);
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

void delete_pass(const std::function<void()>& next)
{
    if (s_delete_list.empty()) {
        g_delete_flag = 0;
        return next();
    }
    std::string body = "{\"client_ip\":\"127.0.0.1\", \"taskids\": [";
    for (const auto& p : s_delete_list) body += "\"" + p2p_json_escape(p.task_id) + "\",";
    body.pop_back();
    body += "]}";

    // A task the server confirmed deleted is gone there whatever happened to the lists meanwhile:
    // its record leaves the database in any case (and a reconciliation waits for this pass).
    p2p_delete_register_packages(body, [next](int ret, std::vector<std::string>& succ_tasks) {
        if (ret != 0) return next();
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
        next();
    });
}

static void check_pass(const std::function<void()>& next)
{
    if (!p2p_publication_complete()) return next();
    const uint64_t gen = s_p2p_generation;
    p2p_query_all_tasks([gen, next](int ret, std::set<std::string>& set_task_ids) {
        // After a reset the confirmed set is being rebuilt: comparing it with the server's list now
        // would delete every task.
        if (ret != 1 || gen != s_p2p_generation) return next();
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
        next();
    });
}

// ---- the passes as pieces of P2P work ----

// The server is free for the next piece, then `done` runs.
static std::function<void()> session_done(p2p_done_t done)
{
    return [done] {
        p2p_session_end();
        if (done) done();
    };
}

static void run_pass(void (*pass)(const std::function<void()>&), p2p_done_t done)
{
    p2p_session_run([pass, done] { pass(session_done(done)); });
}

void register_packages(p2p_done_t done)
{
    run_pass(register_pass, std::move(done));
}

void query_packages_status(p2p_done_t done)
{
    run_pass(query_pass, std::move(done));
}

void delete_packages_info(p2p_done_t done)
{
    run_pass(delete_pass, std::move(done));
}

void check_all_p2p_data(p2p_done_t done)
{
    run_pass(check_pass, std::move(done));
}

void p2p_register_tick(p2p_done_t done)
{
    // Polling first: a registration accepted in this run is polled in the next one.
    p2p_session_run([done] { query_pass([done] { register_pass(session_done(done)); }); });
}
