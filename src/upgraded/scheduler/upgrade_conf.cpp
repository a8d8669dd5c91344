// The administrator's upgrade settings, read from agent_upgrade.conf through the configuration
// client. The "magic" value is the file's generation number: settings are applied only when it
// changes.
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "autolog.h"
#include "cfgc.h"

// Opens the configuration with a few retries, reads every common setting with a default, and stops
// there when the generation number is the one already applied. Otherwise it overwrites the
// scheduler's shared settings, passes the brake its limits, and rebuilds the gray list, emptying
// the waiting queue when automatic update is off or the gray settings were read. Running upgrades
// are not touched here.
static const char* const CFG_MODULE = "mgr_upgrade";
static const char* const CFG_SCOPE = "local";
static const char* const CFG_FILE = "agent_upgrade.conf";
static const int CFG_MODE = 79;
static const int CFG_ATTEMPTS = 3;
static const int CFG_RETRY_PAUSE_MS = 1000;

static int s_retry_pause_ms = CFG_RETRY_PAUSE_MS;

void load_conf_set_retry_delay_for_test(int ms)
{
    s_retry_pause_ms = ms < 0 ? CFG_RETRY_PAUSE_MS : ms;
}

// The default covers only an absent attribute: text that is not a number gives 0. A negative
// number wraps, so "-1" comes back as 4294967295 and callers cast to int to recognise it.
unsigned read_cfgc_attr(xmsg_t* obj, const char* name, unsigned def)
{
    if (!obj || !name) return def;
    const char* text = xmsg_get(obj, name, (uint16_t)strlen(name), nullptr, nullptr);
    if (!text) return def;
    return (unsigned)strtol(text, nullptr, 10);
}

// Reads the white list "0", "1", ... until the first absent or zero entry.
static void load_white_list(cfgc_t* cfg)
{
    xmsg_t* obj = cfgc_get_object(cfg, CFG_MODE, "/gray/white_agent/", nullptr, 0);
    if (!obj) {
        LOG_OUT(ET_WARN, "get cfgc: %s failed", "/gray/white_agent/");
        return;
    }
    // A gap ends the list: with keys 0, 1 and 3 present, entry 3 is never read.
    for (unsigned idx = 0;; idx++) {
        char key[16];
        snprintf(key, sizeof(key), "%u", idx);
        unsigned agent = read_cfgc_attr(obj, key, 0);
        if (agent == 0) break;
        insert_agent_gray_list(agent);
    }
    xmsg_release(obj);
}

void load_agent_upgrade_conf(void)
{
    cfgc_t* cfg = nullptr;
    for (int attempt = 1; attempt <= CFG_ATTEMPTS; attempt++) {
        cfg = cfgc_open(CFG_MODULE, CFG_SCOPE, CFG_FILE);
        if (cfg) break;
        LOG_OUT(ET_WARN, "try open %s failed, try %d", CFG_FILE, attempt);
        // Blocks the caller after each failed attempt, the last included, so a missing file costs
        // about three seconds by default.
        usleep((useconds_t)s_retry_pause_ms * 1000);
    }
    if (!cfg) {
        LOG_OUT(ET_WARN, "open agent cfg error, %s %s %s", CFG_MODULE, CFG_SCOPE, CFG_FILE);
        return;
    }
    // "successed" is kept as log readers expect it.
    LOG_OUT(ET_INFO, "open %s %s %s successed", CFG_MODULE, CFG_SCOPE, CFG_FILE);

    xmsg_t* common = cfgc_get_object(cfg, CFG_MODE, "/common", nullptr, 0);
    if (!common) {
        cfgc_close(cfg);
        LOG_OUT(ET_WARN, "get cfgc: %s failed", "/common");
        return;
    }
    // Defaults to 1 because the applied number starts at 0: a file without the attribute is still
    // applied once.
    unsigned magic = read_cfgc_attr(common, "magic", 1);
    unsigned auto_update = read_cfgc_attr(common, "auto_update", 0);
    unsigned gray_update = read_cfgc_attr(common, "gray_update", 0);
    unsigned conn_limit = read_cfgc_attr(common, "conn_limit", 0);
    unsigned docker_limit = read_cfgc_attr(common, "docker_conn_limit_inner", 999999);
    unsigned brake_percent = read_cfgc_attr(common, "brake_fail_percent", 0);
    unsigned brake_window = read_cfgc_attr(common, "brake_window", 50);
    xmsg_release(common);
    LOG_OUT(ET_INFO, "agent upgrade conf: magic:%u, limit:%u, auto:%u, gray:%u", magic, conn_limit, auto_update,
            gray_update);

    if (magic == s_conf_magic) {
        cfgc_close(cfg);
        return;
    }
    LOG_OUT(ET_INFO, "update config change, magic: %u/%u", s_conf_magic, magic);
    s_conf_magic = magic;
    s_auto_update = (int)auto_update;
    s_gray_update = (int)gray_update;
    // Zero means no configured limit to dispatch outside P2P mode; negative values are folded into
    // it.
    s_conn_limits = (int)conn_limit < 0 ? 0 : conn_limit;
    // Zero cannot mean unlimited here: P2P dispatch stops once running >= limit, which 0 would
    // always satisfy.
    s_conn_limits_for_docker = (int)docker_limit <= 0 ? 999999 : docker_limit;
    // A negative percentage turns the brake off; a negative window becomes 0, which
    // brake_configure replaces with its default.
    brake_configure((int)brake_percent < 0 ? 0 : brake_percent, (int)brake_window < 0 ? 0 : brake_window);
    clear_agent_gray_list();

    if (auto_update == 0) {
        clear_waiting_map();
    } else if (gray_update != 0) {
        xmsg_t* gray = cfgc_get_object(cfg, CFG_MODE, "/gray", nullptr, 0);
        if (!gray) {
            // The list stays empty, so nobody is eligible; the queue is left as it is.
            LOG_OUT(ET_WARN, "get cfgc: %s failed", "/gray");
        } else {
            int setting = (int)read_cfgc_attr(gray, "setting", 0);
            LOG_OUT(ET_INFO, "agent upgrade conf: setting:%d", setting);
            xmsg_release(gray);
            clear_waiting_map();
            // Bit test: 2 or 3 loads the list, 0 or 1 leaves it empty.
            if (setting & 2) load_white_list(cfg);
        }
    }
    cfgc_close(cfg);
}
