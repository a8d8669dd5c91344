// Runtime library: ini files (inih underneath). Sections "[name]", "key = value", ';' and '#' comments.
// Section names are taken as written between the brackets ("/gray/white_agent/" is one name);
// a key given twice in a section keeps its last value.
#pragma once
#include <cstdio>

typedef struct ini_file ini_file;

// Null when the file cannot be opened, read to its end or parsed: a directory, or a read that
// fails part-way, is not an empty file. errno then says why: ENOENT when there is no such file,
// the read's own error (EISDIR, EIO, ...), or EINVAL for a line that is not ini.
// Owner: the caller, released with ini_file_free.
ini_file* ini_file_load(const char* path);
// Same, from an open stream (read to its end, not closed). Owner: the caller, ini_file_free.
ini_file* ini_file_load_fp(FILE* fp);
// Text of section/key, or null. Valid until ini_file_free.
const char* ini_file_get(ini_file* ini, const char* section, const char* key);
void ini_file_free(ini_file* ini);

// True when the file has a "[section]" line, even one without keys.
bool ini_file_has_section(ini_file* ini, const char* section);
// Calls `fn` for each key of `section` in key order. 0, or -1 when the section does not exist.
typedef void (*ini_file_visit_fn)(const char* key, const char* value, void* data);
int ini_file_each(ini_file* ini, const char* section, ini_file_visit_fn fn, void* data);
