// Test support: temporary directories.
#include "test_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

// Makes a unique directory with mkdtemp and ties its life to the object: write() and mkdir() fill
// it, and the destructor removes the whole tree without reporting errors.
TestDir::TestDir(const char* prefix)
{
    std::string tmpl = std::string("/tmp/") + (prefix ? prefix : "") + "XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TestDir::~TestDir()
{
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TestDir::write(const std::string& rel, const std::string& text, mode_t mode) const
{
    std::string p = *this / rel;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
    std::ofstream(p, std::ios::trunc) << text;
    // The umask limits the mode a new file gets from the stream; chmod sets `mode` exactly.
    chmod(p.c_str(), mode);
    return p;
}

std::string TestDir::mkdir(const std::string& rel) const
{
    std::string p = *this / rel;
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    return p;
}
