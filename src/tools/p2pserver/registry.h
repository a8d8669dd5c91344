// P2PServer: what the server knows (published tasks, refused addresses, connected clients) and
// its state file. Every function locks the registry itself, so the HTTP workers call them freely.
#pragma once
#include <jansson.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// One file offered for distribution, as a register request names it.
struct task_in_t {
    std::string file_url;
    std::string hash_value;
    int64_t hash_type = 0;
    std::string version;
};

// One task as the listings show it, in registration order.
struct task_view_t {
    std::string task_id;
    task_in_t file;
    int64_t create_time = 0;  // wall-clock seconds
    bool prepared = false;
};

// The string member `key` of `o`, or null when it is missing or not a string.
const char* get_str(json_t* o, const char* key);
// A new object with a task's id and its five file fields (taskId, file_url, hash_value,
// hash_type, version, in that order); callers append their own fields behind them.
json_t* task_json(const std::string& task_id, const task_in_t& file);

enum { REG_ACCEPTED = 0, REG_BUSY = 1 };
enum { QUERY_UNKNOWN = -1, QUERY_PREPARING = 0, QUERY_PREPARED = 1 };

// Preparation bound and delay; set before serving.
void registry_configure(int64_t concurrency, int64_t prepare_ms);

// Reads the state file at `path` (a missing file is an empty state; `forget` ignores it) and
// writes it back at once, so a forgotten state stays forgotten and an unwritable directory shows
// before serving. From then on changes reach the file within about 50 ms (a writer thread) and
// at registry_close. 0, or -1 with the reason in `err`.
int registry_open(const std::string& path, bool forget, std::string* err);

// Stops the writer and writes the final state (at shutdown). 0 or -1 with `err`.
int registry_close(std::string* err);

// Creates a task and stores its id in `task_id`. REG_BUSY (nothing created) while `concurrency`
// tasks are still being prepared, unless `ignore_bound`.
int registry_register(const task_in_t& in, bool ignore_bound, std::string* task_id);

// QUERY_PREPARED, QUERY_PREPARING or QUERY_UNKNOWN.
int registry_query(const std::string& task_id);

std::vector<task_view_t> registry_tasks();
// One task; false when there is none with that id.
bool registry_task(const std::string& task_id, task_view_t* out);

// Deletes each id in order; true where a task was removed (a repeated id finds nothing the
// second time). One state write for the whole list.
std::vector<bool> registry_delete(const std::vector<std::string>& task_ids);

// Replaces the refused addresses (canonical texts, see canonical_ip) and drops the clients that
// came from one of them.
void registry_set_black_ips(const std::set<std::string>& ips);
bool registry_refused(const std::string& ip);

// A client (one agent, one connection) joins; a known agent only refreshes its entry.
// `ttl_ms` 0 keeps it until it leaves. -1 when its address is refused, else 0.
int registry_connect(const std::string& agent, const std::string& ip, int64_t ttl_ms);
void registry_disconnect(const std::string& agent);
unsigned registry_client_count();

// Drops clients; with `tasks` also every task and refused address (written to the state file).
void registry_reset(bool tasks);

// Everything, for the admin view: a new object owned by the caller.
json_t* registry_state_json();

// The canonical text of an IPv4 or IPv6 address; false when `text` is not one.
bool canonical_ip(const std::string& text, std::string* out);
