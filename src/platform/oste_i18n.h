// Runtime library: the message catalogue. One JSON object per language, "<prefix>_<lang>.json",
// key -> UTF-8 text. The language comes from the i18n configuration file.
#pragma once

enum { OSTE_I18N_DEV_UNKNOWN = 0, OSTE_I18N_DEV_MANAGER = 1, OSTE_I18N_DEV_AGENT = 2 };
enum { I18N_RET_OK = 0, I18N_RET_CONF = -1, I18N_RET_LOAD = -2, I18N_RET_STATE = -3 };

typedef struct oste_i18n_str oste_i18n_str;

// Reads the i18n configuration (ini: section "i18n", key "language"). I18N_RET_OK or a negative code.
int oste_i18n_init(const char* conf_path, int device, int flags);
// Loads "<prefix>_<language>.json". I18N_RET_OK or a negative code.
int oste_i18n_load(const char* prefix);
// Entry for `key`, or null. Owner: the caller, released with oste_i18n_str_free.
oste_i18n_str* oste_i18n_get_str(const char* key);
// The entry's UTF-8 text (null when the entry has none). Valid until the entry is freed.
const char* oste_i18n_get_utf8(oste_i18n_str* entry);
void oste_i18n_str_free(oste_i18n_str* entry);
void oste_i18n_uninit(void);
