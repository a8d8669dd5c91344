// Agent sessions: the first agent address of a host id brings the agent online (runtime agent
// table, one-way message 1000 to every subscriber), the last one to go takes it offline.
#include <cstring>
#include <ctime>
#include <map>

#include "autolog.h"
#include "lumbusd.h"
#include "rdb.h"

namespace {

struct session_t {
    uint32_t count;  // agent addresses of this host id
    int64_t since;   // wall-clock seconds of the first
};

}  // namespace

static rdb_t* s_rdb;
static std::map<uint32_t, session_t> s_sessions;
static std::set<conn_t*> s_subscribers;

int session_open(const char* rdb_path)
{
    return rdb_writer_open(&s_rdb, rdb_path);
}

void session_subscribe(conn_t* c)
{
    s_subscribers.insert(c);
}

void session_unsubscribe(conn_t* c)
{
    s_subscribers.erase(c);
}

static void broadcast_event(uint32_t agent, int32_t event_type)
{
    if (s_stopping) return;
    lum_agent_event_st ev{agent, event_type};
    lum_addr_st to{};
    std::string f;
    lum_frame_put_message(f, LUM_CMD_AGENT_EVENT, broker_addr(), to, &ev, sizeof(ev));  // host byte order
    // conn_send may drop a stuck subscriber, which edits the set: walk a copy.
    std::set<conn_t*> subs = s_subscribers;
    for (conn_t* c : subs) conn_send(c, std::string(f));
}

void session_add(uint32_t agent)
{
    session_t& s = s_sessions[agent];
    if (s.count++ == 0) s.since = int64_t(time(nullptr));
    agent_db_t rec{agent, 1, s.since, s.count, 0};
    rdb_put_agent(&s_rdb, &rec);
    if (s.count == 1) {
        LOG_OUT(ET_INFO, "agent %u online", agent);
        broadcast_event(agent, 1);
    }
}

void session_remove(uint32_t agent)
{
    auto it = s_sessions.find(agent);
    if (it == s_sessions.end()) return;
    if (--it->second.count > 0) {
        agent_db_t rec{agent, 1, it->second.since, it->second.count, 0};
        rdb_put_agent(&s_rdb, &rec);
        return;
    }
    s_sessions.erase(it);
    rdb_del_agent(&s_rdb, agent);
    LOG_OUT(ET_INFO, "agent %u offline", agent);
    broadcast_event(agent, 0);
}

void session_close(void)
{
    for (const auto& kv : s_sessions) rdb_del_agent(&s_rdb, kv.first);
    s_sessions.clear();
    s_subscribers.clear();
    rdb_detach(&s_rdb);
}
