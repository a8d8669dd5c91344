// Shared fixture of the platform tests: a temporary directory per test, and every path override,
// configuration variable and the catalogue reset afterwards.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dirutils.h"
#include "oste_i18n.h"
#include "test_dir.h"

namespace platform_test {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    void TearDown() override
    {
        dirutils_set_exe_dir(nullptr);
        dirutils_set_sysroot(nullptr);
        unsetenv("LUM_CFGC_ROOT");
        unsetenv("LUM_BUSINESS_FILE");
        oste_i18n_uninit();
    }
    std::string write(const std::string& rel, const std::string& text, mode_t mode = 0644)
    {
        return tmp_.write(rel, text, mode);
    }
    TestDir tmp_{"platform_test_"};  // removed after TearDown
    std::string dir_ = tmp_.path();
};

}  // namespace platform_test
