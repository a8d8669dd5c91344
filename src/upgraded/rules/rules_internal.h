// Private to the version rules; its test seams are called by tests only, never by another subsystem.
#pragma once

// Forget the cached lite-edition answer of oste_get_mgr_type.
void rules_reset_mgr_type_for_test(void);
