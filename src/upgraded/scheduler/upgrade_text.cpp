// Localised texts for the console and the error texts stored with the agent's document.
#include "scheduler/scheduler.h"

#include "autolog.h"
#include "oste_i18n.h"
#include "store/store.h"

std::string oste_i18n_get_utf8_2(const char* key, const char* def)
{
    if (key) {
        oste_i18n_str* entry = oste_i18n_get_str(key);
        if (entry) {
            const char* text = oste_i18n_get_utf8(entry);
            std::string out = text ? text : "";
            oste_i18n_str_free(entry);
            return out;
        }
    }
    return def ? def : "";
}

void set_upd_err_msg(uint32_t agent, const char* key, const char* msg)
{
    if (!key || !msg) {
        LOG_OUT(ET_ERROR, "param invalid, key: %s, val: %s", key ? key : "(null)", msg ? msg : "(null)");
        return;
    }
    // An empty text is stored too: it clears an earlier error on the console.
    if (db_set_upgrade_error_msg(agent, key, msg) != 0) LOG_OUT(ET_WARN, "set error_msg %s failed", msg);
    else LOG_OUT(ET_DEBUG, "set error_msg %s success", msg);
}
