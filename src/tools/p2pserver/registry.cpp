// P2PServer: the task registry and its state file.
#include "registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "server_log.h"

namespace {

using steady = std::chrono::steady_clock;

struct task_t {
    task_in_t file;
    uint64_t seq;         // registration order, kept across restarts
    int64_t create_time;  // wall-clock seconds
    steady::time_point started;
    bool prepared;
};

struct client_t {
    std::string ip;
    bool expires;
    steady::time_point until;
};

std::mutex s_mu;
std::map<std::string, task_t> s_tasks;    // by task id
std::map<uint64_t, std::string> s_order;  // task ids by registration order
// Tasks still being prepared, in the order their preparation ends (one delay for all); ids of
// tasks deleted meanwhile are skipped when they come up.
std::deque<std::pair<steady::time_point, std::string>> s_pending;
int64_t s_preparing = 0;
uint64_t s_next_seq = 1;
std::set<std::string> s_black_ips;
std::map<std::string, client_t> s_clients;  // by agent id
int64_t s_concurrency = 16;
int64_t s_prepare_ms = 0;
std::string s_path;
std::mt19937_64 s_rng{std::random_device{}()};

// Marks the tasks whose preparation time has passed as prepared.
void advance(steady::time_point now)
{
    while (!s_pending.empty() && now - s_pending.front().first >= std::chrono::milliseconds(s_prepare_ms)) {
        auto it = s_tasks.find(s_pending.front().second);
        if (it != s_tasks.end() && !it->second.prepared) {
            it->second.prepared = true;
            s_preparing--;
        }
        s_pending.pop_front();
    }
}

void add_task(const std::string& id, const task_t& t)
{
    s_tasks[id] = t;
    s_order[t.seq] = id;
    if (!t.prepared) {
        s_pending.emplace_back(t.started, id);
        s_preparing++;
    }
}

bool remove_task(const std::string& id)
{
    auto it = s_tasks.find(id);
    if (it == s_tasks.end()) return false;
    if (!it->second.prepared) s_preparing--;
    s_order.erase(it->second.seq);
    s_tasks.erase(it);
    return true;
}

void clear_tasks()
{
    s_tasks.clear();
    s_order.clear();
    s_pending.clear();
    s_preparing = 0;
}

void prune_clients(steady::time_point now)
{
    for (auto it = s_clients.begin(); it != s_clients.end();) {
        if (it->second.expires && now >= it->second.until) it = s_clients.erase(it);
        else ++it;
    }
}

std::string new_task_id()
{
    static const char hex[] = "0123456789abcdef";
    for (;;) {
        std::string id;
        for (int half = 0; half < 2; half++) {
            uint64_t v = s_rng();
            for (int i = 0; i < 16; i++, v >>= 4) id += hex[v & 15];
        }
        if (!s_tasks.count(id)) return id;
    }
}

// What the state file holds, copied under the lock and written without it.
struct snapshot_t {
    uint64_t next_seq = 1;
    std::vector<std::pair<std::string, task_t>> tasks;  // registration order
    std::vector<std::string> black_ips;
};

snapshot_t take_snapshot()
{
    advance(steady::now());
    snapshot_t snap;
    snap.next_seq = s_next_seq;
    snap.tasks.reserve(s_tasks.size());
    for (auto& [seq, id] : s_order) snap.tasks.emplace_back(id, s_tasks[id]);
    snap.black_ips.assign(s_black_ips.begin(), s_black_ips.end());
    return snap;
}

json_t* snapshot_doc(const snapshot_t& snap)
{
    json_t* tasks = json_array();
    for (const auto& [id, t] : snap.tasks) {
        json_t* o = task_json(id, t.file);
        json_object_set_new(o, "seq", json_integer((json_int_t)t.seq));
        json_object_set_new(o, "create_time", json_integer((json_int_t)t.create_time));
        json_object_set_new(o, "prepared", json_boolean(t.prepared));
        json_array_append_new(tasks, o);
    }
    json_t* black = json_array();
    for (const std::string& ip : snap.black_ips) json_array_append_new(black, json_string(ip.c_str()));
    return json_pack("{s:i, s:I, s:o, s:o}", "format", 1, "next_seq", (json_int_t)snap.next_seq, "tasks", tasks,
                     "black_ips", black);
}

// Temp file in the same directory, flushed, then renamed over the old one: a reader (or a crash)
// sees the old state or the new, never half of one.
int write_file(const std::string& path, const snapshot_t& snap, std::string* err)
{
    json_t* doc = snapshot_doc(snap);
    char* text = json_dumps(doc, JSON_INDENT(1));
    json_decref(doc);
    if (!text) {
        *err = "cannot encode the state";
        return -1;
    }
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        *err = "cannot create " + tmp + ": " + strerror(errno);
        free(text);
        return -1;
    }
    size_t len = strlen(text), off = 0;
    text[len] = '\n';  // json_dumps leaves the NUL there; the file ends with a newline instead
    len++;
    bool ok = true;
    while (ok && off < len) {
        ssize_t n = write(fd, text + off, len - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else off += n;
    }
    free(text);
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *err = "cannot write " + path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// Changes are written by one thread, at most every SAVE_INTERVAL_MS, so a registration never
// waits for a rewrite of every task: a burst of changes costs one write. A failed write is retried.
const int SAVE_INTERVAL_MS = 50;
std::condition_variable s_save_cv;  // with s_mu
bool s_dirty = false;
bool s_saver_stop = false;
std::thread s_saver;

void mark_dirty()
{
    s_dirty = true;
    s_save_cv.notify_one();
}

void saver_loop()
{
    bool failing = false;
    std::unique_lock<std::mutex> lk(s_mu);
    for (;;) {
        s_save_cv.wait(lk, [] { return s_dirty || s_saver_stop; });
        if (s_saver_stop) return;  // the final write follows in registry_close
        s_dirty = false;
        snapshot_t snap = take_snapshot();
        lk.unlock();
        std::string err;
        int rc = write_file(s_path, snap, &err);
        if (rc != 0 && !failing) server_log("state not saved: %s", err.c_str());
        if (rc == 0 && failing) server_log("state saved again");
        failing = rc != 0;
        lk.lock();
        if (failing) s_dirty = true;
        s_save_cv.wait_for(lk, std::chrono::milliseconds(SAVE_INTERVAL_MS), [] { return s_saver_stop; });
    }
}

int read_state(const std::string& path, std::string* err)
{
    json_error_t je;
    json_t* doc = json_load_file(path.c_str(), 0, &je);
    if (!doc) {
        if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 0;
        *err = path + ": " + je.text + " (line " + std::to_string(je.line) + ")";
        return -1;
    }
    int rc = -1;
    json_t* tasks = json_object_get(doc, "tasks");
    json_t* black = json_object_get(doc, "black_ips");
    json_t* seq = json_object_get(doc, "next_seq");
    steady::time_point now = steady::now();
    size_t i;
    json_t* v;
    if (!json_is_object(doc) || !json_is_array(tasks) || !json_is_integer(seq)) {
        *err = path + ": not a state file of this server";
        goto out;
    }
    s_next_seq = json_integer_value(seq);
    json_array_foreach(tasks, i, v)
    {
        const char* id = get_str(v, "taskId");
        const char* url = get_str(v, "file_url");
        const char* hash = get_str(v, "hash_value");
        const char* ver = get_str(v, "version");
        json_t* type = json_object_get(v, "hash_type");
        json_t* tseq = json_object_get(v, "seq");
        json_t* ctime = json_object_get(v, "create_time");
        if (!id || !*id || !url || !hash || !ver || !json_is_integer(type) || !json_is_integer(tseq) ||
            !json_is_integer(ctime)) {
            *err = path + ": task " + std::to_string(i) + " is incomplete";
            goto out;
        }
        // A task still being prepared at the stop starts its preparation again.
        task_t t{{url, hash, json_integer_value(type), ver},
                 (uint64_t)json_integer_value(tseq),
                 json_integer_value(ctime),
                 now,
                 json_is_true(json_object_get(v, "prepared"))};
        if (t.seq >= s_next_seq) s_next_seq = t.seq + 1;
        if (s_tasks.count(id) || s_order.count(t.seq)) {
            *err = path + ": task " + std::to_string(i) + " repeats a task id or sequence number";
            goto out;
        }
        add_task(id, t);
    }
    if (json_is_array(black)) {
        json_array_foreach(black, i, v)
        {
            std::string ip;
            if (json_is_string(v) && canonical_ip(json_string_value(v), &ip)) s_black_ips.insert(ip);
        }
    }
    rc = 0;
out:
    json_decref(doc);
    if (rc != 0) {
        clear_tasks();
        s_black_ips.clear();
    }
    return rc;
}

}  // namespace

const char* get_str(json_t* o, const char* key)
{
    json_t* v = json_object_get(o, key);
    return json_is_string(v) ? json_string_value(v) : nullptr;
}

json_t* task_json(const std::string& task_id, const task_in_t& file)
{
    return json_pack("{s:s, s:s, s:s, s:I, s:s}", "taskId", task_id.c_str(), "file_url", file.file_url.c_str(),
                     "hash_value", file.hash_value.c_str(), "hash_type", (json_int_t)file.hash_type, "version",
                     file.version.c_str());
}

bool canonical_ip(const std::string& text, std::string* out)
{
    unsigned char bin[16];
    char buf[INET6_ADDRSTRLEN];
    int af = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (inet_pton(af, text.c_str(), bin) != 1 || !inet_ntop(af, bin, buf, sizeof(buf))) return false;
    *out = buf;
    return true;
}

void registry_configure(int64_t concurrency, int64_t prepare_ms)
{
    std::lock_guard<std::mutex> lk(s_mu);
    s_concurrency = concurrency;
    s_prepare_ms = prepare_ms;
}

int registry_open(const std::string& path, bool forget, std::string* err)
{
    std::unique_lock<std::mutex> lk(s_mu);
    s_path = path;
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (!forget && read_state(path, err) != 0) return -1;
    if (write_file(s_path, take_snapshot(), err) != 0) return -1;
    s_saver = std::thread(saver_loop);
    return 0;
}

int registry_close(std::string* err)
{
    {
        std::lock_guard<std::mutex> lk(s_mu);
        s_saver_stop = true;
    }
    s_save_cv.notify_one();
    if (s_saver.joinable()) s_saver.join();
    std::lock_guard<std::mutex> lk(s_mu);
    return write_file(s_path, take_snapshot(), err);
}

int registry_register(const task_in_t& in, bool ignore_bound, std::string* task_id)
{
    std::lock_guard<std::mutex> lk(s_mu);
    steady::time_point now = steady::now();
    advance(now);
    if (!ignore_bound && s_preparing >= s_concurrency) return REG_BUSY;
    *task_id = new_task_id();
    add_task(*task_id, task_t{in, s_next_seq++, (int64_t)time(nullptr), now, s_prepare_ms == 0});
    mark_dirty();
    return REG_ACCEPTED;
}

int registry_query(const std::string& task_id)
{
    std::lock_guard<std::mutex> lk(s_mu);
    auto it = s_tasks.find(task_id);
    if (it == s_tasks.end()) return QUERY_UNKNOWN;
    advance(steady::now());
    return it->second.prepared ? QUERY_PREPARED : QUERY_PREPARING;
}

std::vector<task_view_t> registry_tasks()
{
    std::lock_guard<std::mutex> lk(s_mu);
    advance(steady::now());
    std::vector<task_view_t> out;
    out.reserve(s_tasks.size());
    for (auto& [seq, id] : s_order) {
        const task_t& t = s_tasks[id];
        out.push_back({id, t.file, t.create_time, t.prepared});
    }
    return out;
}

bool registry_task(const std::string& task_id, task_view_t* out)
{
    std::lock_guard<std::mutex> lk(s_mu);
    advance(steady::now());
    auto it = s_tasks.find(task_id);
    if (it == s_tasks.end()) return false;
    *out = {task_id, it->second.file, it->second.create_time, it->second.prepared};
    return true;
}

std::vector<bool> registry_delete(const std::vector<std::string>& task_ids)
{
    std::lock_guard<std::mutex> lk(s_mu);
    std::vector<bool> done;
    bool changed = false;
    for (const std::string& id : task_ids) {
        bool found = remove_task(id);
        changed |= found;
        done.push_back(found);
    }
    if (changed) mark_dirty();
    return done;
}

void registry_set_black_ips(const std::set<std::string>& ips)
{
    std::lock_guard<std::mutex> lk(s_mu);
    s_black_ips = ips;
    for (auto it = s_clients.begin(); it != s_clients.end();) {
        if (s_black_ips.count(it->second.ip)) it = s_clients.erase(it);
        else ++it;
    }
    mark_dirty();
}

bool registry_refused(const std::string& ip)
{
    std::lock_guard<std::mutex> lk(s_mu);
    return s_black_ips.count(ip) > 0;
}

int registry_connect(const std::string& agent, const std::string& ip, int64_t ttl_ms)
{
    std::lock_guard<std::mutex> lk(s_mu);
    if (s_black_ips.count(ip)) return -1;
    steady::time_point now = steady::now();
    s_clients[agent] = client_t{ip, ttl_ms > 0, now + std::chrono::milliseconds(ttl_ms)};
    return 0;
}

void registry_disconnect(const std::string& agent)
{
    std::lock_guard<std::mutex> lk(s_mu);
    s_clients.erase(agent);
}

unsigned registry_client_count()
{
    std::lock_guard<std::mutex> lk(s_mu);
    prune_clients(steady::now());
    return (unsigned)s_clients.size();
}

void registry_reset(bool tasks)
{
    std::lock_guard<std::mutex> lk(s_mu);
    s_clients.clear();
    if (!tasks) return;
    clear_tasks();
    s_black_ips.clear();
    mark_dirty();
}

json_t* registry_state_json()
{
    std::lock_guard<std::mutex> lk(s_mu);
    steady::time_point now = steady::now();
    prune_clients(now);
    json_t* doc = snapshot_doc(take_snapshot());
    json_t* clients = json_array();
    for (auto& [agent, c] : s_clients) {
        json_t* o = json_pack("{s:s, s:s}", "agent", agent.c_str(), "ip", c.ip.c_str());
        if (c.expires)
            json_object_set_new(
                o, "ttl_ms_left",
                json_integer(std::chrono::duration_cast<std::chrono::milliseconds>(c.until - now).count()));
        json_array_append_new(clients, o);
    }
    json_object_del(doc, "format");
    json_object_set_new(doc, "preparing", json_integer(s_preparing));
    json_object_set_new(doc, "concurrency", json_integer(s_concurrency));
    json_object_set_new(doc, "prepare_ms", json_integer(s_prepare_ms));
    json_object_set_new(doc, "clients", clients);
    json_object_set_new(doc, "client_count", json_integer((json_int_t)s_clients.size()));
    json_object_set_new(doc, "state_file", json_string(s_path.c_str()));
    return doc;
}
