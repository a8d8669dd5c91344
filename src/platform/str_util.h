// Runtime library: bounded string helpers. Cuts never split a UTF-8 character.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// snprintf that always terminates; returns the characters written (not the would-be length).
int str_snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Copies at most size-1 bytes and terminates; a cut falls on the last whole UTF-8 character
// that fits. Returns the bytes copied.
size_t str_strlcpy(char* dst, const char* src, size_t size);
// Length of the longest prefix of `s` (length `len`) of at most `max` bytes that does not end
// inside a UTF-8 character.
size_t str_utf8_prefix(const char* s, size_t len, size_t max);
// Index of `pat` in `text` at or after `start`, or -1.
int str_find(const char* text, int len, const char* pat, int plen, int start);
// Appends the pieces of `text` between separators to `out` (empty pieces kept).
// False when text or sep is null or empty.
bool str_split(const char* text, const char* sep, std::vector<std::string>& out);
// `len` bytes of `data` as text fit for one log line: printable ASCII and well-formed UTF-8
// characters stay as they are; control bytes, DEL, '\', bytes outside a well-formed sequence, C1
// controls and the Unicode line and direction controls become "\xNN" per byte, so a NUL cannot cut
// a line and a line feed cannot start a forged one. Null data gives "".
std::string str_escape(const void* data, size_t len);
