// Shared pieces of the version-rule tests: a temporary installation (executable directory and
// system root), agent records, and the runtime agent table.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dirutils.h"
#include "rdb.h"
#include "rules/rules.h"
#include "test_catalogue.h"
#include "rules/rules_internal.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "store/store.h"
#include "str_util.h"
#include "test_dir.h"

namespace rules_test {

// A temporary installation tree: <root>/bin is "@", so "@/../config" is <root>/config; the
// system root is <root>/sys.
struct TempInstall {
    TestDir dir{"rules_test_"};
    std::string root = dir.path();

    TempInstall()
    {
        dirutils_set_exe_dir(dir.mkdir("bin").c_str());
        dir.mkdir("config");
        dirutils_set_sysroot(dir.mkdir("sys").c_str());
    }
    ~TempInstall()
    {
        dirutils_set_exe_dir(nullptr);
        dirutils_set_sysroot(nullptr);
    }
    std::string config(const std::string& name) const { return root + "/config/" + name; }
    std::string sys(const std::string& abs) const { return root + "/sys" + abs; }

    static void write(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    }
};

// An agent record as the database reader fills it.
inline agent_info_t make_agent(uint32_t id, int plat, const char* agent_version)
{
    agent_info_t a;
    memset(&a, 0, sizeof(a));
    snprintf(a.agentid, sizeof(a.agentid), "%u", id);
    a.host_plat = plat;
    for (const upgrade_component_info_t& c : UPGRADE_COMPONENTS) a.*c.state = -1;
    str_strlcpy(a.agent_version, agent_version, sizeof(a.agent_version));
    return a;
}

inline void set(char* field, const char* value)
{
    strcpy(field, value);
}


// The runtime agent table with the given (agent id, session state) entries, attached for the rules.
struct RuntimeTable {
    TestDir tmp{"rules_rdb_"};
    std::string dir = tmp.path();

    explicit RuntimeTable(const std::vector<std::pair<uint32_t, int>>& agents)
    {
        rdb_t* writer = nullptr;
        EXPECT_EQ(0, rdb_writer_open(&writer, dir.c_str()));
        for (const auto& [id, state] : agents) {
            agent_db_t rec;
            memset(&rec, 0, sizeof(rec));
            rec.agentid = id;
            rec.state = state;
            rec.addr_count = 1;
            EXPECT_EQ(0, rdb_put_agent(&writer, &rec));
        }
        rdb_detach(&writer);  // one environment per process at a time
        rdb_set_path(dir.c_str());
        EXPECT_EQ(0, agent_table_attach());
    }
    ~RuntimeTable()
    {
        agent_table_detach();
        rdb_set_path(nullptr);
    }
};

}  // namespace rules_test
