// Runtime library: logging through spdlog (rotating file, optional stderr copy).
#include "autolog.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>


thread_local int s_log_level = 3;

// One file holds up to 10 MiB; the oldest file goes when the set is full.
static const size_t AUTOLOG_FILE_SIZE = 10u * 1024 * 1024;
static const char* AUTOLOG_FILE_NAME = "upgraded.log";
static const char* AUTOLOG_PATTERN = "%Y-%m-%d %H:%M:%S.%e [%l] %v";

static std::shared_ptr<spdlog::logger> s_file;
static std::shared_ptr<spdlog::logger> s_stderr;
static bool s_stderr_on = false;
static autolog_hook_fn s_hook = nullptr;
static void* s_hook_data = nullptr;

static spdlog::level::level_enum level_map(int level)
{
    switch (level) {
    case ET_ERROR: return spdlog::level::err;
    case ET_WARN: return spdlog::level::warn;
    case ET_INFO: return spdlog::level::info;
    default: return spdlog::level::debug;
    }
}

static std::shared_ptr<spdlog::logger> logger_make(const char* name, spdlog::sink_ptr sink)
{
    auto lg = std::make_shared<spdlog::logger>(name, std::move(sink));
    lg->set_pattern(AUTOLOG_PATTERN);
    lg->set_level(spdlog::level::trace);  // filtering is ours (s_log_level)
    // Every record reaches the file at once: operators and tests read the log while we run.
    lg->flush_on(spdlog::level::trace);
    return lg;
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
    // `files` counts the current file too; spdlog counts only the rotated ones.
    size_t rotated = files > 1 ? static_cast<size_t>(files - 1) : 1;
    std::string path = std::string(dir) + "/" + AUTOLOG_FILE_NAME;
    try {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, AUTOLOG_FILE_SIZE, rotated);
        s_file = logger_make("autolog", sink);
    } catch (const spdlog::spdlog_ex& e) {
        // spdlog reports open failures by exception; this is the boundary where it becomes a result.
        fprintf(stderr, "autolog: cannot open %s: %s\n", path.c_str(), e.what());
        return -1;
    }
    return 0;
}

void autolog_set_stderr(bool on)
{
    s_stderr_on = on;
    if (on && !s_stderr) s_stderr = logger_make("autolog_stderr", std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

void autolog_uninit(void)
{
    if (s_file) s_file->flush();
    s_file.reset();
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
    char small[1024];
    std::string big;
    const char* text = small;
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof(small), fmt, ap);
    if (n < 0) {
        small[0] = '\0';
    } else if (static_cast<size_t>(n) >= sizeof(small)) {
        big.resize(static_cast<size_t>(n) + 1);
        vsnprintf(big.data(), big.size(), fmt, ap2);
        big.resize(static_cast<size_t>(n));
        text = big.c_str();
    }
    va_end(ap2);

    if (s_hook) s_hook(level, unit, line, text, s_hook_data);
    auto lv = level_map(level);
    if (s_file) s_file->log(lv, "{}:{} {}", unit, line, text);
    if (s_stderr_on && s_stderr) s_stderr->log(lv, "{}:{} {}", unit, line, text);
}

void error_output(int level, const char* unit, int line, const char* fmt, ...)
{
    if (level > s_log_level) return;
    va_list ap;
    va_start(ap, fmt);
    error_voutput(level, unit, line, fmt, ap);
    va_end(ap);
}
