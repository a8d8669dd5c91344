// Runtime library: ini files, parsed by inih into ordered maps.
#include "ini_file.h"

#include <ini.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

struct ini_file {
    std::map<std::string, std::map<std::string, std::string>> sections;
};

// The stream reader also notes every section header, so a section without keys still exists
// (inih only reports key/value pairs).
struct ini_reader_ctx {
    FILE* fp;
    ini_file* ini;
    int read_errno;  // errno of a failed read, 0 when the stream ended normally
};

static void note_section(ini_file* ini, const char* line)
{
    while (*line == ' ' || *line == '\t') ++line;
    if (*line != '[') return;
    const char* end = strchr(line + 1, ']');
    if (!end) return;
    ini->sections.try_emplace(std::string(line + 1, static_cast<size_t>(end - line - 1)));
}

static char* ini_read_line(char* str, int num, void* stream)
{
    ini_reader_ctx* ctx = static_cast<ini_reader_ctx*>(stream);
    errno = 0;
    char* r = fgets(str, num, ctx->fp);
    if (r) note_section(ctx->ini, r);
    else if (ferror(ctx->fp)) ctx->read_errno = errno ? errno : EIO;
    return r;
}

static int ini_on_pair(void* user, const char* section, const char* name, const char* value)
{
    ini_file* ini = static_cast<ini_file*>(user);
    ini->sections[section ? section : ""][name ? name : ""] = value ? value : "";
    return 1;
}

// inih's defaults are process-wide; set once the ones our files need: indented keys are keys,
// not continuation lines, and lines may be long (database URIs).
static void ini_configure(void)
{
    static bool done = false;
    if (done) return;
    done = true;
    ini_allow_multiline = false;
    ini_use_stack = false;
    ini_allow_realloc = true;
    ini_max_line = 8192;
    ini_initial_alloc = 256;
}

ini_file* ini_file_load_fp(FILE* fp)
{
    if (!fp) {
        errno = EINVAL;
        return nullptr;
    }
    ini_configure();
    ini_file* ini = new ini_file;
    ini_reader_ctx ctx{fp, ini, 0};
    int r = ini_parse_stream(ini_read_line, &ctx, ini_on_pair, ini);
    // inih takes a failed read for the end of the file: what was read so far is not the file.
    if (r != 0 || ctx.read_errno != 0 || ferror(fp)) {
        delete ini;
        errno = ctx.read_errno ? ctx.read_errno : (ferror(fp) ? EIO : EINVAL);
        return nullptr;
    }
    return ini;
}

ini_file* ini_file_load(const char* path)
{
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    FILE* fp = fopen(path, "re");
    if (!fp) return nullptr;
    ini_file* ini = ini_file_load_fp(fp);
    int saved = errno;
    fclose(fp);
    errno = saved;
    return ini;
}

const char* ini_file_get(ini_file* ini, const char* section, const char* key)
{
    if (!ini || !key) return nullptr;
    auto s = ini->sections.find(section ? section : "");
    if (s == ini->sections.end()) return nullptr;
    auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : k->second.c_str();
}

void ini_file_free(ini_file* ini)
{
    delete ini;
}

bool ini_file_has_section(ini_file* ini, const char* section)
{
    return ini && ini->sections.count(section ? section : "") > 0;
}

int ini_file_each(ini_file* ini, const char* section, ini_file_visit_fn fn, void* data)
{
    if (!ini || !fn) return -1;
    auto s = ini->sections.find(section ? section : "");
    if (s == ini->sections.end()) return -1;
    for (auto& [k, v] : s->second) fn(k.c_str(), v.c_str(), data);
    return 0;
}
