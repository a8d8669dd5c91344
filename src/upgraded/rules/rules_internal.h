// Private to the version rules; its test seams are called by tests only, never by another subsystem.
#pragma once

#include "rules/rules.h"

// The catalogue and the manager directory themselves (mgr_catalogue, upgrade_mgr_dir and
// mgr_dir_refresh are the way in for everyone else): written by get_mgr_path and mgr_dir_refresh,
// and by tests that set up a manager without a version file.
extern version_info_t g_agent_version;
extern char g_mgr_dir[260];

// Forget the cached lite-edition answer of oste_get_mgr_type.
void rules_reset_mgr_type_for_test(void);
