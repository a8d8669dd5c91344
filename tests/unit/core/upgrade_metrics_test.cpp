// The metrics file: written whole through a rename (never through a planted link), in the text
// format's shape, its path read from upgrade.ini, and the loop's busy time measured between waits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cl_event.h"
#include "core/core.h"
#include "core/core_internal.h"
#include "dirutils.h"
#include "log_capture.h"
#include "test_dir.h"
#include "test_loop.h"

namespace {

std::string read(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(MetricsFile, WrittenWholeThroughARenameNeverThroughALink)
{
    TestDir dir("metrics_file_");
    const std::string path = dir / "upgraded.prom";
    const std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";

    ASSERT_EQ(0, metrics_write_file(path.c_str(), "a 1\n"));
    EXPECT_EQ("a 1\n", read(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    const ino_t first = st.st_ino;

    // A link planted at the temporary name and one at the path itself: both are replaced, the
    // files they point to stay as they were.
    const std::string victim = dir.write("victim", "keep\n");
    ASSERT_EQ(0, symlink(victim.c_str(), tmp.c_str()));
    ASSERT_EQ(0, metrics_write_file(path.c_str(), "b 2\n"));
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_NE(first, st.st_ino);  // a new file, renamed over the old one
    std::filesystem::remove(path);
    ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
    ASSERT_EQ(0, metrics_write_file(path.c_str(), "c 3\n"));
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ("c 3\n", read(path));
    EXPECT_EQ("keep\n", read(victim));
    EXPECT_EQ((std::set<std::string>{"upgraded.prom", "victim"}), names_in(dir.path()));

    // A directory that is not there: -1, nothing written anywhere.
    EXPECT_EQ(-1, metrics_write_file((dir / "missing/upgraded.prom").c_str(), "d 4\n"));
    EXPECT_EQ((std::set<std::string>{"upgraded.prom", "victim"}), names_in(dir.path()));
}

// Every sample belongs to a family declared before it with HELP and TYPE; counters end in _total;
// a histogram's buckets grow up to +Inf, which equals its count.
TEST(MetricsFile, EverySampleIsDeclaredAndHistogramsAreCumulative)
{
    const std::string text = metrics_format();
    const std::regex sample(R"(^([a-z0-9_]+)(\{([^}]*)\})? (\S+)$)");
    const std::regex le("le=\"[^\"]+\",?");
    std::map<std::string, std::string> types;
    std::map<std::string, double> last_bucket;  // per histogram and labels without le
    std::istringstream in(text);
    std::string line;
    int samples = 0;
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0) continue;
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream w(line.substr(7));
            std::string name, type;
            w >> name >> type;
            EXPECT_TRUE(types.emplace(name, type).second) << "declared twice: " << name;
            EXPECT_EQ(0u, name.rfind("upgraded_", 0)) << name;
            EXPECT_EQ(type == "counter", name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0) << name;
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
        samples++;
        std::string name = m[1], family = name;
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string s = suffix;
            if (!types.count(family) && name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0)
                family = name.substr(0, name.size() - s.size());
        }
        ASSERT_TRUE(types.count(family)) << "undeclared: " << line;
        const double v = std::stod(m[4]);
        EXPECT_GE(v, 0) << line;
        if (types[family] != "histogram") continue;
        std::string labels = m[3];
        std::smatch b;
        const std::string key = family + "{" + std::regex_replace(labels, le, "") + "}";
        if (name == family + "_bucket") {
            ASSERT_TRUE(std::regex_search(labels, b, le)) << line;
            EXPECT_GE(v, last_bucket[key]) << line;
            last_bucket[key] = v;
        } else if (name == family + "_count") {
            EXPECT_EQ(last_bucket[family + "{" + labels + (labels.empty() ? "" : ",") + "}"], v) << line;
        }
    }
    EXPECT_GT(samples, 100);
    EXPECT_EQ("histogram", types["upgraded_db_operation_duration_seconds"]);
    EXPECT_EQ("gauge", types["upgraded_loop_busy_max_seconds"]);
    EXPECT_NE(std::string::npos, text.find("upgraded_queued_agents{component=\"brand\"} "));
    EXPECT_NE(std::string::npos,
              text.find("upgraded_p2p_requests_total{endpoint=\"p2ptask/register\",result=\"transport\"} "));
}

TEST(MetricsFile, PathFromUpgradeIni)
{
    TestDir dir("metrics_ini_");
    dirutils_set_exe_dir((dir / "bin").c_str());
    struct Case {
        const char* why;
        const char* ini;  // null: no file
        std::string want;
    } cases[] = {
        {"no file: off", nullptr, ""},
        {"no section: off", "[p2p_packages]\nagent = 2\n", ""},
        {"empty: off", "[metrics]\nfile =\n", ""},
        {"absolute", "[metrics]\nfile = /var/lib/node_exporter/upgraded.prom\n", "/var/lib/node_exporter/upgraded.prom"},
        {"relative to the installation", "[metrics]\nfile = var/upgraded.prom\n", dir / "bin/../var/upgraded.prom"},
        {"@ is the executable's directory", "[metrics]\nfile = @/m.prom\n", dir / "bin/m.prom"},
    };
    for (const Case& c : cases) {
        const std::string ini = dir / "upgrade.ini";
        std::filesystem::remove(ini);
        if (c.ini) dir.write("upgrade.ini", c.ini);
        char out[4096] = "junk";
        EXPECT_EQ(0, metrics_file_setting(ini.c_str(), out, sizeof(out))) << c.why;
        EXPECT_EQ(c.want, out) << c.why;
    }
    dirutils_set_exe_dir(nullptr);
}

void busy_callback(cl_timer*)
{
    usleep(120 * 1000);
}

// Started from the installation's upgrade.ini: the file is there at once, a 120 ms callback shows
// as the loop's longest busy stretch, and stopping leaves the loop empty.
TEST(MetricsFile, LoopBusyTimeAndAnEmptyLoopAtTheEnd)
{
    TestDir dir("metrics_loop_");
    dirutils_set_exe_dir((dir / "bin").c_str());
    dir.write("config/upgrade.ini", "[metrics]\nfile = var/upgraded.prom\n");
    dir.mkdir("var");
    dir.mkdir("bin");
    const std::string prom = dir / "var/upgraded.prom";
    timer_init();
    LogCapture cap;
    metrics_start();
    EXPECT_TRUE(std::filesystem::exists(prom));
    cl_timer_start(0, busy_callback, nullptr);
    ASSERT_TRUE(run_loop_until([] { return false; }, 300) == false);
    const std::string text = metrics_format();
    const std::smatch m = [&] {
        std::smatch r;
        std::regex_search(text, r, std::regex(R"(\nupgraded_loop_busy_max_seconds (\S+))"));
        return r;
    }();
    ASSERT_FALSE(m.empty());
    EXPECT_GE(std::stod(m[1]), 0.12);
    EXPECT_LT(std::stod(m[1]), 5.0);

    // The 10 s period comes without waiting: the loop clock is moved on.
    std::filesystem::remove(prom);
    cl_clock_shift_loop(10000);
    ASSERT_TRUE(run_loop_until([&] { return std::filesystem::exists(prom); }, 2000));

    metrics_stop();
    timer_uninit();
    EXPECT_FALSE(cap.contains("foreign handles")) << "the loop closed with handles left on it";
    dirutils_set_exe_dir(nullptr);
}

}  // namespace
