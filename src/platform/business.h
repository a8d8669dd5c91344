// Business store: protected values of the management platform (the default database URI).
// An ini file at LUM_BUSINESS_FILE, default the system-root-prefixed "/etc/lum/business.ini";
// it must be a regular file that no other user can read or write (mode 0600 or stricter).
#pragma once
#include <cstddef>

// Copies the value of [group] key into buf (terminated, cut to size-1). `a` and `b` are accepted
// as given. 0 on success; negative when the file is missing (-1), unsafe (-2) or lacks the key (-3).
int get_business_value(const char* group, const char* key, int a, int b, char* buf, size_t size);
