// Runtime library: logging. Records go to a rotating file under the log directory
// (time, level, unit:line, message), optionally copied to stderr. The file is named after the
// program ("upgraded.log" for upgraded, "lumbusd.log" for lumbusd) and created 0640.
//
// The caller formats and stamps a record and queues it; a writer thread lays it out and writes
// it: at once when the log was quiet, within 50 ms while records keep coming, at once for an
// error. The queue is bounded: when it is full the caller waits, no record is dropped. Everything
// queued is written by autolog_uninit and at exit.
#pragma once
#include <cstdarg>
#include <cstddef>

enum { ET_ERROR = 1, ET_WARN = 2, ET_INFO = 3, ET_DEBUG = 4 };

// Level L is produced only when L <= s_log_level. Default 3.
extern thread_local int s_log_level;

// Log directory (created if missing) and the number of files kept, the current one included
// (below 1: 5). The file rotates at 10 MiB. Starts the writer thread. 0 on success.
int autolog_init(const char* dir, int files);
// Size at which the file rotates (bytes) and number of files kept, for every later autolog_init:
// they replace the 10 MiB default and autolog_init's `files`. 0 for either keeps that default.
void autolog_set_rotation(size_t file_size, int files);
// Name of the log file: the program's own name plus ".log". Valid until the next call.
const char* autolog_file_name(void);
// Copy every record to stderr as well (foreground runs).
void autolog_set_stderr(bool on);
// Writes every queued record, closes the file and ends the writer thread.
void autolog_uninit(void);

void error_output(int level, const char* unit, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void error_voutput(int level, const char* unit, int line, const char* fmt, va_list ap);

// Test seam: every produced record is also handed to the hook (text without the prefix), on the
// caller's thread before the record is queued.
typedef void (*autolog_hook_fn)(int level, const char* unit, int line, const char* text, void* data);
void autolog_set_hook(autolog_hook_fn hook, void* data);

// The usual way to log: the unit is the source file's name.
#define LOG_OUT(level, ...) error_output((level), __FILE_NAME__, __LINE__, __VA_ARGS__)
