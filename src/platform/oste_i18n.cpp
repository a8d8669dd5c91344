// Runtime library: the message catalogue (language from an ini file, texts from a JSON object).
#include "oste_i18n.h"

#include <jansson.h>

#include <cstring>
#include <map>
#include <string>

#include "autolog.h"
#include "ini_file.h"

// Keeps one process-wide catalogue in static variables. A successful init must come before load,
// which fills the map for the chosen language. Lookups hand out heap copies, so an entry stays
// valid across a later load or uninit until the caller releases it with oste_i18n_str_free.
struct oste_i18n_str {
    char* text;  // owned copy of the catalogue text
};

static bool s_ready = false;                            // init succeeded
static std::string s_language;                          // e.g. "en_US"
static std::map<std::string, std::string> s_catalogue;  // key -> UTF-8 text

int oste_i18n_init(const char* conf_path, int device, int flags)
{
    (void)device;
    (void)flags;
    // Clearing first means a failed init leaves the module not ready and empty, even if an earlier
    // one had succeeded.
    oste_i18n_uninit();
    ini_file* ini = ini_file_load(conf_path);
    if (!ini) return I18N_RET_CONF;
    const char* lang = ini_file_get(ini, "i18n", "language");
    if (!lang || !*lang) {
        ini_file_free(ini);
        return I18N_RET_CONF;
    }
    s_language = lang;
    ini_file_free(ini);
    s_ready = true;
    return I18N_RET_OK;
}

int oste_i18n_load(const char* prefix)
{
    if (!s_ready) return I18N_RET_STATE;
    if (!prefix) return I18N_RET_LOAD;
    // Prefix "text/ui" with language "en_US" gives "text/ui_en_US.json".
    std::string path = std::string(prefix) + "_" + s_language + ".json";
    json_error_t err;
    json_t* root = json_load_file(path.c_str(), 0, &err);
    if (!root) {
        LOG_OUT(ET_WARN, "i18n: cannot read %s: %s (line %d)", path.c_str(), err.text, err.line);
        return I18N_RET_LOAD;
    }
    if (!json_is_object(root)) {
        LOG_OUT(ET_WARN, "i18n: %s is not a JSON object", path.c_str());
        json_decref(root);
        return I18N_RET_LOAD;
    }
    // A failed load keeps the catalogue we had; a good one replaces it as a whole.
    std::map<std::string, std::string> cat;
    const char* key;
    json_t* value;
    json_object_foreach(root, key, value)
    {
        // Non-string values are skipped without failing the load. Key and text are copied because
        // both belong to root, released below.
        if (json_is_string(value)) cat[key] = json_string_value(value);
    }
    json_decref(root);
    s_catalogue.swap(cat);
    return I18N_RET_OK;
}

// Returns null before init, for a null key and for an unknown one, so the caller must supply any
// fallback text.
oste_i18n_str* oste_i18n_get_str(const char* key)
{
    if (!s_ready || !key) return nullptr;
    auto it = s_catalogue.find(key);
    if (it == s_catalogue.end()) return nullptr;
    oste_i18n_str* e = new oste_i18n_str;
    e->text = strdup(it->second.c_str());
    return e;
}

const char* oste_i18n_get_utf8(oste_i18n_str* entry)
{
    return entry ? entry->text : nullptr;
}

void oste_i18n_str_free(oste_i18n_str* entry)
{
    if (!entry) return;
    free(entry->text);
    delete entry;
}

void oste_i18n_uninit(void)
{
    s_ready = false;
    s_language.clear();
    s_catalogue.clear();
}
