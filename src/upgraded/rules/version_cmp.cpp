// Version comparison primitives. Each caller uses a specific one on purpose: the IOC rule, the
// OS-version and brand-support thresholds and the version-directory order use version_cmp; only
// the domestic agent-program rule uses VersionCompare.
#include "rules/rules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "autolog.h"

// One dot-separated component starting at `pos`; `pos` ends one past the '.' (or past the end).
// Characters are not validated: each contributes its code minus '0', as agents have always sent.
static int32_t version_component(const char* s, size_t len, size_t& pos)
{
    uint32_t value = 0;  // unsigned arithmetic: an absurd component wraps instead of overflowing
    while (pos < len && s[pos] != '.') {
        value = value * 10u + (uint32_t)((int)(unsigned char)s[pos] - 48);
        pos++;
    }
    pos++;
    return (int32_t)value;
}

bool version_cmp(const char* version1, const char* version2)
{
    const char* v1 = version1 ? version1 : "";
    const char* v2 = version2 ? version2 : "";
    size_t len1 = strlen(v1), len2 = strlen(v2);
    size_t pos1 = 0, pos2 = 0;

    while (pos1 < len1 || pos2 < len2) {
        int32_t c1 = version_component(v1, len1, pos1);
        int32_t c2 = version_component(v2, len2, pos2);
        if (c1 != c2) return c1 < c2;
    }
    return false;
}

// strtol of the segment [begin, end): the segment is copied so the conversion stops at its end.
static int32_t segment_value(const char* begin, const char* end)
{
    char seg[64];
    size_t n = (size_t)(end - begin);
    if (n >= sizeof(seg)) n = sizeof(seg) - 1;
    memcpy(seg, begin, n);
    seg[n] = '\0';
    return (int32_t)strtol(seg, nullptr, 10);
}

int VersionCompare(const char* agt_ver, const char* mgr_ver)
{
    const char* p1 = agt_ver ? agt_ver : "";
    const char* p2 = mgr_ver ? mgr_ver : "";
    LOG_OUT(ET_DEBUG, "VersionCompare: agent version '%s' . MGR version '%s' .", p1, p2);

    if (*p1 && *p2) {
        for (;;) {
            const char* d1 = strchr(p1, '.');
            const char* d2 = strchr(p2, '.');
            if (!d1 || !d2) break;

            int32_t a = 0, b = 0;
            if (p1 == d1) {
                p1 = d1 + 1;  // empty segment
            } else {
                a = segment_value(p1, d1);
                p1 = d1;
            }
            if (p2 == d2) {
                p2 = d2 + 1;
            } else {
                b = segment_value(p2, d2);
                p2 = d2;
            }
            if (a != b) return a < b ? -1 : 1;
            if (*p1 == '\0' || *p2 == '\0') break;
        }
    }

    double r1 = strtod(p1, nullptr);
    double r2 = strtod(p2, nullptr);
    if (r1 < r2) return -1;
    if (r1 > r2) return 1;
    return 0;
}

int is_agent_version_old(const agent_info_t* agent)
{
    if (!agent) return 0;
    if (strcmp(agent->agent_version, "0") == 0) return 0;

    unsigned major = 0, minor = 0, revision = 0;
    sscanf(agent->agent_version, "%u.%u.%u", &major, &minor, &revision);
    if (major < 3) return 1;
    if (major == 3 && minor < 2) return 1;
    if (major == 3 && minor == 2 && revision < 5) return 1;
    return 0;
}
