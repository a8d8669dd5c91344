// Shared pieces of the scheduler tests: a configuration root for agent_upgrade.conf and
// queue/running entries. The store on a test database (TestStore) comes from the test support.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent_docs.h"
#include "cfgc.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "store/store.h"
#include "test_dir.h"

namespace sched_test {

// LUM_CFGC_ROOT pointing at a temporary directory holding mgr_upgrade/local/agent_upgrade.conf.
struct ConfRoot {
    TestDir dir{"sched_cfgc_"};
    ConfRoot()
    {
        dir.mkdir("mgr_upgrade/local");
        setenv("LUM_CFGC_ROOT", dir.path().c_str(), 1);
    }
    ~ConfRoot() { unsetenv("LUM_CFGC_ROOT"); }
    void write(const std::string& text) const { dir.write("mgr_upgrade/local/agent_upgrade.conf", text); }
    void remove() const { std::filesystem::remove(dir / "mgr_upgrade/local/agent_upgrade.conf"); }
};

// Queues an agent the way the waiting queue does (map entry plus list node).
inline void queue_agent(uint32_t agent, uint32_t states)
{
    ledger_queue_for_test(agent, states);
}

inline void run_agent(uint32_t agent, uint32_t flag)
{
    ledger_run_for_test(agent, flag, time(nullptr));
}

}  // namespace sched_test
