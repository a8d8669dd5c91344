// Runtime library: installation-relative paths, the optional system root, and where platform
// files live.
#pragma once
#include <cstddef>

// Copies `path` into `buf`, replacing a leading "@" by the directory of the running executable.
// 0 on success, -1 when the result does not fit or the executable's directory is unknown.
int dirutils_path_transform(const char* path, char* buf, size_t size);

// Fixed absolute paths ("/tmp/...", "/data/download/...") go through this: the value of
// UPGRADED_SYSROOT (empty in production) is put in front. Returns `buf`, or null when it does not fit.
const char* dirutils_sysroot_path(const char* abs_path, char* buf, size_t size);

// Where a platform file lives (bus socket, runtime agent table, configuration root, business
// store): `override_path` when non-empty (set by a tool or test), else the environment variable
// `env_name` when set and non-empty, else `abs_default` under the system root. Returns `buf`, or
// null when the path does not fit (never cut).
const char* dirutils_platform_path(const char* override_path, const char* env_name, const char* abs_default, char* buf,
                                   size_t size);

// Pretend the executable lives in `dir` (null restores the real one); override the system root
// (null goes back to UPGRADED_SYSROOT). For tests and tools; safe to call from a static
// constructor or destructor.
void dirutils_set_exe_dir(const char* dir);
void dirutils_set_sysroot(const char* root);
