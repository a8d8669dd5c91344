// Shared fixture of the platform tests: a temporary directory per test, and every path override,
// configuration variable and the catalogue reset afterwards.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dirutils.h"
#include "oste_i18n.h"

namespace platform_test {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/platform_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        dirutils_set_exe_dir(nullptr);
        dirutils_set_sysroot(nullptr);
        unsetenv("LUM_CFGC_ROOT");
        unsetenv("LUM_BUSINESS_FILE");
        oste_i18n_uninit();
    }
    std::string write(const std::string& rel, const std::string& text, mode_t mode = 0644)
    {
        std::string p = dir_ + "/" + rel;
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
        return p;
    }
    std::string dir_;
};

}  // namespace platform_test
