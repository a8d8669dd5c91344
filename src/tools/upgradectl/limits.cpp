// The upgrade limits an installation configures, read with the service's keys and defaults, and
// the release rate the dispatcher allows under them.
#include <jansson.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cfgc.h"
#include "ctl.h"
#include "shell.h"

static const int CFGC_MODE = 79;
static const uint32_t SENT_PER_PASS = 6, DISPATCH_PERIOD_S = 15, DIRECT_MAX = 35;

static long conf_value(xmsg_t* obj, const char* name, long def)
{
    const char* v = obj ? xmsg_get(obj, name, static_cast<uint16_t>(strlen(name)), nullptr, nullptr) : nullptr;
    return v ? strtol(v, nullptr, 10) : def;
}

// "/common" of agent_upgrade.conf; the service's start values when the file or section is missing.
static void read_upgrade_conf(ctl_limits& l)
{
    cfgc_t* cfg = cfgc_open("mgr_upgrade", "local", "agent_upgrade.conf");
    xmsg_t* common = cfg ? cfgc_get_object(cfg, CFGC_MODE, "/common", nullptr, 0) : nullptr;
    if (common) {
        l.conf_read = true;
        l.auto_update = conf_value(common, "auto_update", 0) != 0;
        l.gray_update = conf_value(common, "gray_update", 0) != 0;
        long conn = conf_value(common, "conn_limit", 0);
        l.conn_limit = conn < 0 ? 0 : static_cast<uint32_t>(conn);
        long docker = conf_value(common, "docker_conn_limit_inner", 999999);
        l.docker_limit = docker <= 0 ? 999999 : static_cast<uint32_t>(docker);
        xmsg_release(common);
    }
    if (cfg) cfgc_close(cfg);
}

static bool read_p2p_switch(const std::string& config_dir)
{
    json_t* root = json_load_file((config_dir + "/p2p_config.json").c_str(), 0, nullptr);
    bool on = json_is_true(json_object_get(json_object_get(root, "p2p_config"), "p2p_switch"));
    json_decref(root);
    return on;
}

ctl_limits ctl_read_limits(const std::string& config_dir)
{
    ctl_limits l;
    read_upgrade_conf(l);
    l.p2p = read_p2p_switch(config_dir);
    l.container = is_docker_env();
    if (l.p2p) {
        // 1 in a container, else 50, raised by the administrator's limit up to 200; never above
        // the container limit.
        uint32_t limit = l.container ? 1 : 50;
        if (l.conn_limit > limit) limit = std::min<uint32_t>(l.conn_limit, 200);
        l.concurrency = std::min(limit, l.docker_limit);
    } else {
        l.concurrency = l.conn_limit ? std::min<uint32_t>(l.conn_limit, DIRECT_MAX) : DIRECT_MAX;
    }
    l.per_pass = SENT_PER_PASS;
    l.interval_s = DISPATCH_PERIOD_S;
    return l;
}
