// Every configuration reader on a file that exists but cannot be read: a directory standing at its
// path, and a file whose read fails with EIO (a link to /proc/self/mem, which fails at offset 0;
// the tests run as root, so a file of mode 000 would still be readable). Such a file is not an
// empty one: the values read before stay, or at start the documented failure or default comes
// with its log line. The JSON files are objects, so jansson, which takes a failed read for the
// end of its input, always sees a document cut short and refuses it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "core/core.h"
#include "core/core_internal.h"
#include "dirutils.h"
#include "distribution/distribution.h"
#include "log_capture.h"
#include "oste_i18n.h"
#include "rules/rules.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "test_dir.h"
#include "test_mongo.h"

namespace fs = std::filesystem;

namespace {

enum class Unreadable { DIRECTORY, IO_ERROR };

const char* kind_name(Unreadable k)
{
    return k == Unreadable::DIRECTORY ? "a directory" : "an I/O error";
}

// An installation tree: the service in mgr/upgrade/bin ("@"), its configuration beside it, the P2P
// server's settings in P2PServer/conf, the configuration client's root in cfgc.
class UnreadableConfig : public ::testing::Test {
protected:
    TestDir root{"unreadable_config_"};
    std::string bin = root.mkdir("mgr/upgrade/bin");

    void SetUp() override
    {
        dirutils_set_exe_dir(bin.c_str());
        setenv("LUM_CFGC_ROOT", (root / "cfgc").c_str(), 1);
        scheduler_reset_for_test();
        load_conf_set_retry_delay_for_test(0);
        p2p_watch_reset_for_test();
    }
    void TearDown() override
    {
        scheduler_reset_for_test();
        load_conf_set_retry_delay_for_test(-1);
        p2p_watch_reset_for_test();
        oste_i18n_uninit();
        unsetenv("LUM_CFGC_ROOT");
        dirutils_set_exe_dir(nullptr);
    }

    // Puts something unreadable at <root>/<rel> in place of the file.
    void spoil(const std::string& rel, Unreadable kind) const
    {
        std::string path = root / rel;
        fs::remove_all(path);
        fs::create_directories(fs::path(path).parent_path());
        if (kind == Unreadable::DIRECTORY) fs::create_directory(path);
        else fs::create_symlink("/proc/self/mem", path);
    }
};

TEST_F(UnreadableConfig, ReadersKeepWhatTheyHad)
{
    struct Reader {
        const char* file;  // under the installation root
        std::string text;  // a good file
        std::function<void()> read;
        std::function<std::string()> values;  // what the reader sets, as text
        std::string message;                  // the reader's failure line
    };
    std::string not_disp;
    const Reader readers[] = {
        {"mgr/upgrade/config/plat_version.conf", "[local]\nagent = 3.6.1\n[ioa]\nmanager = 2.0\n", get_mgr_path,
         [] { return std::string(mgr_catalogue().agent_linux64) + " " + mgr_catalogue().ioa_engine; },
         "fail to open file:" + bin + "/..//config/plat_version.conf"},
        {"mgr/upgrade/config/upgrade.ini", "[p2p_packages]\nagent = 5\nvirus = 4\npatch = 3\nioac = 1\n",
         get_p2p_package_limit,
         [] {
             const p2p_package_t& l = g_p2p_package_limit;
             return std::to_string(l.agent_limit) + std::to_string(l.virus_limit) + std::to_string(l.patch_limit) +
                    std::to_string(l.ioac_limit);
         },
         "fail to open file:" + bin + "/..//config/upgrade.ini"},
        // The connection limit falls back to no limit on every failure, by design; the switch stays.
        {"mgr/upgrade/config/p2p_config.json",
         R"({"p2p_config":{"p2p_switch":true,"network_max_concurrency":7,"not_disp_agent":[]}})",
         [&] { get_p2p_max_network_concurrency(not_disp); },
         [] { return std::to_string(g_p2p_package_limit.p2p_switch); },
         "json load file (" + bin + "/../config/p2p_config.json) failed with "},
        {"P2PServer/conf/config.json", R"({"master_server":{"sever_concurrency":9,"inner_port":9123}})",
         get_p2p_server_concurrency,
         [] { return std::to_string(g_p2p_server_concurrency) + " " + std::to_string(g_p2p_server_port); },
         "json load file (" + bin + "/../../../P2PServer/conf/config.json) failed with "},
        {"mgr/upgrade/config/listen_config.ini", "[ip]\nip0 = 10.0.0.1\nip1 = 10.0.0.2\n",
         [] { get_mgr_ips(g_mgr_ips); },
         [] {
             std::string s;
             for (const std::string& ip : g_mgr_ips) s += ip + " ";
             return s;
         },
         "fail to open file:" + bin + "/..//config/listen_config.ini"},
        {"cfgc/mgr_upgrade/local/agent_upgrade.conf", "[/common]\nmagic = 7\nauto_update = 1\nconn_limit = 9\n",
         load_agent_upgrade_conf,
         [] { return std::to_string(s_conf_magic) + " " + std::to_string(s_auto_update) + " " +
                     std::to_string(s_conn_limits); },
         "open agent cfg error, mgr_upgrade local agent_upgrade.conf"},
        {"mgr/upgrade/lang/upgrade/upgrade_en_US.json", R"({"UPD_TIMEOUT":"upgrade timed out"})",
         [this] {
             oste_i18n_load((root / "mgr/upgrade/lang/upgrade/upgrade").c_str());
         },
         [] {
             oste_i18n_str* e = oste_i18n_get_str("UPD_TIMEOUT");
             std::string s = e ? oste_i18n_get_utf8(e) : "(none)";
             oste_i18n_str_free(e);
             return s;
         },
         "i18n: cannot read " + (root / "mgr/upgrade/lang/upgrade/upgrade_en_US.json")},
    };
    ASSERT_EQ(oste_i18n_init(root.write("mgr/upgrade/config/i18n.ini", "[i18n]\nlanguage = en_US\n").c_str(), 0, 0),
              I18N_RET_OK);

    for (const Reader& r : readers) {
        for (Unreadable kind : {Unreadable::DIRECTORY, Unreadable::IO_ERROR}) {
            SCOPED_TRACE(std::string(r.file) + " as " + kind_name(kind));
            fs::remove_all(root / r.file);
            root.write(r.file, r.text);
            r.read();
            std::string good = r.values();
            spoil(r.file, kind);
            LogCapture cap;
            r.read();
            EXPECT_EQ(r.values(), good);
            EXPECT_TRUE(cap.contains(r.message));
        }
    }
}

// At start: an unreadable catalogue configuration fails its init (which stops the start with
// "fail to init i18n"), an unreadable database configuration gives the defaults with the warning
// a missing file gets.
TEST_F(UnreadableConfig, AtStartTheDocumentedFailureOrDefault)
{
    std::string uri = test_mongo_uri();
    ASSERT_FALSE(uri.empty()) << "no database server for the tests";
    ASSERT_EQ(store_test_open(uri, test_db_name()), 0);  // primes the store's seams
    store_test_close();
    const char* old_business = getenv("LUM_BUSINESS_FILE");
    std::string saved = old_business ? old_business : "";
    setenv("LUM_BUSINESS_FILE", root.write("etc/business.ini", "[mongo]\ndefault_mongodb_url = " + uri + "\n", 0600).c_str(),
           1);

    for (Unreadable kind : {Unreadable::DIRECTORY, Unreadable::IO_ERROR}) {
        SCOPED_TRACE(kind_name(kind));
        spoil("mgr/upgrade/config/i18n.ini", kind);
        EXPECT_NE(oste_i18n_init((root / "mgr/upgrade/config/i18n.ini").c_str(), 0, 0), I18N_RET_OK);

        std::string ini = root / "mgr/upgrade/config/mongodb.ini";
        spoil("mgr/upgrade/config/mongodb.ini", kind);
        LogCapture cap;
        EXPECT_EQ(init_mongodb(ini.c_str()), 0);
        EXPECT_TRUE(cap.contains("conf file " + ini + " No such file, use default table and db."));
        EXPECT_STREQ(db_name(), "tervane_edr");
        EXPECT_STREQ(db_tab_agent(), "agent_info");
        store_test_close();
    }
    if (old_business) setenv("LUM_BUSINESS_FILE", saved.c_str(), 1);
    else unsetenv("LUM_BUSINESS_FILE");
}

}  // namespace
