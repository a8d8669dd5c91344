// The debug dump: the scheduler's settings, the manager's versions, the limits, the gray list, the
// running set, the waiting queue, the frequency counters and the packages still to register, as
// text for people. Section order and line formats are fixed; nothing reads the text back.
#include "cl_event.h"
#include "distribution/distribution.h"
#include "rules/rules.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"

// Takes a snapshot by reading shared scheduler state in place and changes none of it. The running,
// waiting and counter sections go through the ledger's read-only views, so they show its live
// containers and not copies. A null stream makes the call do nothing; otherwise the text is
// flushed at the end and the stream stays open for the caller.
void dump_debug(FILE* f)
{
    if (!f) return;
    const version_info_t& v = mgr_catalogue();

    fprintf(f, "------common------\n");
    fprintf(f, "own ipc name:mgr_um\n");
    fprintf(f, "manager install dir:%s\n", upgrade_mgr_dir());
    fprintf(f, "manager now update:%d\n", s_mgr_updating);
    // The timeout is fixed, whatever the configuration says.
    fprintf(f, "agent update timeout:%d\n", static_cast<int>(s_update_timeout));

    fprintf(f, "------version------\n");
    fprintf(f, "virus:%s\n", v.virus);
    fprintf(f, "agent linux32:%s\n", v.agent_linux32);
    fprintf(f, "agent linux64:%s\n", v.agent_linux64);
    fprintf(f, "agent linuxo5:%s\n", v.agent_linuxo5);
    fprintf(f, "agent win64:%s\n", v.agent_win64);
    fprintf(f, "agent win32:%s\n", v.agent_win32);
    fprintf(f, "agent dom:%s\n", v.agent_dom);
    fprintf(f, "manager version:%s\n", v.mgr_version);

    fprintf(f, "------agent limit------\n");
    fprintf(f, "allow agent count:%zu\n", s_agent_map.size());
    // The same variable is printed again below as "connect limits", so the two figures always
    // agree.
    fprintf(f, "limit update count:%u\n", s_conn_limits);
    fprintf(f, "auto update:%d\n", s_auto_update);
    fprintf(f, "gray update:%d\n", s_gray_update);
    fprintf(f, "register list flag:%d\n", s_reg_list_flag);
    fprintf(f, "query list flag:%d\n", s_qry_list_flag);
    fprintf(f, "complete load all package:%d\n", g_complete_load);
    fprintf(f, "P2P server concurrency number:%lld\n", static_cast<long long>(g_p2p_server_concurrency));
    fprintf(f, "P2P server port:%u\n", g_p2p_server_port);
    fprintf(f, "connect limits:%u\n", s_conn_limits);
    fprintf(f, "current p2p client count:%u\n", s_p2p_conn);
    fprintf(f, "allow agent list:\n");
    for (const auto& entry : s_agent_map) fprintf(f, "    %10u\n", entry.first);
    fprintf(f, "\n");

    fprintf(f, "------running update agent------\n");
    fprintf(f, "current update agent count:%zu\n", s_running_map.size());
    // Same clock as the uptime values below, which are set at the start of an upgrade and renewed
    // by each progress report. With current time 1000 and uptime 940, the agent was last heard
    // making progress, or started, 60 seconds ago.
    fprintf(f, "current time:%ld\n", static_cast<long>(cl_time_now()));
    fprintf(f, "running agent list:\n");
    for (const auto& entry : s_running_map) {
        const cur_agent_t* a = entry.second;
        // An entry without a record is skipped but still counted above, so the count can exceed
        // the lines listed.
        if (!a) continue;
        fprintf(f, "    agent:%u uptime:%ld update_flag:%u\n", entry.first, static_cast<long>(a->uptime),
                a->update_flag);
    }

    // Ascending agent id, not dispatch order.
    fprintf(f, "------waiting update list------\n");
    fprintf(f, "waiting agent list:\n");
    // The second number is a mask of component bits in decimal: requests for bits 1 and 4 merge
    // into one entry showing 5.
    for (const auto& entry : s_waiting_map) fprintf(f, "    %10u : %10u\n", entry.first, entry.second.states);

    fprintf(f, "------update ctx list------\n");
    fprintf(f, "update ctx list:\n");
    // The columns are agent, count and last queueing time. The count starts at 1 and grows when a
    // request that is not brand-only newly queues the agent within 3630 seconds of the last; a
    // postponed upgrade takes one off. Above 10, non-brand requests are refused. The separate
    // brand counter is not printed.
    for (const auto& entry : s_update_map)
        fprintf(f, "    %10u : %10u %10u\n", entry.first, entry.second.count,
                static_cast<uint32_t>(entry.second.last_uptime));

    fprintf(f, "------register list------\n");
    fprintf(f, "register list content:\n");
    for (const package_info_t& p : s_register_list)
        fprintf(f, "    type:%u version:%s path:%s\n", p.type, p.version.c_str(), p.package_path.c_str());

    fprintf(f, "------query list------\n");
    fprintf(f, "------delete list------\n");
    fprintf(f, "delete list content:\n");
    fprintf(f, "\n");
    // Pushes out buffered text now, since the stream is not closed here.
    fflush(f);
}
