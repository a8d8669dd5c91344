// Private to package distribution: the HTTP transport, the P2P API client, the manifest loaders,
// the reconciliation steps and the server settings they share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "distribution/distribution.h"

typedef struct json_t json_t;

// ---- HTTP transport (libcurl) ----

// Result codes of the transport, with their fixed texts.
typedef struct ost_http_err_t {
    int code;
    const char* text;
} ost_http_err_t;
extern const ost_http_err_t g_errMsgMap[12];

enum {
    OST_HTTP_SUCCESS = 0,
    OST_HTTP_INVALID_PARAM = 1,
    OST_HTTP_NO_MEM = 2,
    OST_HTTP_SETOPT_FAILED = 7,
    OST_HTTP_GETINFO_FAILED = 8,
    OST_HTTP_PERFORM_FAILED = 9,
    OST_HTTP_STATUS_FAILED = 10,
    OST_HTTP_INIT_FAILED = 11,
};

// 0 until the first OstHttpInit, then 1.
extern long g_curlInit;

// One POST of `pszAppendData` (null sends an empty body) to `pszUrl`. `pszUid` longer than 7
// characters is sent as the cookie "company_code=<uid>". Timeouts in seconds; null selects 30 s to
// connect and 60 s in total. On 0, *strResponse receives a malloc'ed, zero-terminated copy of the
// reply body (owner: the caller, OstHttpFree). Returns 0, 1 (bad argument), 2 (no memory), 7
// (option or header list failed), 8 (status unreadable), 9 (transfer failed) or 10 (status not
// 2xx). *pErrorCode, when given: 0, the libcurl code (8, 9) or the HTTP status (10).
int OstHttpPosts(const char* pszUrl, const char* pszUid, const char* pszAppendData, const size_t* puConnnectTime,
                 const size_t* puOprTimeOut, char** strResponse, long* pErrorCode);
// Write callback: appends size*nmemb bytes to the std::string `pContext`.
size_t OnWriteData(void* pResponseStream, size_t size, size_t nmemb, void* pContext);
// Releases a reply of OstHttpPosts; null is ignored.
void OstHttpFree(void* pData);

// ---- P2P API client ----

// The text of `in` as the inside of a JSON string: quote, backslash and control characters
// escaped, everything else as it is.
std::string p2p_json_escape(const std::string& in);
// Member `key` of `obj` as an object / a string, or null after the level-2 message ("get
// object[<key>] from object" / "Failed to parse <key>"; "json value null" for a string without text).
json_t* p2p_json_object(json_t* obj, const char* key);
const char* p2p_json_string(json_t* obj, const char* key);

// One request to the P2P server: 5 s to connect, `timeout` seconds in total (0: the default 60).
// *resp_data (initialised to null by the caller) receives a malloc'ed copy of the reply (owner:
// the caller, free) exactly when one came. Returns the transport's code (0 also when no reply came).
int p2p_post(const char* url, const char* req_body, char** resp_data, unsigned timeout);
// Counts one request to `url` for distribution_metrics: the transport's code, whether a reply body
// came, how long it took. Any thread.
void p2p_metrics_record(const char* url, int transport_code, bool replied, int64_t elapsed_ns);
// The reply's integer "code", 0 when the text is not an object holding one.
int parse_response_code(const char* json);

// Server's "code" (1, 512, 513 accepted; 514 busy), 0 when the reply holds no code, -1 when it
// holds no task id, or the transport's code without a reply. On a reply with a task id, that id
// is stored in pack_info.task_id (the only member changed).
int p2p_register_packages(package_info_t& pack_info);
// Server's "code" (1 ready, 516 unknown task), 0 when unreadable, or the transport's code.
int p2p_query_register_status(const std::string& task_id);
// The server's client count, or -1.
int p2p_connect_statistics(void);
// Server's "code" for the refused-address body built by the settings reader (1 is success).
int p2p_send_black_ip(const std::string& req_body);
// 1 with every task id of the server inserted into set_task_ids, -1 when the reply is not the
// server's whole task list (no code 1, no "data"."infos" array, an element without "taskId";
// nothing is inserted then), or the transport's code without a reply.
int p2p_query_all_tasks(std::set<std::string>& set_task_ids);
// 0 with each confirmed deletion's task id appended to task_ids in reply order, -1 when the reply
// cannot be read (nothing appended), or the transport's code without a reply.
int p2p_delete_register_packages(const std::string& req_body, std::vector<std::string>& task_ids);

// ---- manifests ----

typedef int (*load_json_func)(std::vector<package_info_t>& pack_infos);
// Type code -> loader, iterated in ascending type order (the order of the reconciliation).
extern std::map<uint32_t, load_json_func> load_func_map;

int load_component_data(std::vector<package_info_t>& pack_infos);
int load_virus_data(std::vector<package_info_t>& pack_infos);
int load_patch_data(std::vector<package_info_t>& pack_infos);
int load_ioa_data(std::vector<package_info_t>& pack_infos);
int load_ioc_data(std::vector<package_info_t>& pack_infos);
// Appends one record per element of the array `js_comp`; -1 at the first element lacking a
// usable "name", "path" or "md5" (the elements before it stay appended).
int parse_json_array(json_t* js_comp, uint32_t type, std::vector<package_info_t>& pack_infos,
                     const std::string& total_version);
// Whether `str` matches the POSIX extended pattern; a pattern that does not compile never matches.
bool CheckStrContent(const char* patternRegex, const char* str);
int parse_virus_json_section(json_t* js_virus, json_t* js_root, std::vector<package_info_t>& pack_infos);

// ---- reconciliation and cycle internals ----

// Registrations accepted by the server and not yet confirmed.
extern uint32_t s_pack_concur;

int cmp_packages_diff(uint32_t type, const std::string& cur_ver, load_json_func json_func);
// Queues every registration of the oldest versions beyond the type's limit for deletion and runs
// the deletion pass. Returns the versions pushed out.
std::set<std::string> eliminate_old_version(uint32_t type, std::vector<std::string>& version_set,
                                            package_version_map_t& multi_packages_with_version);
// Removes the first record of s_delete_list with this task id (nothing when there is none).
void erase_delete_list_task_id(const std::string& task_id);

// ---- test seams: called by tests only, never by production code ----

// Milliseconds the transport waits per second of a time limit (1000 in production). A test sets
// e.g. 10, so the 60 s limit of a request becomes 600 ms and the 300 s of a deletion 3 s, with
// the ratios between the limits kept. 0 restores 1000.
void osthttp_set_ms_per_second_for_test(unsigned ms);

// Package distribution back to its start: lists, map and flags empty or 0, the limits, the P2P
// switch, the server port (8090) and concurrency (16) at their initial values, the loader table
// empty.
void distribution_reset_for_test(void);
