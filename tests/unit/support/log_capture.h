// Test support: collects the log records produced while it is alive.
//
//   LogCapture cap;               // installs the log hook, raises s_log_level to 4 (debug)
//   ... code under test ...
//   EXPECT_TRUE(cap.contains("fail to init i18n"));
//   EXPECT_EQ(cap.count_level(ET_WARN), 1);
//
// Every limited call site (LOG_OUT_LIMITED) starts afresh, so its first record is seen. The
// destructor removes the hook and restores the previous level. One capture at a time.
#pragma once
#include <string>
#include <utility>
#include <vector>

class LogCapture {
public:
    explicit LogCapture(int level = 4);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // True when some record's text contains `text`.
    bool contains(const std::string& text) const;
    // Records with this level (1 error ... 4 debug).
    int count_level(int level) const;
    // Records whose text contains `text`.
    int count(const std::string& text) const;
    // Every record's text, oldest first.
    std::vector<std::string> lines() const;
    // (level, text) of every record, oldest first.
    const std::vector<std::pair<int, std::string>>& records() const { return records_; }
    void clear() { records_.clear(); }

private:
    static void hook(int level, const char* unit, int line, const char* text, void* data);
    std::vector<std::pair<int, std::string>> records_;
    int saved_level_;
};
