// Control commands of sibling services (bus commands other than 0): the manager-update bracket,
// the rule-update bracket with its watchdog, the brand list reload, the configuration reload, the
// debug dump and the scheduler's view of one agent.
#include <fcntl.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "autolog.h"
#include "cl_event.h"
#include "dirutils.h"
#include "distribution/distribution.h"
#include "protocol/protocol.h"
#include "protocol/protocol_internal.h"
#include "scheduler/scheduler.h"
#include "str_util.h"

enum { OSTE_UPD_RULE_START = 1, OSTE_UPD_RULE_UPD = 2, OSTE_UPD_RULE_SUCCESS = 3, OSTE_UPD_RULE_FAILED = 4 };

static const uint64_t RULE_WATCH_PERIOD_MS = 300000;

// The rule-update watch: every rule-state message counts (refused ones too, so they keep a watch
// alive); the watchdog compares the count with the one it saw at its previous run.
int s_updruleC = 0;
int s_chkupdruleC = 0;
cl_timerplus* s_chkupdruleT = nullptr;

static int reply_ok(char* resp_buf, int buf_len)
{
    if (!resp_buf || buf_len < 2) return 0;
    memcpy(resp_buf, "OK", 2);
    return 2;
}

int resp_lua_update_state(const char* msg, uint32_t size, char* resp_buf, int buf_len)
{
    (void)resp_buf;
    (void)buf_len;
    char text[16] = {0};
    if (msg) memcpy(text, msg, size < 15 ? size : 15);
    // The copied text as a C string reads it (up to a NUL), control bytes written as \xNN.
    std::string shown = str_escape(text, strlen(text));
    LOG_OUT(ET_INFO, "msg = %s, msg size = %d", shown.c_str(), static_cast<int>(size));
    // Text that is not a number counts as 0: the update begins.
    switch (strtol(text, nullptr, 10)) {
    case 0: manager_updating(); break;
    case 1: manager_update_done(); break;
    default: break;
    }
    return 0;
}

// No rule-state message since the previous run: the rule update is over, whatever became of it.
void timer_get_osteupdrule_state(cl_timerplus* timer)
{
    (void)timer;
    LOG_OUT(ET_INFO, "s_updruleC = %d, s_chkupdruleC = %d", s_updruleC, s_chkupdruleC);
    if (s_chkupdruleC == s_updruleC) {
        manager_update_done();
        if (s_chkupdruleT) cl_timerplus_close(s_chkupdruleT);
        s_chkupdruleT = nullptr;
        return;
    }
    s_chkupdruleC = s_updruleC;
}

// The member `name` of `doc` when it is a string, else null (logged).
static const char* string_member(json_t* doc, const char* name)
{
    json_t* v = json_object_get(doc, name);
    if (!json_is_string(v)) {
        LOG_OUT(ET_WARN, "%s is param invalid!", name);
        return nullptr;
    }
    return json_string_value(v);
}

int recv_osteupdrule_update_state(const char* msg, uint32_t size, char* resp_buf, int buf_len)
{
    (void)resp_buf;
    (void)buf_len;
    s_updruleC++;
    if (!msg || size == 0) {
        LOG_OUT(ET_WARN, "get osteupdrule msg failed.");
        return -1;
    }
    char* text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
    if (!text) {
        LOG_OUT(ET_WARN, "malloc szMsg failed.");
        return -1;
    }
    memcpy(text, msg, size);
    text[size] = '\0';

    json_error_t err;
    json_t* doc = json_loads(text, JSON_DECODE_ANY, &err);
    if (!doc) {
        LOG_OUT(ET_WARN, "json_loads failed with column: %d line:%d pos:%d text:%s source:%s\n", err.column, err.line,
                err.position, err.text, err.source);
        free(text);
        return -1;
    }
    const char* state_text = string_member(doc, "updateState");
    if (!state_text || !string_member(doc, "startTimestamp")) {
        json_decref(doc);
        free(text);
        return -1;
    }

    const uint32_t state = static_cast<uint32_t>(strtoul(state_text, nullptr, 10));
    switch (state) {
    case OSTE_UPD_RULE_START:
    case OSTE_UPD_RULE_UPD:
        // Further start or progress messages while watching only count.
        if (!s_chkupdruleT) {
            manager_updating();
            s_chkupdruleT =
                cl_timerplus_start(RULE_WATCH_PERIOD_MS, RULE_WATCH_PERIOD_MS, timer_get_osteupdrule_state, nullptr);
            if (!s_chkupdruleT) LOG_OUT(ET_WARN, "start cl_timer func [timer_get_osteupdrule_state] failed.");
        }
        break;
    case OSTE_UPD_RULE_SUCCESS:
    case OSTE_UPD_RULE_FAILED:
        if (s_chkupdruleT) cl_timerplus_close(s_chkupdruleT);
        s_chkupdruleT = nullptr;
        manager_update_done();
        break;
    default: LOG_OUT(ET_WARN, "unknow updstate: %d", static_cast<int>(state)); break;
    }
    json_decref(doc);
    free(text);
    return 0;
}

int resp_update_brand(const char* msg, uint32_t size, char* resp_buf, int buf_len)
{
    (void)msg;
    (void)size;
    LOG_OUT(ET_INFO, "start load brand update list");
    load_agent_update_brand_list();
    return reply_ok(resp_buf, buf_len);
}

int resp_update_conf(const char* msg, uint32_t size, char* resp_buf, int buf_len)
{
    (void)msg;
    (void)size;
    load_agent_upgrade_conf();
    // The walk runs off the loop and may take a while on a large fleet: the caller gets its reply
    // now, and the refused addresses go to the P2P server once the walk has ended.
    load_agent_waiting_list_then([] { send_not_disp_agent(nullptr); });
    return reply_ok(resp_buf, buf_len);
}

// The dump is written by a privileged service at a fixed path in a directory everybody can write
// to: whatever is there (a file, a link planted by someone else) is removed, and a new file only
// the service's user can read is created in its place. If something appears at the path between
// the two steps, nothing is written.
static FILE* open_dump_file(const char* path)
{
    if (unlink(path) != 0 && errno != ENOENT) return nullptr;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    fchmod(fd, 0600);
    FILE* f = fdopen(fd, "w");
    if (!f) close(fd);
    return f;
}

int resp_debug_dump(const char* msg, uint32_t size, char* resp_buf, int buf_len)
{
    (void)msg;
    (void)size;
    (void)resp_buf;
    (void)buf_len;
    char path[4096];
    if (!dirutils_sysroot_path(CTRL_DUMP_PATH, path, sizeof(path))) {
        LOG_OUT(ET_INFO, "cann't open file for dump:%s", CTRL_DUMP_PATH);
        return 0;
    }
    FILE* f = open_dump_file(path);
    if (!f) {
        LOG_OUT(ET_INFO, "cann't open file for dump:%s", path);
        return 0;
    }
    LOG_OUT(ET_INFO, "call dump mem:%s", path);
    fprintf(f, "------upgrade info begin------\n");
    dump_debug(f);
    fprintf(f, "------upgrade info end------\n");
    fclose(f);
    return 0;
}

int resp_brake_resume(const char* msg, uint32_t size, char* resp_buf, int buf_len)
{
    if (!resp_buf || buf_len < 1) return 0;
    if (!msg || size == 0) return static_cast<int>(brake_describe(resp_buf, static_cast<size_t>(buf_len) + 1));
    // Component names are short: a longer body names none of them.
    char name[16] = {0};
    if (size < sizeof(name)) memcpy(name, msg, size);
    const int r = size < sizeof(name) && strlen(name) == size ? brake_resume(name) : -1;
    const char* reply = r == 0 ? "OK" : r == 1 ? "not held" : "unknown component";
    std::string shown = str_escape(msg, size < 64 ? size : 64);
    LOG_OUT(ET_INFO, "resume %s: %s", shown.c_str(), reply);
    return str_snprintf(resp_buf, static_cast<size_t>(buf_len) + 1, "%s", reply);
}

int resp_agent_view(const char* msg, uint32_t size, char* resp_buf, int buf_len)
{
    // 1 to 10 decimal digits, nothing else: a body that is not an id gets an empty reply.
    if (!msg || size == 0 || size > 10 || !resp_buf || buf_len < 1) return 0;
    uint64_t agent = 0;
    for (uint32_t i = 0; i < size; i++) {
        if (msg[i] < '0' || msg[i] > '9') return 0;
        agent = agent * 10 + static_cast<uint64_t>(msg[i] - '0');
    }
    if (agent > UINT32_MAX) return 0;
    int n = sched_describe_agent(static_cast<uint32_t>(agent), resp_buf, static_cast<size_t>(buf_len));
    return n < 0 ? 0 : n;
}

void control_reset_for_test(void)
{
    if (s_chkupdruleT) cl_timerplus_close(s_chkupdruleT);
    s_chkupdruleT = nullptr;
    s_updruleC = 0;
    s_chkupdruleC = 0;
}
