// P2PServer: its log, one line per record with a time stamp, to stderr or an appended file.
#pragma once
#include <cstdio>

// Where records go from now on (stderr until called); line-buffered.
void server_log_to(FILE* out);
FILE* server_log_file();
void server_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
