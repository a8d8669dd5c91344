// Rule evaluation throughput: get_diff_version plus the brand rule over 100,000 in-memory agent
// records of mixed platforms, and the share of that time spent in the brand look-up (zone entry
// in the resource file, parsed document cached).
//
// Prints records per second at log level 2 (rule cost alone) and at the production level 3 with
// the file log on (every evaluation writes its "diff_version" lines).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "autolog.h"
#include "dirutils.h"
#include "rules/rules.h"
#include "rules/rules_internal.h"
#include "store/store.h"
#include "str_util.h"

using clock_type = std::chrono::steady_clock;

static const int RECORDS = 100000;
static const int ZONES = 50;
static const int ROUNDS = 3;

static double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

static void fill_catalogue(void)
{
    version_info_t& v = g_agent_version;
    memset(&v, 0, sizeof(v));
    str_strlcpy(v.agent_linux32, "3.6.0", 64);
    str_strlcpy(v.agent_linux64, "3.6.1", 64);
    str_strlcpy(v.agent_linuxo5, "3.6.2", 64);
    str_strlcpy(v.agent_win32, "3.6.3", 64);
    str_strlcpy(v.agent_win64, "3.6.4", 64);
    str_strlcpy(v.agent_darwin, "3.6.5", 64);
    str_strlcpy(v.agent_dom, "3.6.6", 64);
    str_strlcpy(v.agent_aarch64, "3.6.8", 64);
    str_strlcpy(v.agent_mips64, "3.6.7", 64);
    str_strlcpy(v.virus, "20240101", 64);
    str_strlcpy(v.patch, "20240201", 64);
    str_strlcpy(v.ioa_engine, "500", 64);
    str_strlcpy(v.ioc_engine, "2.0", 64);
    str_strlcpy(v.app_version, "30", 64);
}

// Mixed platforms; about half the records are behind in some component.
static std::vector<agent_info_t> make_agents(void)
{
    static const int plats[] = {PLAT_AGENT_WIN64,    PLAT_AGENT_WIN64,   PLAT_AGENT_WIN32,  PLAT_AGENT_WIN64,
                                PLAT_AGENT_LINUX64,  PLAT_AGENT_LINUX32, PLAT_AGENT_DARWIN, PLAT_AGENT_DOMESTIC,
                                PLAT_AGENT_DOMESTIC, PLAT_AGENT_LINUX_O5};
    static const char* machines[] = {"x86_64", "aarch64", "mips64el", "loongarch64"};
    std::vector<agent_info_t> agents(RECORDS);
    for (int i = 0; i < RECORDS; i++) {
        agent_info_t& a = agents[i];
        memset(&a, 0, sizeof(a));
        snprintf(a.agentid, sizeof(a.agentid), "%d", 100000 + i);
        a.host_plat = plats[i % 10];
        bool behind = (i % 2) == 0;
        snprintf(a.agent_version, sizeof(a.agent_version), "%s", behind ? "3.5.40" : "3.6.4");
        snprintf(a.sys_version, sizeof(a.sys_version), "%s", (i % 7) == 0 ? "6.0" : "10.0");
        snprintf(a.sys_machine, sizeof(a.sys_machine), "%s", machines[i % 4]);
        snprintf(a.virus_version, sizeof(a.virus_version), "%s", behind ? "20231201" : "20240101");
        snprintf(a.patch_version, sizeof(a.patch_version), "%s", (i % 3) == 0 ? "20240101" : "20240201");
        snprintf(a.ioa_version, sizeof(a.ioa_version), "%s", (i % 5) == 0 ? "" : "500");
        snprintf(a.ioc_version, sizeof(a.ioc_version), "%s", (i % 4) == 0 ? "1.9" : "2.0");
        snprintf(a.app_version, sizeof(a.app_version), "%s", behind ? "29" : "30");
        snprintf(a.zone_id, sizeof(a.zone_id), "OU-%d", i % ZONES);
        snprintf(a.brand_version, sizeof(a.brand_version), "%s", (i % 3) == 0 ? "B1.0" : "B2.0");
    }
    return agents;
}

// The records that reach the zone look-up: Windows, 3.5.35 or later, with a brand version.
static bool reaches_brand_lookup(const agent_info_t& a)
{
    return (a.host_plat == PLAT_AGENT_WIN32 || a.host_plat == PLAT_AGENT_WIN64) &&
           !version_cmp(a.agent_version, "3.5.35") && a.brand_version[0] != '\0';
}

struct Result {
    double total_s;
    double lookup_s;
    int lookups;
    unsigned long checksum;
};

static Result run(const std::vector<agent_info_t>& agents)
{
    Result best{1e9, 1e9, 0, 0};
    for (int round = 0; round < ROUNDS; round++) {
        unsigned long sum = 0;
        auto t0 = clock_type::now();
        for (const agent_info_t& tmpl : agents) {
            agent_info_t a = tmpl;  // the rules write placeholders into the record
            uint32_t flag = get_diff_version(&a);
            if (is_brand_version_diff(&a)) flag |= VERSION_BRAND;
            sum += flag;
        }
        double total = seconds_since(t0);

        int lookups = 0;
        t0 = clock_type::now();
        for (const agent_info_t& a : agents) {
            if (!reaches_brand_lookup(a)) continue;
            brand_info_t binfo;
            memset(&binfo, 0, sizeof(binfo));
            // A zone without a brand entry is part of the fleet too: its look-up's time counts.
            (void)do_get_zone_id_or_version(1, a.zone_id, &binfo);
            sum += (unsigned char)binfo.brand_version[1];
            lookups++;
        }
        double lookup = seconds_since(t0);
        if (total < best.total_s) best = Result{total, lookup, lookups, sum};
    }
    return best;
}

static void report(const char* label, const Result& r)
{
    printf("%s: %d records in %.3f s = %.0f records/s; brand look-ups %d (%.2f us each) = %.1f%% of the time\n", label,
           RECORDS, r.total_s, RECORDS / r.total_s, r.lookups, r.lookup_s / r.lookups * 1e6,
           100.0 * r.lookup_s / r.total_s);
}

int main(void)
{
    char tmpl[] = "/tmp/bench_rules_XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/config");
    std::filesystem::create_directories(root + "/sys/data/download/product/edr");
    dirutils_set_exe_dir((root + "/bin").c_str());
    dirutils_set_sysroot((root + "/sys").c_str());
    {
        std::ofstream out(root + "/sys/data/download/product/edr/brand_res.json");
        out << "{\"brands\": {";
        for (int z = 0; z < ZONES; z++) out << (z ? "," : "") << "\"ou-" << z << "_res\": {\"version\": \"B2.0\"}";
        out << ", \"default_res\": {\"version\": \"B2.0\"}}}";
    }
    fill_catalogue();
    std::vector<agent_info_t> agents = make_agents();

    // Warm the brand cache and the lite-edition answer.
    brand_info_t warm;
    memset(&warm, 0, sizeof(warm));
    (void)do_get_zone_id_or_version(1, "OU-0", &warm);  // only the cache it fills matters
    oste_get_mgr_type();

    s_log_level = 2;
    report("log level 2", run(agents));

    autolog_init((root + "/log").c_str(), 5);
    s_log_level = 3;
    report("log level 3, file log", run(agents));
    autolog_uninit();

    dirutils_set_exe_dir(nullptr);
    dirutils_set_sysroot(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
