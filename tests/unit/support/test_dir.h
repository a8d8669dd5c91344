// Test support: a fresh directory under /tmp, removed with everything in it when the object goes.
#pragma once
#include <sys/types.h>

#include <string>

class TestDir {
public:
    // "/tmp/<prefix>XXXXXX"; path() is empty when it could not be made.
    explicit TestDir(const char* prefix = "upgraded_test_");
    ~TestDir();
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    const std::string& path() const { return path_; }
    // "<path>/<rel>".
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
    // Writes `text` to <path>/<rel> with `mode`, creating missing parent directories; the full path.
    std::string write(const std::string& rel, const std::string& text, mode_t mode = 0644) const;
    // Creates <path>/<rel> and its parents; the full path.
    std::string mkdir(const std::string& rel) const;

private:
    std::string path_;
};
