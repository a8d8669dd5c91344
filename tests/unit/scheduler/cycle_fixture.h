// Pieces of the upgrade-cycle tests (queue, dispatch, events, notification): a manager catalogue,
// a message catalogue, a system root, agent documents with versions, and a fixture that resets
// the scheduler, the distribution flags and the clocks around each test.
#pragma once
#include <gtest/gtest.h>

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cl_event.h"
#include "dirutils.h"
#include "distribution/distribution.h"
#include "distribution/distribution_internal.h"
#include "oste_i18n.h"
#include "protocol/protocol.h"
#include "rules/rules.h"
#include "sched_fixture.h"
#include "scheduler/scheduler.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "test_catalogue.h"
#include "test_dir.h"
#include "test_loop.h"
#include "test_mongo.h"
#include "test_loop.h"

namespace cycle_test {

// An agent document: platform, versions, states (-1 leaves the field out), error text.
struct AgentDoc {
    uint32_t id = 0;
    int plat = PLAT_AGENT_LINUX64;
    std::string agent = "3.6.1", virus = "20240101", patch = "20240201", ioa = "500", ioc = "2.0";
    std::string brand, app, sys_version, zone, error_msg, sys_machine;
    int states[7] = {-1, -1, -1, -1, -1, -1, -1};

    AgentDoc& state(int s)
    {
        for (int& x : states) x = s;
        return *this;
    }
};

// Everything the manager offers, on the given platform: nothing to upgrade.
inline AgentDoc current_agent(uint32_t id, int plat = PLAT_AGENT_LINUX64)
{
    AgentDoc d;
    d.id = id;
    d.plat = plat;
    return d;
}

inline void insert_doc(const TestStore& store, const AgentDoc& d)
{
    bson_t doc = BSON_INITIALIZER;
    char id[16];
    snprintf(id, sizeof(id), "%u", d.id);
    BSON_APPEND_UTF8(&doc, "agent_id", id);
    BSON_APPEND_INT32(&doc, "host_plat", d.plat);
    BSON_APPEND_INT32(&doc, "host_type", 0);
    BSON_APPEND_INT32(&doc, "deleted", 0);
    BSON_APPEND_UTF8(&doc, "agent_version", d.agent.c_str());
    BSON_APPEND_UTF8(&doc, "virus_db_version", d.virus.c_str());
    BSON_APPEND_UTF8(&doc, "patch_db_version", d.patch.c_str());
    BSON_APPEND_UTF8(&doc, "ioa_db_version", d.ioa.c_str());
    BSON_APPEND_UTF8(&doc, "ioc_db_version", d.ioc.c_str());
    BSON_APPEND_UTF8(&doc, "brand_db_version", d.brand.c_str());
    BSON_APPEND_UTF8(&doc, "app_db_version", d.app.c_str());
    BSON_APPEND_UTF8(&doc, "sys_version", d.sys_version.c_str());
    BSON_APPEND_UTF8(&doc, "sys_machine", d.sys_machine.c_str());
    BSON_APPEND_UTF8(&doc, "zone_id", d.zone.c_str());
    if (!d.error_msg.empty()) BSON_APPEND_UTF8(&doc, "error_msg", d.error_msg.c_str());
    for (int i = 0; i < 7; i++)
        if (d.states[i] >= 0) BSON_APPEND_INT32(&doc, UPGRADE_COMPONENTS[i].state_key, d.states[i]);
    mongoc_collection_t* coll = test_collection(store.db);
    bson_error_t err;
    EXPECT_TRUE(mongoc_collection_insert_one(coll, &doc, nullptr, nullptr, &err)) << err.message;
    mongoc_collection_destroy(coll);
    bson_destroy(&doc);
}

// Sets a string field of an agent's document.
inline void set_text(const TestStore& store, uint32_t agent, const char* key, const char* value)
{
    char id[16];
    snprintf(id, sizeof(id), "%u", agent);
    bson_t* filter = BCON_NEW("agent_id", BCON_UTF8(id));
    bson_t* update = BCON_NEW("$set", "{", key, BCON_UTF8(value), "}");
    mongoc_collection_t* coll = test_collection(store.db);
    bson_error_t err;
    EXPECT_TRUE(mongoc_collection_update_one(coll, filter, update, nullptr, nullptr, &err)) << err.message;
    mongoc_collection_destroy(coll);
    bson_destroy(filter);
    bson_destroy(update);
}

// The states pending in the batch writer for an agent (-1: nothing pending), component order.
inline std::vector<int> pending_states(uint32_t agent)
{
    agent_info_t a;
    memset(&a, 0, sizeof(a));
    a.agent_upd_state = a.virus_upd_state = a.patch_upd_state = a.ioa_upd_state = -1;
    a.ioc_upd_state = a.brand_upd_state = a.app_upd_state = -1;
    db_overlay_pending_states(agent, &a);
    return {a.agent_upd_state, a.virus_upd_state, a.patch_upd_state, a.ioa_upd_state,
            a.ioc_upd_state,   a.brand_upd_state, a.app_upd_state};
}

// Turns the loop until the bulk passes asked for so far have ended (they read off the loop and
// judge slice by slice on later turns).
inline void finish_bulk_passes(void)
{
    ASSERT_TRUE(run_loop_until([] { return !bulk_pass_busy(); }, 60000)) << "a bulk pass did not end";
}

// A report as the protocol hands it on.
inline resp_update_t report(uint32_t agent, int status, uint32_t ver_type, const AgentDoc& versions,
                            const char* error_msg = "")
{
    resp_update_t r;
    memset(&r, 0, sizeof(r));
    r.agent = agent;
    r.status = status;
    r.ver_type = ver_type;
    snprintf(r.agent_version, sizeof(r.agent_version), "%s", versions.agent.c_str());
    snprintf(r.virus_version, sizeof(r.virus_version), "%s", versions.virus.c_str());
    snprintf(r.patch_version, sizeof(r.patch_version), "%s", versions.patch.c_str());
    snprintf(r.ioa_version, sizeof(r.ioa_version), "%s", versions.ioa.c_str());
    snprintf(r.ioc_version, sizeof(r.ioc_version), "%s", versions.ioc.c_str());
    snprintf(r.brand_version, sizeof(r.brand_version), "%s", versions.brand.c_str());
    snprintf(r.app_version, sizeof(r.app_version), "%s", versions.app.c_str());
    snprintf(r.error_msg, sizeof(r.error_msg), "%s", error_msg);
    return r;
}

// Texts of the message catalogue the tests use.
static const char* const k_text_unknown = "Upgraded too often or unknown error.";
static const char* const k_text_timeout = "Upgrade timed out.";
static const char* const k_text_send = "Request not delivered.";
static const char* const k_text_code_1203 = "Disk full (1203).";

// Scheduler, distribution flags, clocks and batch writer reset around each test; a message
// catalogue, a manager catalogue and an empty system root in place.
class CycleTest : public ::testing::Test {
protected:
    TestDir tmp{"cycle_test_"};
    std::string root = tmp.path();

    void SetUp() override
    {
        std::filesystem::create_directories(root + "/sys");
        dirutils_set_sysroot((root + "/sys").c_str());
        std::ofstream(root + "/i18n.ini") << "[i18n]\nlanguage = en_US\n";
        std::ofstream(root + "/upgrade_en_US.json")
            << "{\"UPD_UNKNOW_ERR_MSG\": \"" << k_text_unknown << "\", \"UPD_TIMEOUT\": \"" << k_text_timeout
            << "\", \"SEND_UPGRADE_TIMEOUT\": \"" << k_text_send << "\", \"1203\": \"" << k_text_code_1203 << "\"}";
        ASSERT_EQ(I18N_RET_OK, oste_i18n_init((root + "/i18n.ini").c_str(), OSTE_I18N_DEV_MANAGER, 0));
        ASSERT_EQ(I18N_RET_OK, oste_i18n_load((root + "/upgrade").c_str()));
        timer_init();
        reset_state();
        test_fill_catalogue();
        // Dispatch notifies through the agent protocol, as the core hands it over at start.
        static const sched_hooks_t hooks = {notify_agent_update, nullptr};
        sched_set_hooks(&hooks);
    }
    void TearDown() override
    {
        reset_state();
        sched_set_hooks(nullptr);
        oste_i18n_uninit();
        dirutils_set_sysroot(nullptr);
        // The batch writer's worker watches the loop: released before the loop closes (the test's
        // store, a member, goes only after this).
        db_reset_for_test();
        expect_loop_closes_empty();
    }

    static void reset_state(void)
    {
        scheduler_reset_for_test();
        g_p2p_package_limit = p2p_package_t{false, 0, 0, 0, 0, 0};
        g_complete_load = s_reg_list_flag = s_qry_list_flag = 0;
        cl_clock_reset_shifts();
    }

    // P2P mode with every package published.
    static void p2p_ready(uint32_t max_concurrency = 0xffffffffu)
    {
        g_p2p_package_limit.p2p_switch = true;
        g_p2p_package_limit.max_concurrency_limit = max_concurrency;
        g_complete_load = s_reg_list_flag = s_qry_list_flag = 1;
    }

    // Pretends the service runs in a container (or not).
    void set_container(bool on) const
    {
        std::string marker = root + "/sys/.dockerenv";
        if (on) std::ofstream(marker) << "";
        else std::filesystem::remove(marker);
    }

    // Dispatch order of the waiting queue.
    static std::vector<uint32_t> queue_order(void) { return {s_waiting_list.begin(), s_waiting_list.end()}; }
};

}  // namespace cycle_test
