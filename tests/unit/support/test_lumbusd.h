// Test support: a real lumbusd on a socket and runtime agent table of the test's choosing.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// True when a Unix stream socket at `path` accepts a connection.
bool test_can_connect(const std::string& path);

class LumbusdInstance {
public:
    LumbusdInstance() = default;
    LumbusdInstance(const LumbusdInstance&) = delete;
    LumbusdInstance& operator=(const LumbusdInstance&) = delete;
    ~LumbusdInstance() { stop(); }

    // Runs `<bin_dir>/lumbusd --socket SOCK --rdb RDB --foreground` plus `extra`, and waits up to
    // 5 s until the socket accepts connections. False when it did not come up (it is then stopped).
    bool start(const std::string& bin_dir, const std::string& sock, const std::string& rdb,
               const std::vector<std::string>& extra = {});
    // Sends `sig` and waits for the process; its wait status, or -1 when it was not running.
    int stop(int sig = 15 /* SIGTERM */);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};
