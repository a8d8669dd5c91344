// Runtime library: "@" paths (the executable's directory), the optional system root, and where
// platform files live.
#include "dirutils.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A path set by a caller (tests, tools). Held by a function-local static that is created on first
// use and never destroyed, so an override set from a static constructor (or read from a static
// destructor) in any translation unit is neither lost nor read after its end.
struct path_override {
    bool set = false;
    std::string value;
};

path_override& exe_dir_override()
{
    static path_override* o = new path_override();
    return *o;
}

path_override& sysroot_override()
{
    static path_override* o = new path_override();
    return *o;
}

bool copy_out(const std::string& text, char* buf, size_t size)
{
    if (text.size() >= size) return false;  // a cut path would name another file
    memcpy(buf, text.c_str(), text.size() + 1);
    return true;
}

bool exe_dir(std::string& out)
{
    const path_override& o = exe_dir_override();
    if (o.set) {
        out = o.value;
        return true;
    }
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return false;
    buf[n] = '\0';
    char* slash = strrchr(buf, '/');
    if (!slash) return false;
    if (slash == buf) slash[1] = '\0';  // the executable lives in "/"
    else *slash = '\0';
    out = buf;
    return true;
}

}  // namespace

int dirutils_path_transform(const char* path, char* buf, size_t size)
{
    if (!path || !buf || size == 0) return -1;
    std::string result;
    if (path[0] == '@') {
        std::string dir;
        if (!exe_dir(dir)) return -1;
        result = dir + (path + 1);
    } else {
        result = path;
    }
    return copy_out(result, buf, size) ? 0 : -1;
}

const char* dirutils_sysroot_path(const char* abs_path, char* buf, size_t size)
{
    if (!abs_path || !buf || size == 0) return nullptr;
    const path_override& o = sysroot_override();
    std::string root;
    if (o.set) {
        root = o.value;
    } else {
        const char* env = getenv("UPGRADED_SYSROOT");
        if (env) root = env;
    }
    while (!root.empty() && root.back() == '/') root.pop_back();
    std::string result = abs_path[0] == '/' ? root + abs_path : std::string(abs_path);
    return copy_out(result, buf, size) ? buf : nullptr;
}

const char* dirutils_platform_path(const char* override_path, const char* env_name, const char* abs_default, char* buf,
                                   size_t size)
{
    if (!abs_default || !buf || size == 0) return nullptr;
    if (override_path && *override_path) return copy_out(override_path, buf, size) ? buf : nullptr;
    const char* env = env_name ? getenv(env_name) : nullptr;
    if (env && *env) return copy_out(env, buf, size) ? buf : nullptr;
    return dirutils_sysroot_path(abs_default, buf, size);
}

void dirutils_set_exe_dir(const char* dir)
{
    path_override& o = exe_dir_override();
    o.set = dir != nullptr;
    o.value = dir ? dir : "";
}

void dirutils_set_sysroot(const char* root)
{
    path_override& o = sysroot_override();
    o.set = root != nullptr;
    o.value = root ? root : "";
}
