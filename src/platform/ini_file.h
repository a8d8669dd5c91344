// Runtime library: ini files (inih underneath). Sections "[name]", "key = value", ';' and '#' comments.
#pragma once

typedef struct ini_file ini_file;

// Null when the file cannot be read or parsed. Owner: the caller, released with ini_file_free.
ini_file* ini_file_load(const char* path);
// Text of section/key, or null. Valid until ini_file_free.
const char* ini_file_get(ini_file* ini, const char* section, const char* key);
void ini_file_free(ini_file* ini);
