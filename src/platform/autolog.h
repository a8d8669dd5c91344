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
#include <cstdint>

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

// ---- records that repeat ----
// A call site whose record may come again and again (once per agent, per look-up, per message of
// an agent) is limited: its first record is written at once, then at most one per 5000 ms; the
// next one written ends with " (N more like it held back)". Records above s_log_level are not
// counted. For call sites on the thread that logs (the loop); the state is not locked.
enum { AUTOLOG_LIMIT_PERIOD_MS = 5000 };
typedef struct autolog_limit {
    uint64_t epoch;  // autolog_limits_reset generation the fields below belong to
    uint32_t stamp;  // monotonic ms (timer_ticks2ms) of the last record written
    uint32_t held;   // records held back since
} autolog_limit;
// True when a record of the site may be written now; *held (if not null) then receives the count
// held back since the last one written. False when it is held back (and counted).
bool autolog_limit_pass(autolog_limit* limit, uint32_t* held);
// error_output through `limit`: the record, with the count held back before it, or nothing.
void error_output_limited(autolog_limit* limit, int level, const char* unit, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Records held back by every limit since the process started.
uint64_t autolog_suppressed_total(void);
// Test seam: every limit starts again as if it had written nothing (the total stays).
void autolog_limits_reset(void);

// Test seam: every produced record is also handed to the hook (text without the prefix), on the
// caller's thread before the record is queued.
typedef void (*autolog_hook_fn)(int level, const char* unit, int line, const char* text, void* data);
void autolog_set_hook(autolog_hook_fn hook, void* data);

// The usual way to log: the unit is the source file's name.
#define LOG_OUT(level, ...) error_output((level), __FILE_NAME__, __LINE__, __VA_ARGS__)
// The same for a record that may repeat: one limit per call site (above).
#define LOG_OUT_LIMITED(level, ...)                                                         \
    do {                                                                                    \
        static autolog_limit log_limit_;                                                    \
        error_output_limited(&log_limit_, (level), __FILE_NAME__, __LINE__, __VA_ARGS__); \
    } while (0)
