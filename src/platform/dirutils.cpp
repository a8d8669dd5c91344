// Runtime library: "@" paths (the executable's directory) and the optional system root.
#include "dirutils.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>


static std::string s_exe_dir_override;
static bool s_exe_dir_set = false;
static std::string s_sysroot_override;
static bool s_sysroot_set = false;

static bool exe_dir(std::string& out)
{
    if (s_exe_dir_set) {
        out = s_exe_dir_override;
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
    if (result.size() >= size) return -1;  // a cut path would name another file
    memcpy(buf, result.c_str(), result.size() + 1);
    return 0;
}

const char* dirutils_sysroot_path(const char* abs_path, char* buf, size_t size)
{
    if (!abs_path || !buf || size == 0) return nullptr;
    std::string root;
    if (s_sysroot_set) {
        root = s_sysroot_override;
    } else {
        const char* env = getenv("UPGRADED_SYSROOT");
        if (env) root = env;
    }
    while (!root.empty() && root.back() == '/') root.pop_back();
    std::string result = abs_path[0] == '/' ? root + abs_path : std::string(abs_path);
    if (result.size() >= size) return nullptr;
    memcpy(buf, result.c_str(), result.size() + 1);
    return buf;
}

void dirutils_set_exe_dir(const char* dir)
{
    s_exe_dir_set = dir != nullptr;
    s_exe_dir_override = dir ? dir : "";
}

void dirutils_set_sysroot(const char* root)
{
    s_sysroot_set = root != nullptr;
    s_sysroot_override = root ? root : "";
}
