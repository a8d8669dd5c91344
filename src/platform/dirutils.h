// Runtime library: installation-relative paths and the optional system root.
#pragma once
#include <cstddef>

// Copies `path` into `buf`, replacing a leading "@" by the directory of the running executable.
// 0 on success, -1 when the result does not fit or the executable's directory is unknown.
int dirutils_path_transform(const char* path, char* buf, size_t size);

// Fixed absolute paths ("/tmp/...", "/data/download/...") go through this: the value of
// UPGRADED_SYSROOT (empty in production) is put in front. Returns `buf`, or null when it does not fit.
const char* dirutils_sysroot_path(const char* abs_path, char* buf, size_t size);

// Test seams: pretend the executable lives in `dir` (null restores the real one);
// override the system root (null goes back to UPGRADED_SYSROOT).
void dirutils_set_exe_dir(const char* dir);
void dirutils_set_sysroot(const char* root);
