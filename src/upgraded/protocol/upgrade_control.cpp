// Control commands of sibling services (bus commands other than 0). The reply mechanics are
// complete; the manager-update bracket, the rule-update watch, the brand list reload and the
// debug dump are not built yet, so their handlers only answer.
#include "protocol/protocol.h"

#include <cstdlib>
#include <cstring>

#include "autolog.h"
#include "distribution/distribution.h"
#include "scheduler/scheduler.h"
#include "str_util.h"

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
    // The copied text as a C string reads it (up to a NUL), control bytes written as \xNN.
    std::string text = msg ? str_escape(msg, strnlen(msg, size < 15 ? size : 15)) : std::string();
    LOG_OUT(ET_INFO, "msg = %s, msg size = %d", text.c_str(), static_cast<int>(size));
    return 0;
}

int recv_osteupdrule_update_state(const char* msg, uint32_t size, char* resp_buf, int buf_len)
{
    (void)msg;
    (void)size;
    (void)resp_buf;
    (void)buf_len;
    return 0;
}

int resp_update_brand(const char* msg, uint32_t size, char* resp_buf, int buf_len)
{
    (void)msg;
    (void)size;
    LOG_OUT(ET_INFO, "start load brand update list");
    return reply_ok(resp_buf, buf_len);
}

int resp_update_conf(const char* msg, uint32_t size, char* resp_buf, int buf_len)
{
    (void)msg;
    (void)size;
    load_agent_upgrade_conf();
    send_not_disp_agent();
    return reply_ok(resp_buf, buf_len);
}

int resp_debug_dump(const char* msg, uint32_t size, char* resp_buf, int buf_len)
{
    (void)msg;
    (void)size;
    (void)resp_buf;
    (void)buf_len;
    return 0;
}
