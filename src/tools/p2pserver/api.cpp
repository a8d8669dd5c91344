// P2PServer: routes, replies and scripted faults.
#include "api.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "registry.h"
#include "server_log.h"

namespace {

// Serves a JSON-over-HTTP task API, plus client, file and admin routes, and can make the task API
// misbehave on demand. A task API request passes through the lambda from api_route, which claims a
// fault, applies its delay or bare status, parses the body, calls the endpoint's handler and then
// alters the reply. Client, file and admin routes skip that path, so faults never touch them.
// Tasks, clients and refused addresses live in the registry; this code keeps just the faults and
// request counters, under one mutex, and a per-thread log note. api_install wires it all to the
// server, and fault_add checks and stores a fault.
const char* const API_BASE = "/api/v1/ostfget/";
const int64_t MAX_TTL_MS = 86400000;  // a client's lifetime: at most a day

// A scripted misbehaviour of one endpoint. Applied in this order: delay, then either a bare HTTP
// status or the normal handling with its code replaced and its reply spoilt.
struct fault_t {
    int64_t delay_ms = 0;
    int http_status = 0;  // 0: the normal status
    // A separate flag, because 0 is itself a code that can be injected and so cannot mean "none".
    bool has_code = false;
    int64_t code = 0;
    std::string reply;  // "" or one of REPLY_KINDS
    int64_t count = 0;  // requests left; 0 until reset
};

// Apart from "all", these must equal the names api_install derives from its paths; a fault stored
// under a name no route uses would never be taken.
const std::set<std::string> ENDPOINTS = {"register",    "query", "statisticsconnection", "blackips", "queryalltasks",
                                         "deletetasks", "all"};
// The first three kinds act on the encoded text in api_route, the others on the JSON tree in
// spoil. The names are compared as plain strings there, so a kind added here needs a branch in one
// of the two.
const std::set<std::string> REPLY_KINDS = {"malformed", "truncated", "empty", "nodata", "noinfos", "notaskid"};

// Guards s_faults and s_requests, which handlers on several server threads use at once. It is held
// just for map access, not across a delay or a registry call.
std::mutex s_mu;
std::map<std::string, fault_t> s_faults;     // by endpoint; "all" for those without their own
std::map<std::string, uint64_t> s_requests;  // served API requests by endpoint

// The start time and note of the request this thread is serving. The library runs the pre-routing
// handler, the route and the logger of a request on the same thread, so neither needs a lock.
thread_local std::chrono::steady_clock::time_point t_start;
thread_local std::string t_note;

// Counts the request and copies out the fault that applies to it, if any. An endpoint's own fault
// hides the one for "all"; once it is used up, "all" applies again. The copy lets the caller sleep
// and reply without holding the lock.
bool take_fault(const std::string& endpoint, fault_t* out)
{
    std::lock_guard<std::mutex> lk(s_mu);
    s_requests[endpoint]++;
    auto it = s_faults.find(endpoint);
    if (it == s_faults.end()) it = s_faults.find("all");
    if (it == s_faults.end()) return false;
    *out = it->second;
    // With a count of 2, the first request leaves 1, the second reaches 0 and erases the entry,
    // and the third finds nothing. A count of 0 skips the decrement, so the fault stays. The count
    // of an "all" fault is shared by the endpoints that fall back to it.
    if (it->second.count > 0 && --it->second.count == 0) s_faults.erase(it);
    return true;
}

// Takes over the caller's reference to the reply, which must not be used afterwards. A null reply,
// or one that cannot be encoded, gives an empty body.
void send_json(httplib::Response& res, json_t* reply, int status = 200)
{
    char* text = json_dumps(reply, JSON_COMPACT);
    res.status = status;
    res.set_content(text ? text : "", "application/json");
    free(text);
    json_decref(reply);
}

// Returns a new reference for the caller to pass on or release. As with any json_pack here, the
// result is null when a string is not valid UTF-8.
json_t* msg_reply(json_int_t code, const char* msg)
{
    return json_pack("{s:I, s:s}", "code", code, "msg", msg);
}

// Adds to the request's log line; control characters from request values cannot split the line.
void note(const std::string& text)
{
    if (!t_note.empty()) t_note += ' ';
    // The cast matters where char is signed: bytes of 0x80 and up would be negative, fall below
    // 0x20 and turn UTF-8 text into question marks.
    for (char c : text) t_note += (unsigned char)c < 0x20 || c == 0x7f ? '?' : c;
}

// The request body as a JSON object; null after answering 400 when it is not one.
json_t* body_object(const std::string& text, httplib::Response& res, bool empty_ok = false)
{
    // Whitespace counts as empty, and the caller gets a fresh object that it releases just like a
    // parsed one.
    if (empty_ok && text.find_first_not_of(" \t\r\n") == std::string::npos) return json_object();
    json_error_t je;
    json_t* body = json_loadb(text.data(), text.size(), 0, &je);
    // The parser also accepts a top-level array, which is turned down here along with a failed
    // parse; json_is_object and json_decref both tolerate null.
    if (json_is_object(body)) return body;
    json_decref(body);
    note(std::string("bad body: ") + je.text);
    send_json(res, msg_reply(2, "request body is not a JSON object"), 400);
    return nullptr;
}

// Builds the reply but sends nothing, so an API handler can return it (HTTP 200, code 2) while the
// client routes send it with status 400.
json_t* invalid(const char* member)
{
    note(std::string("invalid ") + member);
    return msg_reply(2, (std::string("invalid parameter: ") + member).c_str());
}

// Takes over the reference to data, which goes straight into the reply. If data is null the whole
// pack fails and null comes back; api_route turns that into an error reply.
json_t* with_data(json_int_t code, const char* msg, json_t* data)
{
    return json_pack("{s:I, s:s, s:o}", "code", code, "msg", msg, "data", data);
}

// ---- the P2P API ----

json_t* api_register(json_t* body, const fault_t* f)
{
    task_in_t in;
    const char* url = get_str(body, "file_url");
    const char* hash = get_str(body, "hash_value");
    const char* ver = get_str(body, "version");
    json_t* type = json_object_get(body, "hash_type");
    // The URL must not be empty, whereas an empty hash or version is let through. These checks
    // come before the injected code is looked at, so a bad request gets code 2 even under a fault.
    if (!url || !*url) return invalid("file_url");
    if (!hash) return invalid("hash_value");
    if (!json_is_integer(type)) return invalid("hash_type");
    if (!ver) return invalid("version");
    in = {url, hash, json_integer_value(type), ver};
    // An injected code that accepts the file (1, 512, 513) creates the task whatever the bound says;
    // any other injected code creates nothing.
    bool accepting = !f || !f->has_code || f->code == 1 || f->code == 512 || f->code == 513;
    // For example, an injected 514 returns here with an empty task_id, and the registry is never
    // called.
    if (!accepting) return with_data(f->code, "injected code", json_pack("{s:s}", "task_id", ""));
    std::string id;
    // The second argument is true just for an injected accepting code, and lifts the bound on
    // tasks being prepared.
    if (registry_register(in, f && f->has_code, &id) == REG_BUSY) {
        note("busy");
        return with_data(514, "too many tasks being prepared", json_pack("{s:s}", "task_id", ""));
    }
    note("task_id=" + id);
    // The injected code is put in here, since api_route leaves register replies alone. With 512
    // the client gets code 512 and a real task id.
    json_int_t code = f && f->has_code ? f->code : 1;
    return with_data(code, "success", json_pack("{s:s}", "task_id", id.c_str()));
}

// The three outcomes differ by code alone, all with HTTP 200. An unknown task gets no data member,
// so a client must look at the code first.
json_t* api_query(json_t* body, const fault_t*)
{
    const char* id = get_str(body, "task_id");
    if (!id) return invalid("task_id");
    note(std::string("task_id=") + id);
    switch (registry_query(id)) {
    case QUERY_PREPARED: return with_data(1, "success", json_pack("{s:s, s:s}", "task_id", id, "status", "prepared"));
    case QUERY_PREPARING:
        return with_data(515, "task is being prepared", json_pack("{s:s, s:s}", "task_id", id, "status", "preparing"));
    default: return msg_reply(516, "task not exist");
    }
}

// Ignores the body's members, though api_route still insists on a JSON object.
json_t* api_statistics(json_t*, const fault_t*)
{
    unsigned n = registry_client_count();
    note("client_count=" + std::to_string(n));
    return with_data(1, "success", json_pack("{s:I}", "client_count", (json_int_t)n));
}

json_t* api_black_ips(json_t* body, const fault_t*)
{
    json_t* list = json_object_get(body, "black_ips");
    if (!json_is_array(list)) return invalid("black_ips");
    // Holds canonical forms, so two spellings of one address collapse and the reported count is of
    // distinct addresses.
    std::set<std::string> ips;
    size_t i;
    json_t* v;
    json_array_foreach(list, i, v)
    {
        std::string ip;
        // One bad entry rejects the whole list before the registry is touched, so a refused
        // request changes nothing. The type test must come first, as json_string_value gives null
        // for anything but a string.
        if (!json_is_string(v) || !canonical_ip(json_string_value(v), &ip)) return invalid("black_ips");
        ips.insert(ip);
    }
    registry_set_black_ips(ips);
    note("black_ips=" + std::to_string(ips.size()));
    return with_data(1, "success", json_pack("{s:I}", "count", (json_int_t)ips.size()));
}

json_t* api_all_tasks(json_t*, const fault_t*)
{
    json_t* infos = json_array();
    // Works on a returned list of tasks, so building the JSON needs no access to the registry's
    // own data.
    std::vector<task_view_t> tasks = registry_tasks();
    for (const task_view_t& t : tasks) {
        json_t* o = task_json(t.task_id, t.file);
        // The _new calls take over the value's reference, so nothing in this loop has to be
        // released.
        json_object_set_new(o, "status", json_string(t.prepared ? "prepared" : "preparing"));
        json_object_set_new(o, "create_time", json_integer((json_int_t)t.create_time));
        json_array_append_new(infos, o);
    }
    note("tasks=" + std::to_string(tasks.size()));
    return with_data(1, "success", json_pack("{s:o}", "infos", infos));
}

json_t* api_delete(json_t* body, const fault_t*)
{
    json_t* list = json_object_get(body, "taskids");
    if (!json_is_array(list)) return invalid("taskids");
    std::vector<std::string> ids;
    size_t i;
    json_t* v;
    json_array_foreach(list, i, v)
    {
        // All ids are checked before any deletion, so a malformed list deletes nothing.
        if (!json_is_string(v)) return invalid("taskids");
        ids.push_back(json_string_value(v));
    }
    // One result per id, in request order; the loop below pairs them by index.
    std::vector<bool> done = registry_delete(ids);
    json_t* infos = json_array();
    size_t removed = 0;
    for (size_t k = 0; k < ids.size(); k++) {
        // A missing id affects just its own entry: with three ids of which one is unknown, the
        // note says deleted=2/3 and the reply's code is still 1.
        removed += done[k];
        // The wording of a store that found no row for the id: the service relies on it.
        json_array_append_new(infos, json_pack("{s:s, s:b, s:s}", "taskid", ids[k].c_str(), "bsuccess", (int)done[k],
                                               "msg", done[k] ? "success" : "no rows in result set"));
    }
    note("deleted=" + std::to_string(removed) + "/" + std::to_string(ids.size()));
    return with_data(1, "success", json_pack("{s:o}", "infos", infos));
}

// Removes members from the reply in place, before it is encoded. Kinds that work on the text match
// no branch and leave the tree as it is, as does a kind whose member is absent.
void spoil(json_t* reply, const std::string& kind)
{
    json_t* data = json_object_get(reply, "data");
    if (kind == "nodata") {
        json_object_del(reply, "data");
    } else if (kind == "noinfos" && json_is_object(data)) {
        json_object_del(data, "infos");
    } else if (kind == "notaskid" && json_is_object(data)) {
        // Covers both reply shapes: a single task_id directly in data, and a list in infos.
        json_object_del(data, "task_id");
        json_t* infos = json_object_get(data, "infos");
        size_t n = json_array_size(infos);
        // Guards n - 1 against wrapping round on an empty or absent list. Only the last entry
        // loses its id, so with three entries the first two stay valid. Both spellings are removed
        // because the listing and the deletion reply name the member differently.
        if (n) {
            json_object_del(json_array_get(infos, n - 1), "taskId");
            json_object_del(json_array_get(infos, n - 1), "taskid");
        }
    }
}

using api_fn = json_t* (*)(json_t*, const fault_t*);

using post_fn = std::function<void(const httplib::Request&, const std::string&, httplib::Response&)>;

// POST routes read their body themselves. libcurl posts with the form content type unless told
// otherwise, and the library caps form bodies at 8 KiB (413) when it reads them: a deletion of a
// few hundred tasks would be refused.
void post(httplib::Server& svr, const std::string& path, post_fn fn)
{
    // Taking a ContentReader selects the overload that leaves the body unread until the handler
    // asks. fn is captured by copy because the route outlives this call.
    svr.Post(path, [fn](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string text;
        // Called once per chunk, so the pieces are appended; returning true asks for the next one.
        reader([&text](const char* data, size_t len) {
            text.append(data, len);
            return true;
        });
        fn(req, text, res);
    });
}

// Wraps a handler with the fault steps. The lambda owns its copy of the endpoint name, since it
// runs long after api_install has returned.
post_fn api_route(const std::string& endpoint, api_fn fn)
{
    return [endpoint, fn](const httplib::Request&, const std::string& text, httplib::Response& res) {
        fault_t f;
        // Claimed before the body is parsed, so a request with an unusable body also uses up one
        // of the fault's count.
        bool faulty = take_fault(endpoint, &f);
        if (faulty && f.delay_ms > 0) {
            note("delayed=" + std::to_string(f.delay_ms) + "ms");
            // The delay occupies this server thread. It ends early when the server stops, and the
            // handler is then not run.
            if (!wait_unless_stopping(f.delay_ms)) {
                send_json(res, msg_reply(503, "server stopping"), 503);
                return;
            }
        }
        // Answers without parsing the body or calling the handler, so nothing changes in the
        // registry and the fault's code and reply kind have no effect. Even an injected status of
        // 200 does this.
        if (faulty && f.http_status) {
            note("fault=http_status");
            send_json(res, msg_reply(f.http_status, "injected fault"), f.http_status);
            return;
        }
        json_t* body = body_object(text, res);
        if (!body) return;
        json_t* reply = fn(body, faulty ? &f : nullptr);
        // Released only now because handlers use strings that belong to the body; json_pack has
        // copied those that went into the reply.
        json_decref(body);
        if (!reply) reply = msg_reply(2, "cannot encode the reply");
        // The handler has already run in full, so a deletion with an injected code still deletes
        // its tasks. The code also replaces one that reports an invalid parameter.
        if (faulty && f.has_code && endpoint != "register") {
            json_object_set_new(reply, "code", json_integer(f.code));
            json_object_set_new(reply, "msg", json_string("injected code"));
        }
        note("code=" + std::to_string(json_integer_value(json_object_get(reply, "code"))));
        if (faulty && f.has_code) note("fault=code");
        if (!faulty || f.reply.empty()) {
            send_json(res, reply);
            return;
        }
        note("fault=" + f.reply);
        // Must come before the dump, as it edits the tree; the three text kinds then replace, cut
        // or clear the result. Truncation keeps the first half: the 35 bytes of
        // {"code":516,"msg":"task not exist"} become the 17 bytes {"code":516,"msg".
        spoil(reply, f.reply);
        char* dumped = json_dumps(reply, JSON_COMPACT);
        std::string out = dumped ? dumped : "";
        free(dumped);
        json_decref(reply);
        if (f.reply == "malformed") out = "<html><body>upstream error</body></html>";
        else if (f.reply == "truncated") out.resize(out.size() / 2);
        else if (f.reply == "empty") out.clear();
        // The library calls the error handler for statuses of 400 and up, so with 200 an emptied
        // body goes out empty instead of being filled in there.
        res.status = 200;
        res.set_content(out, "application/json");
    };
}

// ---- clients and files ----

std::string agent_id(json_t* v)
{
    // The number 7 and the string "7" give the same id, and 0 is valid. A negative number, an
    // empty string, another type or a missing member gives "", which callers reject.
    if (json_is_integer(v) && json_integer_value(v) >= 0) return std::to_string(json_integer_value(v));
    if (json_is_string(v) && *json_string_value(v)) return json_string_value(v);
    return "";
}

// The address a client stands for: the one it names (the simulated fleet all comes from
// loopback), else the peer's own.
bool client_ip(const char* named, const httplib::Request& req, std::string* ip)
{
    return canonical_ip(named && *named ? named : req.remote_addr, ip);
}

void refuse(httplib::Response& res, const std::string& ip)
{
    note("refused " + ip);
    send_json(res, msg_reply(403, "address refused"), 403);
}

void client_connect(const httplib::Request& req, const std::string& text, httplib::Response& res)
{
    json_t* body = body_object(text, res);
    if (!body) return;
    std::string agent = agent_id(json_object_get(body, "agent"));
    std::string ip;
    json_t* ttl = json_object_get(body, "ttl_ms");
    json_t* named = json_object_get(body, "ip");
    // A member "ip" that is not a string is an error, while a missing or empty one falls back to
    // the peer's address.
    bool ip_ok = (!named || json_is_string(named)) && client_ip(get_str(body, "ip"), req, &ip);
    bool ttl_ok =
        !ttl || (json_is_integer(ttl) && json_integer_value(ttl) >= 0 && json_integer_value(ttl) <= MAX_TTL_MS);
    // An absent lifetime is passed on as 0, the same as an explicit 0.
    int64_t ttl_ms = ttl ? json_integer_value(ttl) : 0;
    // The agent, address and lifetime have been copied out by now; nothing below may use named or
    // ttl.
    json_decref(body);
    if (agent.empty() || !ip_ok || !ttl_ok) {
        // Names the first bad parameter in the order agent, ip, ttl_ms, even if several are wrong.
        send_json(res, invalid(agent.empty() ? "agent" : !ip_ok ? "ip" : "ttl_ms"), 400);
        return;
    }
    note("agent=" + agent + " ip=" + ip);
    if (registry_connect(agent, ip, ttl_ms) != 0) {
        refuse(res, ip);
        return;
    }
    send_json(res, with_data(1, "success", json_pack("{s:I}", "client_count", (json_int_t)registry_client_count())));
}

void client_disconnect(const httplib::Request&, const std::string& text, httplib::Response& res)
{
    json_t* body = body_object(text, res);
    if (!body) return;
    std::string agent = agent_id(json_object_get(body, "agent"));
    json_decref(body);
    if (agent.empty()) {
        send_json(res, invalid("agent"), 400);
        return;
    }
    note("agent=" + agent);
    // No result is checked, so disconnecting an agent that is not connected is answered with
    // success too.
    registry_disconnect(agent);
    send_json(res, with_data(1, "success", json_pack("{s:I}", "client_count", (json_int_t)registry_client_count())));
}

// What an agent fetches for a published task: its description (the stand-in holds no file bytes).
void file_get(const httplib::Request& req, httplib::Response& res)
{
    std::string id = req.matches[1];
    std::string ip;
    std::string named = req.has_param("ip") ? req.get_param_value("ip") : "";
    if (!client_ip(named.c_str(), req, &ip)) {
        send_json(res, invalid("ip"), 400);
        return;
    }
    note("task_id=" + id + " ip=" + ip);
    // Checked before the task lookup, so a refused address gets 403 whether or not the task
    // exists.
    if (registry_refused(ip)) {
        refuse(res, ip);
        return;
    }
    task_view_t t;
    // Here codes 516 and 515 come with HTTP 404 and 409, unlike in api_query, which sends them
    // with 200.
    if (!registry_task(id, &t)) {
        send_json(res, msg_reply(516, "task not exist"), 404);
        return;
    }
    if (!t.prepared) {
        send_json(res, msg_reply(515, "task is being prepared"), 409);
        return;
    }
    send_json(res, with_data(1, "success", task_json(id, t.file)));
}

// ---- admin ----

void admin_fault(const httplib::Request&, const std::string& text, httplib::Response& res)
{
    json_t* body = body_object(text, res);
    if (!body) return;
    std::string err;
    int rc = fault_add(body, &err);
    json_decref(body);
    if (rc != 0) {
        note(err);
        send_json(res, msg_reply(2, err.c_str()), 400);
        return;
    }
    send_json(res, msg_reply(1, "success"));
}

void admin_reset(const httplib::Request&, const std::string& text, httplib::Response& res)
{
    // The body may be left out, which resets faults and clients but keeps the tasks.
    json_t* body = body_object(text, res, true);
    if (!body) return;
    // Only the JSON literal true counts; 1 or "true" leaves the tasks in place.
    bool tasks = json_is_true(json_object_get(body, "tasks"));
    json_decref(body);
    {
        // The inner block releases the lock before the registry is called. The request counters
        // are not cleared, so they keep growing across resets.
        std::lock_guard<std::mutex> lk(s_mu);
        s_faults.clear();
    }
    registry_reset(tasks);
    note(tasks ? "faults, clients, tasks" : "faults, clients");
    send_json(res, msg_reply(1, "success"));
}

void admin_refuse(const httplib::Request&, const std::string& text, httplib::Response& res)
{
    json_t* body = body_object(text, res);
    if (!body) return;
    json_t* ms = json_object_get(body, "ms");
    // From 1 ms to ten minutes; 0 is rejected.
    bool ok = json_is_integer(ms) && json_integer_value(ms) >= 1 && json_integer_value(ms) <= 600000;
    int64_t value = ok ? json_integer_value(ms) : 0;
    json_decref(body);
    if (!ok) {
        send_json(res, invalid("ms"), 400);
        return;
    }
    note("ms=" + std::to_string(value));
    send_json(res, msg_reply(1, "success"));
    // The reply still goes out on this connection; new connections are refused from now on.
    listener_refuse(value);
}

// Leaves out members that have no effect. The count shown is what remains, not what was first
// asked for.
json_t* fault_json(const fault_t& f)
{
    json_t* o = json_object();
    if (f.delay_ms) json_object_set_new(o, "delay_ms", json_integer(f.delay_ms));
    if (f.http_status) json_object_set_new(o, "http_status", json_integer(f.http_status));
    if (f.has_code) json_object_set_new(o, "code", json_integer(f.code));
    if (!f.reply.empty()) json_object_set_new(o, "reply", json_string(f.reply.c_str()));
    if (f.count) json_object_set_new(o, "count", json_integer(f.count));
    return o;
}

void admin_state(const httplib::Request&, httplib::Response& res)
{
    // Read before the lock is taken, so the registry part and the fault part may be from slightly
    // different moments.
    json_t* doc = registry_state_json();
    json_t* faults = json_object();
    json_t* requests = json_object();
    {
        std::lock_guard<std::mutex> lk(s_mu);
        for (auto& [ep, f] : s_faults) json_object_set_new(faults, ep.c_str(), fault_json(f));
        // Only requests that went through api_route appear here; client, file and admin requests
        // are not counted.
        for (auto& [ep, n] : s_requests) json_object_set_new(requests, ep.c_str(), json_integer((json_int_t)n));
    }
    json_object_set_new(doc, "faults", faults);
    json_object_set_new(doc, "requests", requests);
    send_json(res, doc);
}

void log_request(const httplib::Request& req, const httplib::Response& res)
{
    using namespace std::chrono;
    // Dividing whole microseconds by 1000.0 keeps the fraction: 1234 us is logged as 1.2ms.
    double ms = duration_cast<microseconds>(steady_clock::now() - t_start).count() / 1000.0;
    server_log("%s %s %s %d %.1fms%s%s", req.remote_addr.c_str(), req.method.c_str(), req.path.c_str(), res.status, ms,
               t_note.empty() ? "" : " ", t_note.c_str());
}

}  // namespace

// Builds the fault in a local and stores it only once every member has passed, so a failure
// returns -1 with err set and leaves any earlier fault in force.
int fault_add(const json_t* fault, std::string* err)
{
    if (!json_is_object(fault)) {
        *err = "a fault is a JSON object";
        return -1;
    }
    const char* ep = get_str((json_t*)fault, "endpoint");
    if (!ep || !ENDPOINTS.count(ep)) {
        *err =
            "endpoint must be one of register, query, statisticsconnection, blackips, queryalltasks, deletetasks, all";
        return -1;
    }
    fault_t f;
    const char* key;
    json_t* v;
    bool effect = false;
    // A member must match on name, type and range together; an unknown name and a value out of
    // range both end in the last branch. A misspelt member is thus reported rather than ignored.
    json_object_foreach((json_t*)fault, key, v)
    {
        std::string k = key;
        if (k == "endpoint") continue;
        bool is_int = json_is_integer(v);
        json_int_t n = is_int ? json_integer_value(v) : 0;
        if (k == "http_status" && is_int && n >= 200 && n <= 599) f.http_status = (int)n;
        else if (k == "delay_ms" && is_int && n >= 0 && n <= 3600000) f.delay_ms = n;
        else if (k == "code" && is_int) f.has_code = true, f.code = n;
        else if (k == "count" && is_int && n >= 0) f.count = n;
        else if (k == "reply" && json_is_string(v) && REPLY_KINDS.count(json_string_value(v)))
            f.reply = json_string_value(v);
        else {
            *err = "bad fault member \"" + k + "\"";
            return -1;
        }
        // Presence is what counts, so delay_ms of 0 passes as an effect, while a fault with just
        // endpoint and count is rejected below.
        effect |= k != "count";
    }
    if (!effect) {
        *err = "a fault needs http_status, delay_ms, code or reply";
        return -1;
    }
    std::lock_guard<std::mutex> lk(s_mu);
    // Replaces the endpoint's earlier fault as a whole; members are not merged and the count
    // starts afresh.
    s_faults[ep] = f;
    return 0;
}

void api_install(httplib::Server& svr)
{
    const std::pair<const char*, api_fn> api[] = {
        {"p2ptask/register", api_register},
        {"p2ptask/query", api_query},
        {"p2ptask/statisticsconnection", api_statistics},
        {"blackips/set", api_black_ips},
        {"p2ptask/queryalltasks", api_all_tasks},
        {"p2ptask/deletetasks", api_delete},
    };
    for (auto& [path, fn] : api) {
        std::string p = path;
        // The name is the part after the slash, so p2ptask/query gives "query". blackips/set would
        // give "set", hence the exception.
        std::string endpoint = p == "blackips/set" ? "blackips" : p.substr(p.find('/') + 1);
        post(svr, std::string(API_BASE) + p, api_route(endpoint, fn));
    }
    post(svr, "/client/connect", client_connect);
    post(svr, "/client/disconnect", client_disconnect);
    svr.Get(R"(/file/([^/]+))", file_get);
    post(svr, "/admin/fault", admin_fault);
    post(svr, "/admin/reset", admin_reset);
    post(svr, "/admin/refuse", admin_refuse);
    svr.Get("/admin/state", admin_state);

    svr.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        t_start = std::chrono::steady_clock::now();
        // Server threads are reused, so without this a request would log the notes of the one
        // before it.
        t_note.clear();
        // Lets the normal routing go on; any other result would end the request here.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Gives an unrouted request a JSON body. A handler's own error reply already has one and
        // is kept.
        if (res.body.empty()) send_json(res, msg_reply(res.status, "no such endpoint"), res.status);
    });
    svr.set_logger(log_request);
}
