// Private to package distribution: the HTTP transport, the P2P API client, the manifest loaders,
// the reconciliation steps and the server settings they share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "distribution/distribution.h"

typedef struct json_t json_t;

// ---- the published package set and the settings (distribution_state.cpp, p2p_client.cpp) ----
// Touched only from the event loop. Other subsystems read them through p2p_package_limit(),
// p2p_state(), p2p_publication_complete() and p2p_register_list().

// The limits and the switch (all zero at start), refreshed by the settings readers.
extern p2p_package_t g_p2p_package_limit;
extern std::list<package_info_t> s_register_list;  // still to be registered, in order of appending
extern std::list<package_info_t> s_query_list;     // accepted by the server, awaiting confirmation
extern std::list<package_info_t> s_delete_list;    // tasks to delete on the server and in the database
extern package_task_map_t s_all_packages;          // confirmed registrations

// Completion flags (0 at start). Dispatch in P2P mode releases no agent until all three are 1.
extern int g_complete_load;  // the last reconciliation processed every package type
extern int s_reg_list_flag;  // the registration pass found nothing left to register
extern int s_qry_list_flag;  // status polling found nothing left to confirm
// Set by the consistency check: the server lost a registration and a reconciliation is wanted,
// held back while g_delete_flag says deletions are still pending.
extern int g_reload_p2p;
extern int g_delete_flag;
// Port of the P2P server on 127.0.0.1 (8090 until its configuration is read).
extern uint32_t g_p2p_server_port;
// Most registrations that may await confirmation at once (16 until the configuration is read).
extern int64_t g_p2p_server_concurrency;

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
// Result of a POST on the loop: OstHttpPosts' code, the reply (malloc'ed, owner: the callee,
// OstHttpFree; null unless the code is 0) and the sub-code.
typedef std::function<void(int ret, char* reply, long sub)> ost_http_done_t;
// The same POST run on the event loop: returns at once, `done` runs on the loop when it has ended
// (never from inside this call). 0 started; otherwise the code (1, 2, 7) and `done` is not called.
int OstHttpPostAsync(const char* pszUrl, const std::string& body, const size_t* puConnnectTime,
                     const size_t* puOprTimeOut, ost_http_done_t done);
// Abandons every POST in flight (their `done` is dropped uncalled); no handle stays on the loop.
void OstHttpAbandonAll(void);
// POSTs in flight on the loop.
size_t OstHttpInFlight(void);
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

// Reply of one request: the transport's code (0 also when no reply came) and the reply (malloc'ed,
// owner: the callee, free), null exactly when none came.
typedef std::function<void(int ret, char* resp)> p2p_reply_cb;
typedef std::function<void(int)> p2p_int_cb;

// One request to the P2P server on the loop: 5 s to connect, `timeout` seconds in total (0: the
// default 60). `done` runs on the loop with the result, once.
void p2p_post(const char* url, const std::string& req_body, unsigned timeout, p2p_reply_cb done);
// Counts one request to `url` for distribution_metrics: the transport's code, whether a reply body
// came, how long it took. Any thread.
void p2p_metrics_record(const char* url, int transport_code, bool replied, int64_t elapsed_ns);
// The reply's integer "code", 0 when the text is not an object holding one.
int parse_response_code(const char* json);

// Each operation posts one request and hands its result to `done` on the loop.
// Register: server's "code" (1, 512, 513 accepted; 514 busy), 0 when the reply holds no code, -1
// when it holds no task id, or the transport's code without a reply; with the record (a copy of
// pack_info) whose task_id is the server's when the reply held one (the only member changed).
void p2p_register_packages(const package_info_t& pack_info, std::function<void(int, package_info_t&)> done);
// Server's "code" (1 ready, 516 unknown task), 0 when unreadable, or the transport's code.
void p2p_query_register_status(const std::string& task_id, p2p_int_cb done);
// The server's client count, or -1.
void p2p_connect_statistics(p2p_int_cb done);
// Server's "code" for the refused-address body built by the settings reader (1 is success).
void p2p_send_black_ip(const std::string& req_body, p2p_int_cb done);
// 1 with every task id of the server, -1 when the reply is not the server's whole task list (no
// code 1, no "data"."infos" array, an element without "taskId"; the set is empty then), or the
// transport's code without a reply.
void p2p_query_all_tasks(std::function<void(int, std::set<std::string>&)> done);
// 0 with each confirmed deletion's task id in reply order, -1 when the reply cannot be read
// (none then), or the transport's code without a reply.
void p2p_delete_register_packages(const std::string& req_body,
                                  std::function<void(int, std::vector<std::string>&)> done);

// ---- one piece of P2P work at a time ----

// Runs `start` on the loop once no other piece holds the P2P server (at once when none does),
// pieces in the order they were asked for. The piece holds the server until it calls
// p2p_session_end, exactly once.
void p2p_session_run(std::function<void()> start);
void p2p_session_end(void);
// No piece running or waiting and no request in flight (tests).
bool p2p_session_idle(void);
// Raised by every reset of the lists: a pass whose reply finds it changed leaves the lists alone.
extern uint64_t s_p2p_generation;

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

// One type's comparison; `done` with 0, or -1 after the messages (or when the lists were reset
// while its deletions were in flight).
void cmp_packages_diff(uint32_t type, const std::string& cur_ver, load_json_func json_func,
                       std::function<void(int)> done);
// Queues every registration of the oldest versions beyond the type's limit for deletion and runs
// the deletion pass; `done` with the versions pushed out once that pass has ended.
void eliminate_old_version(uint32_t type, std::vector<std::string>& version_set,
                           package_version_map_t& multi_packages_with_version,
                           std::function<void(const std::set<std::string>&)> done);
// The deletion pass without taking the server (its caller holds it); `next` when it has ended.
void delete_pass(const std::function<void()>& next);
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
