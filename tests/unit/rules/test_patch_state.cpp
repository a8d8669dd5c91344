// The patch rule's one database effect: a manager without a patch database clears the agent's
// stored patch state through the batch writer.
#include <gtest/gtest.h>

#include "agent_docs.h"
#include "log_capture.h"
#include "rules_fixture.h"

namespace {

TEST(PatchRule, ManagerWithoutPatchClearsTheStoredState)
{
    rules_test::TempInstall inst;
    rules_test::fill_catalogue();
    TestStore store;
    ASSERT_TRUE(store.ok);
    store.insert_agent(401, UPGRADE_STATE_WAITING);
    store.insert_agent(402, UPGRADE_STATE_WAITING);

    g_agent_version.patch[0] = '\0';
    rules_test::TempInstall::write(inst.config("rule_fixgch.flg"), "");  // no effect without a manager version
    agent_info_t a = rules_test::make_agent(401, PLAT_AGENT_WIN64, "3.6.4");
    strcpy(a.patch_version, "20240101");
    a.patch_upd_state = UPGRADE_STATE_WAITING;
    LogCapture cap;
    EXPECT_EQ(-1, is_patch_version_diff(&a, a.patch_upd_state));
    EXPECT_EQ(UPGRADE_STATE_NULL, a.patch_upd_state);
    EXPECT_TRUE(cap.contains("patch version for local mgr is:."));

    // The update flag never asks for the patch database then.
    agent_info_t b = rules_test::make_agent(402, PLAT_AGENT_WIN64, "3.6.4");
    EXPECT_EQ(0u, get_diff_version(&b) & VERSION_PATCH);

    db_set_upgrade_state_flush();
    EXPECT_EQ((std::vector<int>{3, 3, 0, 3, 3, 3, 3}), store.states(401));
    EXPECT_EQ((std::vector<int>{3, 3, 0, 3, 3, 3, 3}), store.states(402));
    memset(&g_agent_version, 0, sizeof(g_agent_version));
}

}  // namespace
