// P2PServer: its log.
#include "server_log.h"

#include <sys/time.h>

#include <cstdarg>
#include <ctime>

// Builds each record in a stack buffer, local time first and the caller's text after it, then
// writes it to s_out, or to stderr while that is null.
static FILE* s_out = nullptr;

void server_log_to(FILE* out)
{
    s_out = out;
    setvbuf(out, nullptr, _IOLBF, 0);
}

FILE* server_log_file()
{
    return s_out ? s_out : stderr;
}

void server_log(const char* fmt, ...)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char line[2048];
    size_t n = strftime(line, sizeof(line), "%Y-%m-%d %H:%M:%S", &tm);
    n += snprintf(line + n, sizeof(line) - n, ".%03ld ", (long)(tv.tv_usec / 1000));
    va_list ap;
    va_start(ap, fmt);
    // Text that does not fit the buffer is cut; the newline is still added.
    vsnprintf(line + n, sizeof(line) - n, fmt, ap);
    va_end(ap);
    // One call per record, so lines from several threads never interleave.
    fprintf(server_log_file(), "%s\n", line);
}
