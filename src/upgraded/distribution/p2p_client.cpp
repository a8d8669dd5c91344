// The P2P server's HTTP/JSON API as the service uses it: one function per endpoint, each building
// its URL and body, posting through the transport and reading the reply members it relies on.
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "autolog.h"
#include "distribution/distribution_internal.h"
#include "str_util.h"

uint32_t g_p2p_server_port = 8090;

static const char* const FILE_URL_PREFIX = "http://127.0.0.1:853/";
static const size_t URL_SIZE = 512;
// Bodies formatted here are at most 2047 characters, as the server's request buffer expects.
static const size_t BODY_MAX = 2047;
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

// The body as the server's buffer takes it: a longer text is cut, never inside a UTF-8 character.
static std::string bounded_body(std::string body)
{
    if (body.size() > BODY_MAX) body.resize(str_utf8_prefix(body.data(), body.size(), BODY_MAX));
    return body;
}

int p2p_post(const char* url, const char* req_body, char** resp_data, unsigned timeout)
{
    const size_t connect_s = 5;
    const size_t total_s = timeout;
    char* reply = nullptr;
    long sub = 0;
    const int64_t started_ns = metrics_now_ns();
    int ret = OstHttpPosts(url, nullptr, req_body, &connect_s, timeout ? &total_s : nullptr, &reply, &sub);
    p2p_metrics_record(url, ret, reply != nullptr, metrics_now_ns() - started_ns);
    if (ret != 0) {
        LOG_OUT(ET_WARN, "OstHttpPosts failed with error code = %d, curl error code = %ld.", ret, sub);
        OstHttpFree(reply);
        return ret;
    }
    if (!reply) {
        LOG_OUT(ET_WARN, "OstHttpPosts failed to get response data");
        return 0;
    }
    // Already malloc'ed and zero-terminated: the caller takes it over and frees it.
    *resp_data = reply;
    LOG_OUT(ET_DEBUG, "pszRespData = %s", reply);
    return 0;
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

int p2p_register_packages(package_info_t& pack_info)
{
    char url[URL_SIZE];
    make_url(url, "p2ptask/register");
    char hash_type[16];
    snprintf(hash_type, sizeof(hash_type), "%u", pack_info.hash_type);
    const std::string body = bounded_body(
        std::string("{\"client_ip\":\"127.0.0.1\", \"file_url\":\"") + FILE_URL_PREFIX +
        p2p_json_escape(pack_info.package_path) + "\", \"hash_value\":\"" + p2p_json_escape(pack_info.package_md5) +
        "\", \"hash_type\":" + hash_type + ", \"version\":\"" + p2p_json_escape(pack_info.total_version) + "\"}");
    char* resp = nullptr;
    int ret = p2p_post(url, body.c_str(), &resp, 0);
    if (!resp) {
        LOG_OUT(ET_WARN, "OstHttpPosts register packages failed to get response data");
        return ret;
    }
    if (pack_info.version.empty()) LOG_OUT(ET_WARN, "regeter req:%s", body.c_str());

    int code = parse_response_code(resp);
    if (code == 0) {
        LOG_OUT(ET_WARN, "parse response code failed");
        free(resp);
        return 0;
    }
    // The task id is read whatever the code says: a reply without one is no registration.
    std::string task_id;
    if (!parse_response_task_id(resp, task_id)) {
        LOG_OUT(ET_WARN, "parse response taskid data failed");
        free(resp);
        return -1;
    }
    pack_info.task_id = task_id;
    free(resp);
    return code;
}

int p2p_query_register_status(const std::string& task_id)
{
    char url[URL_SIZE];
    make_url(url, "p2ptask/query");
    const std::string body =
        bounded_body("{\"client_ip\":\"127.0.0.1\", \"task_id\":\"" + p2p_json_escape(task_id) + "\"}");
    char* resp = nullptr;
    int ret = p2p_post(url, body.c_str(), &resp, 0);
    if (!resp) {
        LOG_OUT(ET_WARN, "OstHttpPosts query register status failed to get response data");
        return ret;
    }
    int code = parse_response_code(resp);
    if (code == 0) LOG_OUT(ET_WARN, "parse response code failed");
    free(resp);
    return code;
}

int p2p_connect_statistics(void)
{
    char url[URL_SIZE];
    make_url(url, "p2ptask/statisticsconnection");
    char* resp = nullptr;
    p2p_post(url, "{\"client_ip\":\"127.0.0.1\"}", &resp, 0);
    if (!resp) {
        LOG_OUT(ET_WARN, "OstHttpPosts connect statistics failed to get response data");
        return -1;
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
    return count;
}

int p2p_send_black_ip(const std::string& req_body)
{
    char url[URL_SIZE];
    make_url(url, "blackips/set");
    char* resp = nullptr;
    int ret = p2p_post(url, req_body.c_str(), &resp, 0);
    if (!resp) {
        LOG_OUT(ET_WARN, "OstHttpPosts send black ip failed to get response data");
        return ret;
    }
    int code = parse_response_code(resp);
    free(resp);
    return code;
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

int p2p_query_all_tasks(std::set<std::string>& set_task_ids)
{
    char url[URL_SIZE];
    make_url(url, "p2ptask/queryalltasks");
    char* resp = nullptr;
    int ret = p2p_post(url, "{\"client_ip\":\"127.0.0.1\"}", &resp, 0);
    if (!resp) {
        LOG_OUT(ET_WARN, "OstHttpPosts query register status failed to get response data");
        return ret;
    }
    std::set<std::string> ids;
    ret = parse_response_task_ids(resp, ids);
    if (ret == 1) set_task_ids.insert(ids.begin(), ids.end());
    else LOG_OUT(ET_WARN, "parse response taskid data failed");
    free(resp);
    return ret;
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

int p2p_delete_register_packages(const std::string& req_body, std::vector<std::string>& task_ids)
{
    char url[URL_SIZE];
    make_url(url, "p2ptask/deletetasks");
    char* resp = nullptr;
    int ret = p2p_post(url, req_body.c_str(), &resp, DELETE_TIMEOUT_S);
    if (!resp) {
        LOG_OUT(ET_WARN, "OstHttpPosts delete packages failed to get response data");
        return ret;
    }
    if (s_log_level >= ET_INFO) LOG_OUT(ET_INFO, "delete respone code = %d", parse_response_code(resp));
    std::vector<std::string> ids;
    if (!parse_del_response(resp, ids)) {
        LOG_OUT(ET_WARN, "parse response data failed");
        free(resp);
        return -1;
    }
    task_ids.insert(task_ids.end(), ids.begin(), ids.end());
    free(resp);
    return 0;
}
