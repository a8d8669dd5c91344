/*
 * Hooks an object into the logger for its lifetime and keeps each record in memory. The
 * constructor saves the global level before replacing it; the static hook gets the object back
 * through its data pointer and appends to the list that the queries scan.
 */
#include "log_capture.h"

#include "autolog.h"

LogCapture::LogCapture(int level) : saved_level_(s_log_level)
{
    s_log_level = level;
    autolog_limits_reset();
    autolog_set_hook(&LogCapture::hook, this);
}

LogCapture::~LogCapture()
{
    autolog_set_hook(nullptr, nullptr);
    s_log_level = saved_level_;
}

void LogCapture::hook(int level, const char*, int, const char* text, void* data)
{
    // A null text is kept as an empty one, so count_level still counts the record.
    static_cast<LogCapture*>(data)->records_.emplace_back(level, text ? text : "");
}

bool LogCapture::contains(const std::string& text) const
{
    for (auto& r : records_)
        if (r.second.find(text) != std::string::npos) return true;
    return false;
}

int LogCapture::count_level(int level) const
{
    int n = 0;
    for (auto& r : records_) n += r.first == level;
    return n;
}

int LogCapture::count(const std::string& text) const
{
    int n = 0;
    for (auto& r : records_) n += r.second.find(text) != std::string::npos;
    return n;
}

std::vector<std::string> LogCapture::lines() const
{
    std::vector<std::string> out;
    for (auto& r : records_) out.push_back(r.second);
    return out;
}
