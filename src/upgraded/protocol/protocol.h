// Agent protocol: the framed agent message, hello and status handling, the update notification
// and its reply, and the control commands of sibling services. All on the service thread.
#pragma once
#include <cstdint>
#include <string>

#include "lum_ipc.h"
#include "upgrade_metrics_types.h"
#include "upgrade_types.h"

namespace pb_ostupmgr {
class OstUpgradeMsg;
}
typedef struct cl_timerplus cl_timerplus;

// ---- frame ----

// The tag that opens every header (4 bytes, no terminator on the wire).
#define MODULE_HEADER_VERSION "3200"
// Header size, the only proto_type spoken (protobuf), and the largest agent message body taken.
enum { MODULE_HEADER_LEN = 20, MODULE_PROTO_PROTOBUF = 1, MODULE_MAX_AGENT_MSG = 4096 };

// The 20-byte header in front of every agent message. Multi-byte fields are big-endian on the
// wire; read them with the helpers below rather than through this struct.
#pragma pack(push, 1)
typedef struct module_header {
    char version[4];      // "3200", no terminator
    uint16_t crypt_type;  // 0
    uint16_t comp_type;   // 0
    uint16_t proto_type;  // 1 = protobuf
    uint16_t msg_type;    // 0
    uint8_t reserved[3];
    uint8_t priority;
    uint32_t msg_len;  // length of the encoded message behind the header
} module_header;
#pragma pack(pop)
static_assert(sizeof(module_header) == MODULE_HEADER_LEN, "module header is 20 bytes");

// Frames `msg_len` bytes of `msg` behind a header (proto_type protobuf, everything else 0). *out
// receives a malloc'ed block of the returned size (owner: the caller, free). Returns msg_len + 20,
// or -1 with *out untouched: a null `out`, a length that does not fit, a failed allocation (logged).
[[nodiscard]] int32_t build_module_msg(const void* msg, uint32_t msg_len, char** out);
// Big-endian fields of a received header; `frame` must hold at least 20 bytes (module_frame_check
// says so), nothing is checked here.
uint16_t module_proto_type(const uint8_t* frame);
uint32_t module_msg_len(const uint8_t* frame);
// Checks a received frame of `size` bytes: the "3200" tag, a whole header, and a `msg_len` of at
// most `max_len` that fits the bytes received. MODULE_FRAME_OK with the body length in *msg_len
// (the body follows the header), else the refusal. `proto_type` is left to the caller.
// Refusals: nothing arrived (or null); the tag is not "3200"; the header is cut short, or msg_len
// is over `max_len` or beyond the bytes received. *msg_len is set only for MODULE_FRAME_OK.
enum { MODULE_FRAME_OK = 0, MODULE_FRAME_EMPTY, MODULE_FRAME_BAD_VERSION, MODULE_FRAME_BAD_SIZE };
[[nodiscard]] int module_frame_check(const void* frame, uint32_t size, uint32_t max_len, uint32_t* msg_len);

// ---- hello and status ----

// Decodes one agent message body and answers it. `agentid` is the bus sender's host id. The
// encoded reply goes to `response`; the result is its length: 0 (nothing written) for a command
// other than hello and status, -1 for no reply at all (a null body or one that does not decode,
// logged at level 3).
[[nodiscard]] int response_protobuf_msg(const void* msg, uint32_t size, uint32_t agentid, std::string& response);
// A hello: the reply (serialize_protobuf_msg of its cmd and os) into `response`, and its versions
// handed to the scheduler as an UPGRADE_STATUS_HELLO report (agent_update_status), which may read
// and write the agent's document and queue it. `sender_hostid`: a report whose agent_id differs
// from it is answered but not handed on (a rate-limited warning). Returns the reply's length.
int response_agent_hello(const pb_ostupmgr::OstUpgradeMsg& uinfo, std::string& response, uint32_t sender_hostid);
// A status report: as the hello, with the report's ver_type, status and error text (cut to 255
// bytes, versions to 63) handed to agent_update_status.
int response_agent_status(const pb_ostupmgr::OstUpgradeMsg& uinfo, std::string& response, uint32_t sender_hostid);
// The encoded reply to an agent: `cmd`, `os`, `agent_id` and this manager's host id. A value.
std::string serialize_protobuf_msg(int cmd, int os, uint32_t agent_id);

// ---- control commands ----

// The bus commands of the local control interface (upgradectl names each of them).
enum : uint32_t {
    CTRL_CMD_MANAGER_UPDATE = 14,
    CTRL_CMD_RULE_UPDATE = 15,
    CTRL_CMD_BRAND = 16,
    CTRL_CMD_RELOAD = 20,
    CTRL_CMD_RESUME = 21,
    CTRL_CMD_AGENT_VIEW = 22,
    CTRL_CMD_DUMP = 100,
};
// Where command 100 writes the debug dump (below the system root).
#define CTRL_DUMP_PATH "/tmp/upgraded_dump"

// Each handler gets the body (`size` bytes, not terminated), the zeroed reply buffer and its
// usable length (127: the buffer holds one byte more) and returns the reply length, 0 for an empty
// reply, negative for no reply. The reply stays in the caller's buffer.

// Command 14, the manager-update bracket: a body reading 0 (or not a number) begins the update
// (manager_updating), 1 ends it (manager_update_done), anything else is ignored. Empty reply.
[[nodiscard]] int resp_lua_update_state(const char* msg, uint32_t size, char* resp_buf, int buf_len);
// Command 15, the rule-update state (JSON with "updateState" and "startTimestamp" texts): start or
// progress begins the manager update and the watchdog (timer_get_osteupdrule_state) unless one is
// watching; success or failure ends both. Every message counts for the watchdog. 0 (empty reply),
// or -1 (no reply, logged) for an empty, undecodable or incomplete body.
[[nodiscard]] int recv_osteupdrule_update_state(const char* msg, uint32_t size, char* resp_buf, int buf_len);
// Command 16: reloads the brand update list (load_agent_update_brand_list); replies "OK".
[[nodiscard]] int resp_update_brand(const char* msg, uint32_t size, char* resp_buf, int buf_len);
// Command 20: rereads the settings and starts the waiting-list walk; replies "OK" at once, and the
// refused addresses go to the P2P server once the walk has ended.
[[nodiscard]] int resp_update_conf(const char* msg, uint32_t size, char* resp_buf, int buf_len);
// Command 100: writes the debug dump (dump_debug) to CTRL_DUMP_PATH, replacing whatever is there
// with a new file only the service's user can read. Empty reply, also when the file could not be
// made (logged at level 3).
[[nodiscard]] int resp_debug_dump(const char* msg, uint32_t size, char* resp_buf, int buf_len);
// Command 21, the rollout brake: a component name releases that component ("OK", "not held",
// "unknown component"); an empty body asks for the brake's state ("off", "on 30% of 50; held: ...").
[[nodiscard]] int resp_brake_resume(const char* msg, uint32_t size, char* resp_buf, int buf_len);
// Command 22: the body is an agent id in decimal; the reply is the scheduler's view of that agent
// (sched_describe_agent), empty for a body that is not an id.
[[nodiscard]] int resp_agent_view(const char* msg, uint32_t size, char* resp_buf, int buf_len);
// The rule-update watchdog, every 300 s while a rule update is watched: a run that finds no
// rule-state message since the previous one ends the manager update and the watch. The argument
// is ignored.
void timer_get_osteupdrule_state(cl_timerplus* timer);

// ---- update notification ----

// How a notification reaches the bus: a request of `cmd` with `len` bytes of `buf` to `to`, its
// reply (or its failure) handed to `cb` with `userdata` within `timeout_s`. 0 when it went out,
// else a LUM_ERR_ code (nothing sent, `cb` never called).
typedef int (*protocol_bus_request_fn)(const lum_addr_st* to, uint32_t cmd, const void* buf, uint32_t len,
                                       lum_ipc_reply_cb cb, void* userdata, int timeout_s);
// Handed over by the core once its bus handle exists, taken back (null) before it goes. Without
// one, every notification fails with LUM_ERR_FAIL.
void protocol_set_bus_request(protocol_bus_request_fn send);

// Tells the agent to upgrade the components of `update_flag`: the manager's versions, the brand
// zone and the OS type the agent is to use, sent over the bus (command 0, 5 s limit). Reads the
// agent's document and the brand zone first. 0 when the request went out (its reply arrives in
// agent_update_resp), -1 when nothing was sent (the record could not be read, a retired or unknown
// platform, the bus refused: logged at level 2, counted as not sent).
[[nodiscard]] int notify_agent_update(uint32_t agent, uint32_t update_flag);
// The reply to a notification (`userdata` carries the agent id). A framed reply that decodes is
// only an acknowledgement; a failed or timed-out request or an unusable reply is reported to the
// scheduler as UPGRADE_STATUS_FAIL. The reply is read only within its `size` bytes.
void agent_update_resp(int res, uint32_t cmd, const void* msg, uint32_t size, void* userdata);
// The notification counters (sent, not sent, sent but undelivered) into *out; null is ignored.
void protocol_metrics(protocol_metrics_t* out);
