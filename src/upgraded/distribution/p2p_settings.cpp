// P2P limits and network settings: version limits per package type, the P2P server's own port
// and concurrency, the P2P switch with its connection limit and refused addresses, and the live
// connection count for the dispatcher.
#include <jansson.h>

#include <cinttypes>
#include <climits>
#include <cstdlib>

#include "autolog.h"
#include "distribution/distribution_internal.h"
#include "ini_file.h"
#include "rules/rules.h"
#include "str_util.h"
#include "upgrade_settings.h"

// The largest 32-bit value stands for no connection limit. It is both the starting value on each
// read and the cap for larger configured numbers, so a huge setting and a missing one end up the
// same.
static const uint32_t NO_LIMIT = 0xffffffffu;

// The manager directory recomputed from `at_path` ("@/../" or "@/.."), then "<dir><rest>" into
// `path`.
static bool mgr_file(const char* at_path, const char* rest, char* path, size_t size)
{
    // The refresh must succeed before upgrade_mgr_dir() is used. On failure `path` is left
    // unwritten, so callers must not use it after a false return.
    if (mgr_dir_refresh(at_path) != 0) {
        LOG_OUT(ET_WARN, "fail to resolve manager install dir");
        return false;
    }
    str_snprintf(path, size, "%s%s", upgrade_mgr_dir(), rest);
    return true;
}

// A limit text as a decimal number: not a number gives 0, a negative one 0, a huge one the most
// a 32-bit limit holds.
static uint32_t limit_value(const char* text)
{
    // strtoll stops at the first character that is not a digit and saturates on overflow, so
    // "12abc" gives 12, "-5" gives 0 and "5000000000" gives 4294967295.
    long long v = strtoll(text, nullptr, 10);
    if (v < 0) return 0;
    if (v > static_cast<long long>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

// If the directory or the ini file cannot be read, the limits already in force stay as they are.
void get_p2p_package_limit(void)
{
    char path[260];
    if (!mgr_file("@/../", "/config/upgrade.ini", path, sizeof(path))) return;
    ini_file* ini = ini_file_load(path);
    if (!ini) {
        LOG_OUT(ET_WARN, "fail to open file:%s", path);
        return;
    }
    p2p_package_t& l = g_p2p_package_limit;
    // The defaults go in only once the file is loaded, so a key removed from the ini falls back to
    // 2 instead of keeping its previous value. A configured 0 is stored as 0;
    // eliminate_old_version raises it to 1 when it is used.
    l.agent_limit = l.virus_limit = l.patch_limit = l.ioac_limit = 2;
    const char* v;
    if ((v = ini_file_get(ini, "p2p_packages", "agent"))) l.agent_limit = limit_value(v);
    if ((v = ini_file_get(ini, "p2p_packages", "virus"))) l.virus_limit = limit_value(v);
    if ((v = ini_file_get(ini, "p2p_packages", "patch"))) l.patch_limit = limit_value(v);
    if ((v = ini_file_get(ini, "p2p_packages", "ioac"))) l.ioac_limit = limit_value(v);
    LOG_OUT(ET_INFO, "get p2p package limit, agent:%u virus:%u patch:%u ioac:%u", l.agent_limit, l.virus_limit,
            l.patch_limit, l.ioac_limit);
    ini_file_free(ini);
}

// A JSON file whole, or null after the level-1 message. Owner: the caller (json_decref).
static json_t* load_json(const char* path)
{
    json_error_t err;
    // JSON_DECODE_ANY also accepts a root that is not an object. json_object_get then returns
    // null, and the callers' type checks catch it.
    json_t* root = json_load_file(path, JSON_DECODE_ANY, &err);
    if (!root) LOG_OUT(ET_ERROR, "json load file (%s) failed with %s ", path, err.text);
    return root;
}

// Each global is replaced only by an integer of at least 1; otherwise its earlier value stays.
void get_p2p_server_concurrency(void)
{
    char path[260];
    if (!mgr_file("@/..", "/../../P2PServer/conf/config.json", path, sizeof(path))) return;
    json_t* root = load_json(path);
    if (!root) return;
    json_t* master = json_object_get(root, "master_server");
    if (!json_is_object(master)) {
        LOG_OUT(ET_WARN, "get object[%s] from object", "master_server");
        json_decref(root);
        return;
    }
    json_t* conc = json_object_get(master, "sever_concurrency");
    if (!json_is_integer(conc)) {
        LOG_OUT(ET_WARN, "Failed to parse %s", "sever_concurrency");
        json_decref(root);
        return;
    }
    json_int_t c = json_integer_value(conc);
    // A value below 1 is only logged and the port is still read, whereas a missing or non-integer
    // concurrency ends the function before the port.
    if (c >= 1) g_p2p_server_concurrency = c;
    else LOG_OUT(ET_WARN, "json %s, value = %lld not correct", "sever_concurrency", static_cast<long long>(c));

    json_t* port = json_object_get(master, "inner_port");
    if (!json_is_integer(port)) {
        LOG_OUT(ET_WARN, "Failed to parse %s", "inner_port");
    } else {
        json_int_t p = json_integer_value(port);
        if (p >= 1) g_p2p_server_port = static_cast<uint32_t>(p);
        else LOG_OUT(ET_WARN, "json %s, value = %lld not correct", "inner_port", static_cast<long long>(p));
    }
    json_decref(root);
}

// The refused-address part of p2p_config.json ("p2p_config" object `cfg`) into `body`.
static void read_network_settings(json_t* cfg, std::string& body)
{
    json_t* sw = json_object_get(cfg, "p2p_switch");
    if (!json_is_boolean(sw)) {
        LOG_OUT(ET_WARN, "p2p switch data format not boolean");
        return;
    }
    if (json_is_false(sw)) {
        // `body` stays empty here, which makes send_not_disp_agent finish without sending a
        // request.
        g_p2p_package_limit.p2p_switch = false;
        LOG_OUT(ET_INFO, "p2p switch closed");
        return;
    }
    g_p2p_package_limit.p2p_switch = true;

    json_t* limit = json_object_get(cfg, "network_max_concurrency");
    if (!json_is_integer(limit)) {
        LOG_OUT(ET_WARN, "Failed to parse %s", "network_max_concurrency");
        return;
    }
    json_int_t n = json_integer_value(limit);
    if (n < 1) {
        LOG_OUT(ET_WARN, "json %s, value = %lld not correct", "network_max_concurrency", static_cast<long long>(n));
        return;
    }
    // The comparison is done in the wide JSON integer type before narrowing: 4294967296 would
    // otherwise become 0.
    g_p2p_package_limit.max_concurrency_limit =
        n > static_cast<json_int_t>(NO_LIMIT) ? NO_LIMIT : static_cast<uint32_t>(n);

    // From here on the body is not empty, so the caller closes it even if this function returns
    // early. A missing "not_disp_agent" array therefore still yields a request with an empty list.
    body += "{\"client_ip\":\"127.0.0.1\",\"black_ips\": [";
    json_t* agents = json_object_get(cfg, "not_disp_agent");
    if (!json_is_array(agents)) {
        LOG_OUT(ET_WARN, "Failed to parse %s array", "not_disp_agent");
        return;
    }
    size_t i;
    json_t* elem;
    json_array_foreach(agents, i, elem)
    {
        json_t* ip = json_object_get(elem, "ip");
        if (!json_is_string(ip)) {
            LOG_OUT(ET_WARN, "Failed to parse %s", "ip");
            // A bad entry ends the loop: addresses before it stay in the body, those after it are
            // left out.
            return;
        }
        body += "\"" + p2p_json_escape(json_string_value(ip)) + "\",";
    }
}

// `not_disp_ip` must be empty on entry, because text is appended to it and its being non-empty is
// the sign that a body was started.
void get_p2p_max_network_concurrency(std::string& not_disp_ip)
{
    g_p2p_package_limit.max_concurrency_limit = NO_LIMIT;
    char path[260];
    json_t* root = nullptr;
    if (mgr_file("@/..", "/config/p2p_config.json", path, sizeof(path))) root = load_json(path);
    if (root) {
        json_t* cfg = json_object_get(root, "p2p_config");
        if (!json_is_object(cfg)) LOG_OUT(ET_WARN, "get object[%s] from object", "p2p_config");
        else read_network_settings(cfg, not_disp_ip);
    }
    // Once the opening text is written, the body is closed whatever stopped the reading.
    if (!not_disp_ip.empty()) {
        // Each address leaves a trailing comma: `["a","b",` becomes `["a","b"]}`. With no
        // addresses the text ends in `[`, nothing is removed and the result is `[]}`.
        if (not_disp_ip.back() == ',') not_disp_ip.pop_back();
        not_disp_ip += "]}";
    }
    // json_decref accepts null, so a failed load needs no separate branch.
    json_decref(root);
}

// `done` may be empty. With no body to send it runs before this function returns, without opening
// a session; otherwise it runs after the server's reply, whatever the result.
void send_not_disp_agent(p2p_done_t done)
{
    // The settings take effect at once; only the request waits for the server to be free.
    std::string req_body;
    get_p2p_max_network_concurrency(req_body);
    LOG_OUT(ET_DEBUG, "send content to p2p %s", req_body.c_str());
    if (req_body.empty()) {
        LOG_OUT(ET_WARN, "request body empty or send not dispatch agent ip to p2p2server failed");
        if (done) done();
        return;
    }
    // The body is captured by value because the session may start after this function has returned
    // and its local string is gone.
    p2p_session_run([req_body, done] {
        p2p_send_black_ip(req_body, [done](int ret) {
            if (ret != 1) LOG_OUT(ET_WARN, "request body empty or send not dispatch agent ip to p2p2server failed");
            // The session is ended on success and failure alike, and before `done`, so a callback
            // that starts another P2P request does not wait on this one.
            p2p_session_end();
            if (done) done();
        });
    });
}

// Unlike in send_not_disp_agent, `done` is called unchecked and must be callable. A negative count
// is logged and still passed on, so the receiver has to handle it.
void get_cur_connections(std::function<void(int)> done)
{
    p2p_session_run([done] {
        p2p_connect_statistics([done](int n) {
            if (n < 0) LOG_OUT(ET_WARN, "get p2p connections number not correct, conn_num = %d", n);
            p2p_session_end();
            done(n);
        });
    });
}
