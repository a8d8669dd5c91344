// Configuration client: the administrator's settings files. cfgc_open(module, scope, file) reads
// "<root>/<module>/<scope>/<file>", root = LUM_CFGC_ROOT or the system-root-prefixed
// "/etc/lum/cfgc". The file is ini; an object path ("/common", "/gray/white_agent/") is a section
// of that exact name, attributes are its keys.
#pragma once
#include <cstdint>

typedef struct cfgc_t cfgc_t;
typedef struct xmsg_t xmsg_t;

// Null when the file cannot be read. Owner: the caller, released with cfgc_close.
cfgc_t* cfgc_open(const char* module, const char* scope, const char* file);
// The object at `path`, or null when the section does not exist. `mode` is accepted as given.
// Owner: the caller, released with xmsg_release.
xmsg_t* cfgc_get_object(cfgc_t* cfg, int mode, const char* path, void* reserved, int flags);
// Attribute text (its name is `len` bytes of `name`), or null. Valid until the object is released.
const char* xmsg_get(xmsg_t* obj, const char* name, uint16_t len, void* reserved1, void* reserved2);
void xmsg_release(xmsg_t* obj);
void cfgc_close(cfgc_t* cfg);
