// Runtime library: logging through spdlog. The calling thread only formats the record and queues
// it; one background thread stamps it and writes it to a rotating file, so a log line costs the
// loop no system call. The queue is bounded and blocks the caller when full: no record is dropped.
#include "autolog.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>


thread_local int s_log_level = 3;

static const size_t AUTOLOG_DEFAULT_FILE_SIZE = 10u * 1024 * 1024;
static const int AUTOLOG_DEFAULT_FILES = 5;
// Records waiting for the writer thread. At about 300 bytes each this is 1.2 MiB, several
// milliseconds of the busiest intake: enough to ride out the writer being scheduled late.
static const size_t AUTOLOG_QUEUE_RECORDS = 4096;
static const mode_t AUTOLOG_FILE_MODE = 0640;
static const char* AUTOLOG_PATTERN = "%Y-%m-%d %H:%M:%S.%e [%l] %v";

static std::shared_ptr<spdlog::details::thread_pool> s_pool;
static std::shared_ptr<spdlog::logger> s_file;
static std::shared_ptr<spdlog::logger> s_stderr;
static bool s_stderr_on = false;
static autolog_hook_fn s_hook = nullptr;
static void* s_hook_data = nullptr;
static size_t s_file_size = 0;  // 0: default
static int s_files = 0;         // 0: autolog_init's argument
// Records handed to the file logger and not yet written. The writer flushes the file whenever it
// has written the last one, so a reader sees every record as soon as the writer is idle.
static std::atomic<long> s_unwritten{0};

static spdlog::level::level_enum level_map(int level)
{
    switch (level) {
    case ET_ERROR: return spdlog::level::err;
    case ET_WARN: return spdlog::level::warn;
    case ET_INFO: return spdlog::level::info;
    default: return spdlog::level::debug;
    }
}

// Wraps the file sink on the writer thread: flushes once nothing is left to write, which keeps
// the write system calls few under load and the file current when the service is quiet.
class idle_flush_sink final : public spdlog::sinks::sink {
public:
    explicit idle_flush_sink(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}
    void log(const spdlog::details::log_msg& msg) override
    {
        // Counted down first, so a write that throws (disk full) cannot stop later flushes.
        long left = s_unwritten.fetch_sub(1, std::memory_order_acq_rel) - 1;
        inner_->log(msg);
        if (left <= 0) inner_->flush();
    }
    void flush() override { inner_->flush(); }
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> f) override { inner_->set_formatter(std::move(f)); }

private:
    spdlog::sink_ptr inner_;
};

// The log may hold what other local users must not read: every file (the current one and each
// one started by a rotation) is created 0640 before the sink opens it, an older wider file is
// narrowed, and no child process inherits the descriptor.
static void log_file_before_open(const spdlog::filename_t& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, AUTOLOG_FILE_MODE);
    if (fd >= 0) close(fd);
}

static void log_file_after_open(const spdlog::filename_t&, std::FILE* f)
{
    int fd = fileno(f);
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~AUTOLOG_FILE_MODE)) fchmod(fd, st.st_mode & AUTOLOG_FILE_MODE);
    int fl = fcntl(fd, F_GETFD);
    if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

// The writer thread takes no signal: they stay with the loop thread that handles them.
static void writer_thread_start(void)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void autolog_set_rotation(size_t file_size, int files)
{
    s_file_size = file_size;
    s_files = files > 0 ? files : 0;
}

const char* autolog_file_name(void)
{
    static std::string name;
    const char* prog = program_invocation_short_name;
    name = std::string(prog && *prog ? prog : "autolog") + ".log";
    return name.c_str();
}

// Writes what is queued, closes the file and ends the writer thread.
static void file_close(void)
{
    s_file.reset();
    // The pool's destructor lets its thread write every queued record before joining it; the
    // last record releases the logger, whose sink closes the file.
    s_pool.reset();
    s_unwritten.store(0);
}

int autolog_init(const char* dir, int files)
{
    if (!dir || !*dir) return -1;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        fprintf(stderr, "autolog: cannot create %s: %s\n", dir, ec.message().c_str());
        return -1;
    }
    file_close();
    if (s_files > 0) files = s_files;
    if (files < 1) files = AUTOLOG_DEFAULT_FILES;
    size_t size = s_file_size ? s_file_size : AUTOLOG_DEFAULT_FILE_SIZE;
    // `files` counts the current file too; spdlog counts only the rotated ones.
    size_t rotated = static_cast<size_t>(files - 1);
    std::string path = std::string(dir) + "/" + autolog_file_name();
    spdlog::file_event_handlers events;
    events.before_open = log_file_before_open;
    events.after_open = log_file_after_open;
    try {
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_st>(path, size, rotated, false, events);
        auto sink = std::make_shared<idle_flush_sink>(std::move(file));
        s_pool = std::make_shared<spdlog::details::thread_pool>(AUTOLOG_QUEUE_RECORDS, 1, writer_thread_start);
        s_file = std::make_shared<spdlog::async_logger>("autolog", std::move(sink), s_pool,
                                                        spdlog::async_overflow_policy::block);
    } catch (const spdlog::spdlog_ex& e) {
        // spdlog reports open failures by exception; this is the boundary where it becomes a result.
        fprintf(stderr, "autolog: cannot open %s: %s\n", path.c_str(), e.what());
        file_close();
        return -1;
    }
    s_file->set_pattern(AUTOLOG_PATTERN);
    s_file->set_level(spdlog::level::trace);  // filtering is ours (s_log_level)
    s_file->flush_on(spdlog::level::err);
    return 0;
}

void autolog_set_stderr(bool on)
{
    s_stderr_on = on;
    if (on && !s_stderr) {
        s_stderr = std::make_shared<spdlog::logger>("autolog_stderr", std::make_shared<spdlog::sinks::stderr_sink_st>());
        s_stderr->set_pattern(AUTOLOG_PATTERN);
        s_stderr->set_level(spdlog::level::trace);
    }
}

void autolog_uninit(void)
{
    file_close();
    s_stderr.reset();
    s_stderr_on = false;
}

void autolog_set_hook(autolog_hook_fn hook, void* data)
{
    s_hook = hook;
    s_hook_data = data;
}

void error_voutput(int level, const char* unit, int line, const char* fmt, va_list ap)
{
    if (level > s_log_level || !fmt) return;
    if (!unit) unit = "?";
    // The record is "unit:line text"; the hook gets the text alone.
    char small[1024];
    std::string big;
    int head = snprintf(small, sizeof(small), "%s:%d ", unit, line);
    if (head < 0 || static_cast<size_t>(head) >= sizeof(small) / 2) head = 0;
    size_t h = static_cast<size_t>(head);
    char* record = small;
    size_t len = h;
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(small + h, sizeof(small) - h, fmt, ap);
    if (n < 0) {
        small[h] = '\0';
    } else if (static_cast<size_t>(n) >= sizeof(small) - h) {
        big.assign(small, h);
        big.resize(h + static_cast<size_t>(n) + 1);
        vsnprintf(big.data() + h, static_cast<size_t>(n) + 1, fmt, ap2);
        big.resize(h + static_cast<size_t>(n));
        record = big.data();
        len = big.size();
    } else {
        len = h + static_cast<size_t>(n);
    }
    va_end(ap2);

    if (s_hook) s_hook(level, unit, line, record + h, s_hook_data);
    auto lv = level_map(level);
    spdlog::string_view_t text(record, len);
    if (s_file) {
        s_unwritten.fetch_add(1, std::memory_order_acq_rel);
        s_file->log(lv, text);
    }
    if (s_stderr_on && s_stderr) s_stderr->log(lv, text);
}

void error_output(int level, const char* unit, int line, const char* fmt, ...)
{
    if (level > s_log_level) return;
    va_list ap;
    va_start(ap, fmt);
    error_voutput(level, unit, line, fmt, ap);
    va_end(ap);
}
