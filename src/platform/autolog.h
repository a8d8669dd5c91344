// Runtime library: logging. Records go to a rotating file under the log directory
// (time, level, unit:line, message), optionally copied to stderr.
#pragma once
#include <cstdarg>

enum { ET_ERROR = 1, ET_WARN = 2, ET_INFO = 3, ET_DEBUG = 4 };

// Level L is produced only when L <= s_log_level. Default 3.
extern thread_local int s_log_level;

// Log directory (created if missing) and the number of rotated files. 0 on success.
int autolog_init(const char* dir, int files);
// Copy every record to stderr as well (foreground runs).
void autolog_set_stderr(bool on);
// Flush and close the file sink.
void autolog_uninit(void);

void error_output(int level, const char* unit, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void error_voutput(int level, const char* unit, int line, const char* fmt, va_list ap);

// Test seam: every produced record is also handed to the hook (text without the prefix).
typedef void (*autolog_hook_fn)(int level, const char* unit, int line, const char* text, void* data);
void autolog_set_hook(autolog_hook_fn hook, void* data);

// The usual way to log: the unit is the source file's name.
#define LOG_OUT(level, ...) error_output((level), __FILE_NAME__, __LINE__, __VA_ARGS__)
