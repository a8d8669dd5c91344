// Start-up in a fixed order, the initial jobs, the timer schedule, the loop and the shutdown.
#include "core/core.h"

#include <getopt.h>
#include <mongoc/mongoc.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <uv.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <google/protobuf/stubs/common.h>

#include "autolog.h"
#include "cl_event.h"
#include "core/core_internal.h"
#include "dirutils.h"
#include "distribution/distribution.h"
#include "oste_i18n.h"
#include "protocol/protocol.h"
#include "rules/rules.h"
#include "scheduler/scheduler.h"
#include "store/store.h"

static int g_running = 1;              // the loop runs while non-zero; cleared by term_signal
static lum_ipc_st* g_ipc = nullptr;      // bus handle "mgr_um"
static lum_addr_st* g_addr_pm = nullptr;  // peer "mgr_pm", held for the service's lifetime
static lum_addr_st* g_addr_ep = nullptr;  // peer "mgr_ei", held for the service's lifetime

enum : uint64_t {
    PERIOD_P2P_REGISTER = 3000,
    PERIOD_AGENT_CONF = 1800000,
    PERIOD_AGENT_TIMEOUT = 60000,
    PERIOD_AGENT_CLEAR = 43200000,
    PERIOD_PER_SECOND = 1000,
    PERIOD_P2P_DELETE = 15000,
    PERIOD_RELOAD_PACKAGES = 3600000,
    PERIOD_MGR_IP_CHECK = 15000,
    PERIOD_P2P_CONSISTENCY = 7200000,
};

void term_signal(int signo, void* data)
{
    (void)signo;
    (void)data;
    g_running = 0;
}

// What the scheduler asks of the core and the agent protocol.
static const sched_hooks_t k_sched_hooks = {notify_agent_update, p2p_watch_read_mgr_ips};

int core_bus_request(const lum_addr_st* to, uint32_t cmd, const void* buf, uint32_t len, lum_ipc_reply_cb cb,
                     void* userdata, int timeout_s)
{
    return lum_ipc_make_request(g_ipc, to, cmd, buf, len, cb, userdata, timeout_s);
}

// ---- timers: the work of each run, then the re-arm ----
// The registration, deletion and consistency timers, the configuration reload and dispatch hand
// their work a `done` that re-arms them once its last P2P reply is handled, so two runs of one
// timer never overlap; the loop serves everything else while the requests are in flight. The
// package reload re-arms at once: its pass waits for the server by itself, and a later pass ends
// it. The P2P server's restart check lives with the rest of its supervision (upgrade_p2p_watch.cpp).

void timer_p2p_register(cl_timer*)
{
    // Polling first: a registration accepted in this run is polled in the next one.
    p2p_register_tick([] { cl_timer_start(PERIOD_P2P_REGISTER, timer_p2p_register, nullptr); });
}

void timer_agent_conf(cl_timer*)
{
    load_agent_upgrade_conf();
    // The walk ends on later loop turns; the timer is armed again once it and its P2P request are done.
    load_agent_waiting_list_then([] {
        send_not_disp_agent([] { cl_timer_start(PERIOD_AGENT_CONF, timer_agent_conf, nullptr); });
    });
}

static void rearm_agent_transfer(void)
{
    // The period is read when re-arming, so a change made by the dispatch pass applies to the
    // very next run.
    cl_timer_start(sched_notify_interval(), timer_agent_transfer, nullptr);
}

void timer_agent_transfer(cl_timer*)
{
    transfer_w2r_after_count(rearm_agent_transfer);
}

void timer_agent_timeout(cl_timer*)
{
    agent_update_timeout();
    cl_timer_start(PERIOD_AGENT_TIMEOUT, timer_agent_timeout, nullptr);
}

void timer_agent_clear(cl_timer*)
{
    clear_update_count();
    cl_timer_start(PERIOD_AGENT_CLEAR, timer_agent_clear, nullptr);
}

void timer_per_second(cl_timer*)
{
    cl_timer_start(PERIOD_PER_SECOND, timer_per_second, nullptr);
}

void timer_p2p_delete(cl_timer*)
{
    delete_packages_info([] { cl_timer_start(PERIOD_P2P_DELETE, timer_p2p_delete, nullptr); });
}

void timer_reload_packages(cl_timer*)
{
    // Only an abandoned pass is retried here; a completed one is redone on a server restart, a
    // consistency finding or a manager update.
    if (!upgrade_settings().mgr_updating && !p2p_state().complete_load) load_all_packages();
    cl_timer_start(PERIOD_RELOAD_PACKAGES, timer_reload_packages, nullptr);
}

void timer_mgr_ip_check(cl_timer*)
{
    check_ip_changed();
    cl_timer_start(PERIOD_MGR_IP_CHECK, timer_mgr_ip_check, nullptr);
}

void timer_check_p2p_data_consistency(cl_timer*)
{
    check_all_p2p_data([] { cl_timer_start(PERIOD_P2P_CONSISTENCY, timer_check_p2p_data_consistency, nullptr); });
}

// ---- start-up ----

static void usage(FILE* out)
{
    fprintf(out,
            "usage: upgraded [--log-level N] [--log-file-size MIB] [--log-files N] [--foreground]\n"
            "  --log-level N         1 error, 2 warning, 3 information (default), 4 debug\n"
            "  --log-file-size MIB   the log file rotates at this size, 1 to 1024 (default 10)\n"
            "  --log-files N         log files kept, the current one included, 1 to 100 (default 5)\n"
            "  --foreground          copy every log record to stderr as well\n"
            "  --version             print the version and exit\n"
            "Paths are relative to the installation: bin/upgraded reads ../config, ../lang and logs\n"
            "under ../var/log/upgrade. Environment: LUM_BUS_SOCKET, LUM_RDB_PATH, LUM_CFGC_ROOT,\n"
            "LUM_BUSINESS_FILE, UPGRADED_SYSROOT.\n");
}

// The integer in `text` when it lies in [lo, hi], else -1 (after saying so).
static long number_arg(const char* opt, const char* text, long lo, long hi)
{
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (!end || end == text || *end || v < lo || v > hi) {
        fprintf(stderr, "upgraded: --%s takes %ld to %ld, not '%s'\n", opt, lo, hi, text);
        return -1;
    }
    return v;
}

// 0 to go on, 1 to exit 0 (help), -1 on a bad argument.
static int parse_args(int argc, char** argv)
{
    static const struct option opts[] = {
        {"log-level", required_argument, nullptr, 'l'},
        {"log-file-size", required_argument, nullptr, 's'},
        {"log-files", required_argument, nullptr, 'n'},
        {"foreground", no_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 1;
    int c;
    long file_mib = 0, files = 0;
    while ((c = getopt_long(argc, argv, "l:fh", opts, nullptr)) != -1) {
        switch (c) {
        case 'l': {
            long v = number_arg("log-level", optarg, 1, 4);
            if (v < 0) return -1;
            s_log_level = static_cast<int>(v);
            break;
        }
        case 's':
            if ((file_mib = number_arg("log-file-size", optarg, 1, 1024)) < 0) return -1;
            break;
        case 'n':
            if ((files = number_arg("log-files", optarg, 1, 100)) < 0) return -1;
            break;
        case 'f': autolog_set_stderr(true); break;
        case 'h': usage(stdout); return 1;
        default: usage(stderr); return -1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "upgraded: unexpected argument '%s'\n", argv[optind]);
        return -1;
    }
    autolog_set_rotation(static_cast<size_t>(file_mib) * 1024 * 1024, static_cast<int>(files));
    return 0;
}

// The database driver's own messages go to the service log instead of stderr.
static void mongoc_log_to_autolog(mongoc_log_level_t level, const char* domain, const char* message, void*)
{
    int lv;
    switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL: lv = ET_ERROR; break;
    case MONGOC_LOG_LEVEL_WARNING: lv = ET_WARN; break;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO: lv = ET_INFO; break;
    case MONGOC_LOG_LEVEL_DEBUG: lv = ET_DEBUG; break;
    default: return;  // trace
    }
    error_output(lv, "mongoc", 0, "%s: %s", domain ? domain : "", message ? message : "");
}

static void fail_pair(const char* first, const char* second)
{
    if (first) LOG_OUT(ET_WARN, "%s", first);
    LOG_OUT(ET_WARN, "%s", second);
}

// The bus client connects again and re-registers "mgr_um" with its handlers by itself; the
// service only says when it is deaf and when it hears again.
static void bus_link_changed(lum_ipc_st* ipc, int up, void* userdata)
{
    (void)ipc;
    (void)userdata;
    if (up) {
        LOG_OUT(ET_INFO, "bus connection back, mgr_um registered again");
    } else {
        LOG_OUT(ET_WARN, "bus connection lost, requests fail until it is back");
        intake_link_lost();
    }
}

// The start-up sequence; 0 when all succeeded.
static int start_up(char* mongodb_ini, size_t ini_size)
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    upgrade_pb_log_init();

    // The parent dying must stop us in an orderly way; if it died before the request took
    // effect, act as if the signal had come.
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) raise(SIGTERM);

    timer_init();

    char path[4096];
    if (dirutils_path_transform("@/../var/log/upgrade", path, sizeof(path)) == 0) autolog_init(path, 5);

    dirutils_path_transform("@/../config/mongodb.ini", mongodb_ini, ini_size);

    cl_signal_setup(SIGTERM, term_signal, nullptr);
    cl_signal_setup(SIGQUIT, term_signal, nullptr);
    cl_signal_setup(SIGINT, term_signal, nullptr);

    char msg[256];
    dirutils_path_transform("@/../config/i18n.ini", path, sizeof(path));
    int r = oste_i18n_init(path, OSTE_I18N_DEV_MANAGER, 0);
    if (r != 0) {
        snprintf(msg, sizeof(msg), "fail to init i18n:%d", r);
        fail_pair(msg, "init osti18n fail, will exit");
        return -1;
    }
    dirutils_path_transform("@/../lang/upgrade/upgrade", path, sizeof(path));
    r = oste_i18n_load(path);
    if (r != 0) {
        snprintf(msg, sizeof(msg), "fail to load i18n:%d", r);
        fail_pair(msg, "init osti18n fail, will exit");
        return -1;
    }

    mongoc_log_set_handler(mongoc_log_to_autolog, nullptr);
    mongoc_init();
    r = agent_table_attach();
    if (r != 0) {
        snprintf(msg, sizeof(msg), "fail to attach rdb:%d", r);
        fail_pair(msg, "init rdb fail, will exit");
        return -1;
    }
    if (init_mongodb(mongodb_ini) != 0) {
        fail_pair(nullptr, "init mongodb fail, will exit");
        return -1;
    }
    sched_set_hooks(&k_sched_hooks);
    if (init_col_list() != 0) {
        fail_pair(nullptr, "init message list fail, will exit");
        return -1;
    }
    unsigned http = static_cast<unsigned>(OstHttpInit());
    if (http != 0) {
        snprintf(msg, sizeof(msg), "OstHttpInit failed with error code = %u", http);
        fail_pair(msg, "init ipc info fail, will exit");
        return -1;
    }

    g_ipc = lum_ipc_create("mgr_um", 1);
    if (!g_ipc) {
        fail_pair("Can not create upgrade ipc.", "init ipc info fail, will exit");
        return -1;
    }
    g_addr_pm = lum_addr_create("mgr_pm", LUM_LOC_MGR, 2);
    if (!g_addr_pm) {
        fail_pair("create mgr_pm ipc address failed.", "init ipc info fail, will exit");
        return -1;
    }
    g_addr_ep = lum_addr_create("mgr_ei", LUM_LOC_AGNT, 2);
    if (!g_addr_ep) {
        fail_pair("create mgr_ei ipc address failed.", "init ipc info fail, will exit");
        return -1;
    }
    intake_start();
    if (lum_ipc_on_request(g_ipc, recv_request_msg, nullptr) != 0) {
        fail_pair("fail to register request massage.", "init ipc info fail, will exit");
        return -1;
    }
    if (lum_ipc_msg_recv(g_ipc, agent_event_msg, nullptr) != 0) {
        fail_pair("fail to register event massage.", "init ipc info fail, will exit");
        return -1;
    }
    lum_ipc_on_link(g_ipc, bus_link_changed, nullptr);
    protocol_set_bus_request(core_bus_request);
    return 0;
}

static void initial_jobs(void)
{
    register_load_func();

    // The first full load: catalogue, P2P settings, package set, every agent behind queued. Then
    // the states left over from before the restart are repaired. Both walks run on later loop
    // turns, in this order (the repair waits for the load and its last steps).
    manager_update_done();
    reset_upgrade_state();

    timer_check_p2pServer(nullptr);
    timer_p2p_register(nullptr);
    timer_agent_conf(nullptr);
    timer_agent_transfer(nullptr);

    agent_update_timeout();
    cl_timer_start(PERIOD_AGENT_TIMEOUT, timer_agent_timeout, nullptr);
    clear_update_count();
    cl_timer_start(PERIOD_AGENT_CLEAR, timer_agent_clear, nullptr);
    cl_timer_start(PERIOD_PER_SECOND, timer_per_second, nullptr);
    delete_packages_info(nullptr);
    cl_timer_start(PERIOD_P2P_DELETE, timer_p2p_delete, nullptr);
    timer_reload_packages(nullptr);
    check_ip_changed();
    cl_timer_start(PERIOD_MGR_IP_CHECK, timer_mgr_ip_check, nullptr);
    check_all_p2p_data(nullptr);
    cl_timer_start(PERIOD_P2P_CONSISTENCY, timer_check_p2p_data_consistency, nullptr);
    metrics_start();

    LOG_OUT(ET_INFO, "upgrade service begin run.");
}

// A step of the stop that takes longer than this is named in the log, so that a slow stop says
// where its time went (the batch writer's flush logs its own).
static const uint64_t STOP_STEP_SLOW_MS = 100;

template <typename F>
static void stop_step(const char* name, F&& step)
{
    const uint64_t started = uv_hrtime();
    step();
    const uint64_t ms = (uv_hrtime() - started) / 1000000;
    if (ms >= STOP_STEP_SLOW_MS) LOG_OUT(ET_INFO, "stop: %s took %llu ms", name, static_cast<unsigned long long>(ms));
}

// Each item only if it was acquired.
static void shut_down(void)
{
    // Agent frames and session events still queued are dropped before anything they would touch goes.
    intake_stop();
    metrics_stop();
    // Requests to the P2P server still in flight are abandoned before anything they would touch goes.
    stop_step("abandoning the P2P requests", p2p_shutdown);
    protocol_set_bus_request(nullptr);
    stop_step("closing the bus", [] {
        if (g_ipc) {
            lum_ipc_destroy(g_ipc);
            g_ipc = nullptr;
        }
    });
    if (g_addr_pm) {
        lum_addr_destroy(g_addr_pm);
        g_addr_pm = nullptr;
    }
    if (g_addr_ep) {
        lum_addr_destroy(g_addr_ep);
        g_addr_ep = nullptr;
    }
    agent_table_detach();
    // The final states below are written by destroy_mongodb's flush, side by side.
    db_set_upgrade_state_stopping();
    stop_step("recording the final states", destroy_col_list);
    sched_set_hooks(nullptr);
    stop_step("closing the database", destroy_mongodb);
    oste_i18n_uninit();
}

int upgraded_main(int argc, char** argv)
{
    int a = parse_args(argc, argv);
    if (a != 0) return a > 0 ? 0 : 2;

    char mongodb_ini[4096] = {0};
    int ret = 0;
    if (start_up(mongodb_ini, sizeof(mongodb_ini)) == 0) {
        initial_jobs();
        upgrade_notify_ready();
        while (g_running) cl_event_loop_once();
        LOG_OUT(ET_INFO, "upgrade will exit");
        upgrade_notify_stopping();
    } else {
        ret = -1;
    }
    shut_down();
    // The loop closes before the log does, so a handle some owner left open is still logged.
    timer_uninit();
    autolog_uninit();
    return ret;
}
