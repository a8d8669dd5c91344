// The P2P server's HTTP/JSON API as the service uses it: one function per endpoint, each building
// its URL and body, posting through the transport and reading the reply members it relies on.
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include "autolog.h"
#include "distribution/distribution_internal.h"
#include "str_util.h"

uint32_t g_p2p_server_port = 8090;

static const char* const FILE_URL_PREFIX = "http://127.0.0.1:853/";
static const size_t URL_SIZE = 512;
static const unsigned DELETE_TIMEOUT_S = 300;

std::string p2p_json_escape(const std::string& in)
{
    std::string out;
    out.reserve(in.size());
    for (unsigned char c : in) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char u[8];
                snprintf(u, sizeof(u), "\\u%04x", c);
                out += u;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

static void make_url(char* url, const char* path)
{
    str_snprintf(url, URL_SIZE, "http://127.0.0.1:%u/api/v1/ostfget/%s", g_p2p_server_port, path);
}

void p2p_post(const char* url, const std::string& req_body, unsigned timeout, p2p_reply_cb done)
{
    const size_t connect_s = 5;
    const size_t total_s = timeout;
    // Whatever becomes of the request, `done` learns it on the loop, exactly once: with the
    // transport's code and the reply (owner: `done`, free) or null.
    const int64_t started_ns = metrics_now_ns();
    auto finish = [done, endpoint = std::string(url), started_ns](int ret, char* reply, long sub) {
        p2p_metrics_record(endpoint.c_str(), ret, reply != nullptr, metrics_now_ns() - started_ns);
        if (ret != 0) {
            LOG_OUT(ET_WARN, "OstHttpPosts failed with error code = %d, curl error code = %ld.", ret, sub);
            OstHttpFree(reply);
            done(ret, nullptr);
            return;
        }
        if (!reply) {
            LOG_OUT(ET_WARN, "OstHttpPosts failed to get response data");
            done(0, nullptr);
            return;
        }
        LOG_OUT(ET_DEBUG, "pszRespData = %s", reply);
        done(0, reply);
    };
    int ret = OstHttpPostAsync(url, req_body, &connect_s, timeout ? &total_s : nullptr, finish);
    if (ret != 0) finish(ret, nullptr, 0);
}

// The reply as a JSON object, or null after the level-2 message. Owner: the caller (json_decref).
static json_t* load_object(const char* text)
{
    json_error_t err;
    json_t* root = json_loads(text, JSON_DECODE_ANY, &err);
    if (!root || !json_is_object(root)) {
        LOG_OUT(ET_WARN, "Failed to parse json:(%s)", text);
        json_decref(root);
        return nullptr;
    }
    return root;
}

json_t* p2p_json_object(json_t* obj, const char* key)
{
    json_t* v = json_object_get(obj, key);
    if (!json_is_object(v)) {
        LOG_OUT(ET_WARN, "get object[%s] from object", key);
        return nullptr;
    }
    return v;
}

const char* p2p_json_string(json_t* obj, const char* key)
{
    json_t* v = json_object_get(obj, key);
    if (!json_is_string(v)) {
        LOG_OUT(ET_WARN, "Failed to parse %s", key);
        return nullptr;
    }
    const char* s = json_string_value(v);
    if (!s) LOG_OUT(ET_WARN, "json value null");
    return s;
}

int parse_response_code(const char* json)
{
    json_t* root = load_object(json);
    if (!root) return 0;
    json_t* code = json_object_get(root, "code");
    if (!json_is_integer(code)) {
        LOG_OUT(ET_WARN, "Failed to parse %s", "code");
        json_decref(root);
        return 0;
    }
    int value = static_cast<int>(json_integer_value(code));
    json_decref(root);
    return value;
}

// "data"."task_id" of a register reply into `task_id`; false after the messages.
static bool parse_response_task_id(const char* json, std::string& task_id)
{
    json_t* root = load_object(json);
    if (!root) return false;
    bool ok = false;
    json_t* data = p2p_json_object(root, "data");
    if (data) {
        const char* id = p2p_json_string(data, "task_id");
        if (id) {
            task_id = id;
            ok = true;
        }
    }
    json_decref(root);
    return ok;
}

void p2p_register_packages(const package_info_t& pack_info, std::function<void(int, package_info_t&)> done)
{
    char url[URL_SIZE];
    make_url(url, "p2ptask/register");
    char hash_type[16];
    snprintf(hash_type, sizeof(hash_type), "%u", pack_info.hash_type);
    // Bodies are sent whole: a body cut to some buffer is no longer JSON and would be refused at
    // every pass.
    const std::string body = std::string("{\"client_ip\":\"127.0.0.1\", \"file_url\":\"") + FILE_URL_PREFIX +
                             p2p_json_escape(pack_info.package_path) + "\", \"hash_value\":\"" +
                             p2p_json_escape(pack_info.package_md5) + "\", \"hash_type\":" + hash_type +
                             ", \"version\":\"" + p2p_json_escape(pack_info.total_version) + "\"}";
    p2p_post(url, body, 0, [rec = pack_info, body, done](int ret, char* resp) mutable {
        if (!resp) {
            LOG_OUT(ET_WARN, "OstHttpPosts register packages failed to get response data");
            done(ret, rec);
            return;
        }
        if (rec.version.empty()) LOG_OUT(ET_WARN, "regeter req:%s", body.c_str());

        int code = parse_response_code(resp);
        if (code == 0) {
            LOG_OUT(ET_WARN, "parse response code failed");
            free(resp);
            done(0, rec);
            return;
        }
        // The task id is read whatever the code says: a reply without one is no registration.
        std::string task_id;
        if (!parse_response_task_id(resp, task_id)) {
            LOG_OUT(ET_WARN, "parse response taskid data failed");
            free(resp);
            done(-1, rec);
            return;
        }
        rec.task_id = task_id;
        free(resp);
        done(code, rec);
    });
}

// The reply's "code" for `done` (0 when unreadable), or, without a reply, the transport's code
// after `missing` is logged. `parse_failed` is logged too when the code is unreadable.
static p2p_reply_cb code_reply(const char* missing, bool parse_failed_line, p2p_int_cb done)
{
    return [missing, parse_failed_line, done](int ret, char* resp) {
        if (!resp) {
            LOG_OUT(ET_WARN, "%s", missing);
            done(ret);
            return;
        }
        int code = parse_response_code(resp);
        if (code == 0 && parse_failed_line) LOG_OUT(ET_WARN, "parse response code failed");
        free(resp);
        done(code);
    };
}

void p2p_query_register_status(const std::string& task_id, p2p_int_cb done)
{
    char url[URL_SIZE];
    make_url(url, "p2ptask/query");
    p2p_post(url, "{\"client_ip\":\"127.0.0.1\", \"task_id\":\"" + p2p_json_escape(task_id) + "\"}", 0,
             code_reply("OstHttpPosts query register status failed to get response data", true, done));
}

void p2p_connect_statistics(p2p_int_cb done)
{
    char url[URL_SIZE];
    make_url(url, "p2ptask/statisticsconnection");
    p2p_post(url, "{\"client_ip\":\"127.0.0.1\"}", 0, [done](int, char* resp) {
        if (!resp) {
            LOG_OUT(ET_WARN, "OstHttpPosts connect statistics failed to get response data");
            done(-1);
            return;
        }
        // The count is what matters; the reply's "code" is not consulted.
        int count = -1;
        json_t* root = load_object(resp);
        if (root) {
            json_t* data = p2p_json_object(root, "data");
            if (data) {
                json_t* n = json_object_get(data, "client_count");
                if (json_is_integer(n)) count = static_cast<int>(json_integer_value(n));
                else LOG_OUT(ET_WARN, "Failed to parse %s", "client_count");
            }
            json_decref(root);
        }
        free(resp);
        done(count);
    });
}

void p2p_send_black_ip(const std::string& req_body, p2p_int_cb done)
{
    char url[URL_SIZE];
    make_url(url, "blackips/set");
    p2p_post(url, req_body, 0, code_reply("OstHttpPosts send black ip failed to get response data", false, done));
}

// The server's whole task list into `ids`: 1, or -1 when the reply is not that list.
static int parse_response_task_ids(const char* json, std::set<std::string>& ids)
{
    json_t* root = load_object(json);
    if (!root) return -1;
    json_t* code = json_object_get(root, "code");
    if (!json_is_integer(code)) {
        LOG_OUT(ET_WARN, "Failed to parse %s", "code");
        json_decref(root);
        return -1;
    }
    if (json_integer_value(code) != 1) {
        LOG_OUT(ET_WARN, "code is not sucess, json:(%s)", json);
        json_decref(root);
        return -1;
    }
    // From here on a list that cannot be read whole is not the server's list: taking it as one
    // would count every registration missing from it as lost, delete them all and publish
    // everything again. Only an explicit array, every element with its id, is the list.
    int ret = -1;
    json_t* data = p2p_json_object(root, "data");
    json_t* infos = data ? json_object_get(data, "infos") : nullptr;
    if (data && !json_is_array(infos)) LOG_OUT(ET_WARN, "Failed to parse %s array", "infos");
    if (json_is_array(infos)) {
        ret = 1;
        size_t i;
        json_t* elem;
        json_array_foreach(infos, i, elem)
        {
            const char* id = p2p_json_string(elem, "taskId");
            if (!id) {
                ret = -1;
                break;
            }
            ids.insert(id);
        }
    }
    json_decref(root);
    return ret;
}

void p2p_query_all_tasks(std::function<void(int, std::set<std::string>&)> done)
{
    char url[URL_SIZE];
    make_url(url, "p2ptask/queryalltasks");
    p2p_post(url, "{\"client_ip\":\"127.0.0.1\"}", 0, [done](int ret, char* resp) {
        std::set<std::string> ids;
        if (!resp) {
            LOG_OUT(ET_WARN, "OstHttpPosts query register status failed to get response data");
            done(ret, ids);
            return;
        }
        ret = parse_response_task_ids(resp, ids);
        if (ret != 1) {
            LOG_OUT(ET_WARN, "parse response taskid data failed");
            ids.clear();
        }
        free(resp);
        done(ret, ids);
    });
}

// The confirmed deletions of a deletetasks reply into `ids`; false when the reply cannot be read.
static bool parse_del_response(const char* json, std::vector<std::string>& ids)
{
    json_t* root = load_object(json);
    if (!root) return false;
    json_t* data = p2p_json_object(root, "data");
    json_t* infos = data ? json_object_get(data, "infos") : nullptr;
    if (data && !json_is_array(infos)) LOG_OUT(ET_WARN, "Failed to parse %s array", "infos");
    bool ok = json_is_array(infos);
    if (ok) {
        size_t i;
        json_t* elem;
        json_array_foreach(infos, i, elem)
        {
            json_t* done = json_object_get(elem, "bsuccess");
            if (!json_is_boolean(done)) {
                LOG_OUT(ET_WARN, "data format error");
                continue;
            }
            const char* msg = p2p_json_string(elem, "msg");
            if (!msg) {
                ok = false;
                break;
            }
            // A task the server no longer has is as good as deleted.
            if (json_is_false(done) && !strstr(msg, "no rows in result set")) continue;
            const char* id = p2p_json_string(elem, "taskid");
            if (!id) {
                ok = false;
                break;
            }
            ids.push_back(id);
        }
    }
    json_decref(root);
    return ok;
}

void p2p_delete_register_packages(const std::string& req_body,
                                  std::function<void(int, std::vector<std::string>&)> done)
{
    char url[URL_SIZE];
    make_url(url, "p2ptask/deletetasks");
    p2p_post(url, req_body, DELETE_TIMEOUT_S, [done](int ret, char* resp) {
        std::vector<std::string> ids;
        if (!resp) {
            LOG_OUT(ET_WARN, "OstHttpPosts delete packages failed to get response data");
            done(ret, ids);
            return;
        }
        if (s_log_level >= ET_INFO) LOG_OUT(ET_INFO, "delete respone code = %d", parse_response_code(resp));
        if (!parse_del_response(resp, ids)) {
            LOG_OUT(ET_WARN, "parse response data failed");
            ids.clear();
            free(resp);
            done(-1, ids);
            return;
        }
        free(resp);
        done(0, ids);
    });
}

// ---- one piece of P2P work at a time ----

static bool s_session_busy = false;
static std::deque<std::function<void()>> s_session_waiting;
uint64_t s_p2p_generation = 0;

// Starts waiting pieces, oldest first, while the server is free. A piece that ends at once
// (nothing to ask the server) lets the next one start in the same loop, not in a nested call.
static void session_pump(void)
{
    static bool s_pumping = false;
    if (s_pumping) return;
    s_pumping = true;
    while (!s_session_busy && !s_session_waiting.empty()) {
        std::function<void()> next = std::move(s_session_waiting.front());
        s_session_waiting.pop_front();
        s_session_busy = true;
        next();
    }
    s_pumping = false;
}

void p2p_session_run(std::function<void()> start)
{
    s_session_waiting.push_back(std::move(start));
    session_pump();
}

void p2p_session_end(void)
{
    s_session_busy = false;
    session_pump();
}

bool p2p_session_idle(void)
{
    return !s_session_busy && s_session_waiting.empty() && OstHttpInFlight() == 0;
}

void p2p_shutdown(void)
{
    // Work waiting for its turn and requests in flight are dropped with what they hold; nothing
    // of theirs runs any more, and the transport leaves no handle on the loop.
    s_session_waiting.clear();
    OstHttpAbandonAll();
    s_session_busy = false;
}
