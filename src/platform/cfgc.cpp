// Configuration client: settings files under the configuration root, read as ini.
#include "cfgc.h"

#include <cstdlib>
#include <map>
#include <string>

#include "dirutils.h"
#include "ini_file.h"

struct cfgc_t {
    ini_file* ini;
};

// An object is a copy of its section, so it stays valid after cfgc_close.
struct xmsg_t {
    std::map<std::string, std::string> attrs;
};

static std::string cfgc_root(void)
{
    char buf[4096];
    const char* p = dirutils_platform_path(nullptr, "LUM_CFGC_ROOT", "/etc/lum/cfgc", buf, sizeof(buf));
    // Null means the chosen path did not fit in buf; the plain default then applies, without the
    // system root.
    return p ? p : "/etc/lum/cfgc";
}

cfgc_t* cfgc_open(const char* module, const char* scope, const char* file)
{
    if (!module || !scope || !file) return nullptr;
    std::string path = cfgc_root() + "/" + module + "/" + scope + "/" + file;
    ini_file* ini = ini_file_load(path.c_str());
    if (!ini) return nullptr;
    return new cfgc_t{ini};
}

static void attr_copy(const char* key, const char* value, void* data)
{
    // `data` is the object cfgc_get_object is filling; a key reported twice keeps its last value.
    static_cast<xmsg_t*>(data)->attrs[key] = value;
}

xmsg_t* cfgc_get_object(cfgc_t* cfg, int mode, const char* path, void* reserved, int flags)
{
    (void)mode;
    (void)reserved;
    (void)flags;
    // Testing for the section first keeps a missing one (null) apart from an empty one, which
    // yields an object without attributes.
    if (!cfg || !path || !ini_file_has_section(cfg->ini, path)) return nullptr;
    xmsg_t* obj = new xmsg_t;
    ini_file_each(cfg->ini, path, attr_copy, obj);
    return obj;
}

const char* xmsg_get(xmsg_t* obj, const char* name, uint16_t len, void* reserved1, void* reserved2)
{
    (void)reserved1;
    (void)reserved2;
    if (!obj || !name) return nullptr;
    // Exactly `len` bytes are compared, so "port" with len 3 looks up "por"; `name` needs no
    // terminator but must hold that many bytes.
    auto it = obj->attrs.find(std::string(name, len));
    return it == obj->attrs.end() ? nullptr : it->second.c_str();
}

void xmsg_release(xmsg_t* obj)
{
    delete obj;
}

void cfgc_close(cfgc_t* cfg)
{
    if (!cfg) return;
    // cfgc_t has no destructor, so the ini must be freed before the pointer to it goes.
    ini_file_free(cfg->ini);
    delete cfg;
}
