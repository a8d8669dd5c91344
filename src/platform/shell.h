// Runtime library: shell commands and container detection.
#pragma once
#include <cstddef>

// Runs `cmd` through /bin/sh, capturing up to size-1 bytes of its output (terminated).
// 0 when the command ran and exited 0, otherwise its exit status or -1.
int shell_execute(const char* cmd, char* buf, size_t size);
// Runs `cmd`, killing it after `seconds`. 0 when it exited 0 in time; -1 on time-out or failure,
// otherwise the exit status.
int shell_execute_timeout(const char* cmd, int seconds);
// True inside a container (/.dockerenv, or "docker"/"containerd" in /proc/1/cgroup; both under the sysroot).
bool is_docker_env(void);
