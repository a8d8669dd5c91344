// One difference rule per component: does this agent need the manager's version? The rules
// deliberately compare differently (text inequality, byte order, strtoul, version_cmp,
// VersionCompare, case-insensitive text) and some are limited to platforms; keep them apart.
#include "rules/rules.h"
#include "rules/rules_internal.h"

#include <strings.h>
#include <sys/stat.h>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "autolog.h"
#include "dirutils.h"
#include "store/store.h"
#include "str_util.h"
#include "upgrade_settings.h"

// ---- agent program ----

// The agent's version token: its agent_version up to the first white space, 15 characters at most.
static void agent_token(const agent_info_t* agent, char token[16])
{
    // Stopping at 15 leaves room for the terminator in token[16]; "3.6.18 beta" gives "3.6.18",
    // and an empty version gives an empty token.
    size_t n = 0;
    const char* v = agent->agent_version;
    while (n < 15 && v[n] != '\0' && !isspace((unsigned char)v[n])) n++;
    memcpy(token, v, n);
    token[n] = '\0';
}

// Picks the manager's build by the agent's sys_machine and answers 1 only when the token is older
// than it. An unknown machine or an empty catalogue field answers 0, so such an agent is left as
// it is.
int is_dom_agt_version_diff(agent_info_t* agent, const char* token)
{
    const version_info_t& v = g_agent_version;
    const char* machine = agent->sys_machine;

    LOG_OUT(ET_DEBUG, "agent_version:%s, agt_machine:%s.", token, machine);
    LOG_OUT(ET_DEBUG, "===============print begin=============");
    LOG_OUT(ET_DEBUG, "agent_linux32:%s", v.agent_linux32);
    LOG_OUT(ET_DEBUG, "agent_linux64:%s", v.agent_linux64);
    LOG_OUT(ET_DEBUG, "agent_dom:%s", v.agent_dom);
    LOG_OUT(ET_DEBUG, "agent_mips64:%s", v.agent_mips64);
    LOG_OUT(ET_DEBUG, "agent_aarch64:%s", v.agent_aarch64);
    LOG_OUT(ET_DEBUG, "agent_sw_64:%s", v.agent_sw_64);
    LOG_OUT(ET_DEBUG, "agent_loongarch64:%s", v.agent_loongarch64);
    LOG_OUT(ET_DEBUG, "agent_win32:%s", v.agent_win32);
    LOG_OUT(ET_DEBUG, "agent_win64:%s", v.agent_win64);
    LOG_OUT(ET_DEBUG, "virus:%s", v.virus);
    LOG_OUT(ET_DEBUG, "patch:%s", v.patch);
    LOG_OUT(ET_DEBUG, "ioa_engine:%s", v.ioa_engine);
    LOG_OUT(ET_DEBUG, "ioc_engine:%s", v.ioc_engine);
    LOG_OUT(ET_DEBUG, "===============end=============");

    const char* field = nullptr;
    const char* name = nullptr;  // the field's name in the log lines
    // Both spellings of the machine name share one catalogue field.
    if (strcmp(machine, "mips64") == 0 || strcmp(machine, "mips64el") == 0) {
        field = v.agent_mips64;
        name = "mgr_agt_mips64";
    } else if (strcmp(machine, "aarch64") == 0) {
        field = v.agent_aarch64;
        name = "mgr_agt_aarch64";
    } else if (strcmp(machine, "sw_64") == 0) {
        field = v.agent_sw_64;
        name = "mgr_agt_sw_64";
    } else if (strcmp(machine, "loongarch64") == 0) {
        field = v.agent_loongarch64;
        name = "mgr_agt_loongarch64";
    } else if (strcmp(machine, "x86_64") == 0) {
        // A domestic x86_64 agent is measured against agent_dom, not agent_linux64.
        LOG_OUT(ET_INFO, "agt_machine:%s eq x86_64.", machine);
        field = v.agent_dom;
        name = "mgr_agt_dom64";
    } else if (strcmp(machine, "i386") == 0 || strcmp(machine, "i686") == 0) {
        // 32-bit machines have no domestic field of their own here and use the general Linux one.
        field = v.agent_linux32;
        name = "mgr_agt_linux32";
    } else {
        LOG_OUT(ET_INFO, "[func:%s] unknown sys_machine %s", "is_dom_agt_version_diff", machine);
        return 0;
    }

    // An empty field means there is no build to offer, so the comparison is skipped.
    if (field[0] == '\0') {
        LOG_OUT_LIMITED(ET_WARN, "%s: %s version info is empty, no need to upgrade.", name, field);
        return 0;
    }
    LOG_OUT(ET_DEBUG, "agent version: %s, %s version: %s", token, name, field);
    // A domestic agent newer than the manager is left alone.
    return VersionCompare(token, field) < 0 ? 1 : 0;
}

// The catalogue field of the agent program per platform (UPGRADE_PLATFORM_MAP), indexed by code.
static char (version_info_t::*const PLATFORM_CATALOGUE[UPGRADE_PLATFORM_COUNT])[64] = {
#define X(CODE, KIND, CATALOGUE, ...) &version_info_t::CATALOGUE,
    UPGRADE_PLATFORM_MAP(X)
#undef X
};

// Returns a pointer into g_agent_version, not a copy: the caller must not free it, and its text
// changes when the catalogue does. The platform code alone selects the field, sys_machine plays no
// part. Null for an unknown platform.
const char* platform_catalogue_field(int host_plat)
{
    const upgrade_platform_info_t* p = upgrade_platform(host_plat);
    return p ? g_agent_version.*PLATFORM_CATALOGUE[p->code] : nullptr;
}

// Returns 1 when the agent should take the manager's program, else 0. Unknown and retired
// platforms answer 1 as well, and it is platform_target that later refuses to notify them.
int is_agent_version_diff(agent_info_t* agent)
{
    char token[16];
    agent_token(agent, token);

    const upgrade_platform_info_t* p = upgrade_platform(agent->host_plat);
    if (!p) {
        LOG_OUT(ET_INFO, "agent %s plat %d unknown", agent->agentid, agent->host_plat);
        return 1;
    }
    // Domestic agents leave through their own rule, which ignores newer agents; catalogue
    // platforms go on to the plain text comparison below.
    switch (p->kind) {
    case PLAT_KIND_RETIRED: LOG_OUT(ET_WARN, "unused host plat %d", agent->host_plat); return 1;
    case PLAT_KIND_DOMESTIC: return is_dom_agt_version_diff(agent, token);
    case PLAT_KIND_CATALOGUE: break;
    }
    // Any difference, in either direction, means "take the manager's build".
    return strcmp(token, platform_catalogue_field(p->code)) != 0 ? 1 : 0;
}

// ---- virus and patch databases ----

bool is_virus_version_diff(agent_info_t* agent)
{
    // Byte order, not numeric: it follows age only for texts of one fixed layout, as "9" sorts
    // after "10". An empty agent version sorts before any non-empty one and needs the update; an
    // empty manager version makes nobody behind.
    return strcmp(agent->virus_version, g_agent_version.virus) < 0;
}

// Returns 1 when the agent needs the patch database, 0 when it does not, and -1 when the manager
// has none. patch_upd_state is written only in the -1 case, so the caller must initialise it.
int is_patch_version_diff(agent_info_t* agent, int& patch_upd_state)
{
    if (g_agent_version.patch[0] == '\0') {
        LOG_OUT(ET_INFO, "patch version for local mgr is:%s.", g_agent_version.patch);
        uint32_t id = (uint32_t)strtoul(agent->agentid, nullptr, 10);
        // The ledger entry and patch_upd_state receive the same state, which keeps the stored
        // record and the caller's view in step.
        ledger_set(id, VERSION_PATCH, UPGRADE_STATE_NULL, LEDGER_NO_PATCH);
        patch_upd_state = UPGRADE_STATE_NULL;
        return -1;
    }

    // An agent that reports no patch version sorts before the manager's and gets 1.
    int cmp = strcmp(agent->patch_version, g_agent_version.patch);
    if (cmp < 0) return 1;
    if (cmp == 0) return 0;

    // The marker forces agents ahead of the manager back to the manager's patch database. Its path
    // is resolved only here: resolving it reads the executable's link, twice for every hello.
    char flag_path[4096];
    struct stat st;
    // Reached only when the agent's patch version sorts after the manager's. A path that cannot be
    // resolved counts the same as a missing marker.
    if (dirutils_path_transform("@/../config/rule_fixgch.flg", flag_path, sizeof(flag_path)) == 0 &&
        stat(flag_path, &st) == 0) {
        LOG_OUT(ET_INFO, "is_patch_version_diff rule_fixgch_flag %s exist must upgrade patch lib", flag_path);
        return 1;
    }
    return 0;
}

bool is_windows_agent(const agent_info_t* agent)
{
    const upgrade_platform_info_t* p = upgrade_platform(agent->host_plat);
    // An unknown platform is not Windows, which also closes the brand and app rules to it.
    return p && p->windows;
}

// ---- rule databases ----

bool mgr_has_ioa(void)
{
    const char* m = g_agent_version.ioa_engine;
    // Exact text is compared: "0" means no database here, whereas the ioc test below uses "0.0".
    return m[0] != '\0' && strcmp(m, "0") != 0;
}

bool mgr_has_ioc(void)
{
    const char* m = g_agent_version.ioc_engine;
    return m[0] != '\0' && strcmp(m, "0.0") != 0;
}

bool mgr_has_app(void)
{
    return strcmp(g_agent_version.app_version, "0") != 0;
}

// Besides judging, this may change the caller's record: an empty ioa_version is replaced by "0",
// but only when the manager has a database to offer.
bool is_ioa_version_diff(agent_info_t* agent)
{
    const char* mgr = g_agent_version.ioa_engine;
    LOG_OUT(ET_DEBUG, "agt(%s) ioa_version = %s", agent->agentid, agent->ioa_version);
    LOG_OUT(ET_DEBUG, "mgr ioa_version = %s", mgr);

    if (!mgr_has_ioa()) {
        LOG_OUT(ET_INFO, "mgr ioa version %s is null str or 0, no need upgrade ioa", mgr);
        return false;
    }
    if (agent->ioa_version[0] == '\0') {
        LOG_OUT(ET_INFO, "agt(%s) ioa version is null, set ioa version is 0", agent->agentid);
        str_strlcpy(agent->ioa_version, "0", sizeof(agent->ioa_version));
    }
    // Compared as numbers, so 9 is behind 10, which byte order would get wrong. Equal or newer
    // agents give false.
    return strtoull(agent->ioa_version, nullptr, 10) < strtoull(mgr, nullptr, 10);
}

bool is_ioc_version_diff(agent_info_t* agent)
{
    const char* mgr = g_agent_version.ioc_engine;
    LOG_OUT(ET_DEBUG, "agt(%s) ioc_version = %s", agent->agentid, agent->ioc_version);
    LOG_OUT(ET_DEBUG, "mgr ioc_engine = %s", mgr);

    if (!mgr_has_ioc()) {
        LOG_OUT(ET_INFO, "mgr ioc version %s is null or 0.0, no need upgrade ioc", mgr);
        return false;
    }

    char agt_copy[64], mgr_copy[64];
    // The copies are taken before the empty field is rewritten, so the comparison sees what the
    // agent really reported.
    str_strlcpy(agt_copy, agent->ioc_version, sizeof(agt_copy));
    str_strlcpy(mgr_copy, mgr, sizeof(mgr_copy));
    if (agent->ioc_version[0] == '\0') {
        // The copy stays empty, which version_cmp reads as 0.0.
        LOG_OUT(ET_INFO, "agt(%s) ioc version is null, set ioc version is 0.0", agent->agentid);
        // Changes the caller's record, as the ioa rule does with "0".
        str_strlcpy(agent->ioc_version, "0.0", sizeof(agent->ioc_version));
    }
    // version_cmp is true when its first argument is the older version, so true means the agent is
    // behind.
    return version_cmp(agt_copy, mgr_copy);
}

bool is_app_version_diff(agent_info_t* agent)
{
    if (!agent) {
        LOG_OUT(ET_WARN, "app_version_diff param wrong");
        return false;
    }
    if (!is_windows_agent(agent)) return false;
    // Systems older than 6.1 are left out; 6.1 itself passes.
    if (version_cmp(agent->sys_version, "6.1")) return false;

    if (agent->app_version[0] == '\0') {
        LOG_OUT(ET_INFO, "agt(%s) app version is null, need to update", agent->agentid);
        // Decided without looking at the manager's version; whether there is one to offer is the
        // question mgr_has_app answers.
        return true;
    }
    LOG_OUT(ET_DEBUG, "agt(%s) app_version = %s, mgr app_version = %s", agent->agentid, agent->app_version,
            g_agent_version.app_version);
    return strtoull(agent->app_version, nullptr, 10) < strtoull(g_agent_version.app_version, nullptr, 10);
}

// ---- brand package ----

bool is_brand_version_diff(agent_info_t* agent)
{
    if (!agent) {
        LOG_OUT(ET_WARN, "is_brand_version_diff param wrong");
        return false;
    }
    if (!is_windows_agent(agent)) return false;
    // 3.5.34 is turned away here, 3.5.35 goes on.
    if (version_cmp(agent->agent_version, "3.5.35")) {
        LOG_OUT(ET_INFO, "the agt(%s) version:(%s), brand upgrade is not supported.", agent->agentid,
                agent->agent_version);
        return false;
    }
    if (agent->brand_version[0] == '\0') {
        LOG_OUT(ET_INFO, "agt(%s) brand version is null, need to update", agent->agentid);
        // Returned before the zone lookup, so the answer does not depend on which brand the
        // agent's zone has.
        return true;
    }

    LOG_OUT(ET_DEBUG, "the agent(%s) zone_id:%s", agent->agentid, agent->zone_id);
    brand_info_t binfo;
    // Zeroed so that a lookup which fills in nothing leaves brand_version empty; the test below
    // then answers false.
    memset(&binfo, 0, sizeof(binfo));
    // The first argument 1 is used to obtain the brand version, where brand_zone passes 0 to
    // obtain the zone id. A failure is only logged, and the empty-version test decides.
    if (do_get_zone_id_or_version(1, agent->zone_id, &binfo) != 0)
        LOG_OUT_LIMITED(ET_WARN, "fail to get %s brand version", agent->zone_id);
    // Guarantees a terminator before the text is logged and compared.
    binfo.brand_version[sizeof(binfo.brand_version) - 1] = '\0';

    if (binfo.brand_version[0] == '\0') {
        LOG_OUT(ET_INFO, "mgr brand version is null, no need upgrade brand");
        return false;
    }
    LOG_OUT(ET_DEBUG, "agt(%s) brand_version = %s", agent->agentid, agent->brand_version);
    LOG_OUT(ET_DEBUG, "mgr brand_version = %s", binfo.brand_version);
    // Any difference counts, in either direction, apart from letter case: "AB12" and "ab12" are
    // the same brand.
    return strcasecmp(agent->brand_version, binfo.brand_version) != 0;
}

// ---- the component table ----

int rule_agent(agent_info_t* agent, int&)
{
    // The rule_ functions give the differing rules one signature, so that COMPONENT_JUDGE can hold
    // them; the unnamed reference is used by the patch rule alone.
    return is_agent_version_diff(agent) != 0 ? 1 : 0;
}
int rule_virus(agent_info_t* agent, int&)
{
    return is_virus_version_diff(agent) ? 1 : 0;
}
int rule_patch(agent_info_t* agent, int& patch_upd_state)
{
    // Passed through unreduced, since -1 (the manager has no patch database) must stay distinct
    // from 0.
    return is_patch_version_diff(agent, patch_upd_state);
}
int rule_ioa(agent_info_t* agent, int&)
{
    return is_ioa_version_diff(agent) ? 1 : 0;
}
int rule_ioc(agent_info_t* agent, int&)
{
    return is_ioc_version_diff(agent) ? 1 : 0;
}
int rule_brand(agent_info_t* agent, int&)
{
    return is_brand_version_diff(agent) ? 1 : 0;
}
int rule_app(agent_info_t* agent, int&)
{
    return is_app_version_diff(agent) ? 1 : 0;
}

// Gives 1 for behind, 0 for not behind, and -1 from the patch rule alone. c indexes the table
// unchecked and must be a real component. The rule may fill in empty ioa or ioc versions in the
// agent record.
int component_behind(upgrade_component_t c, agent_info_t* agent, int& patch_upd_state)
{
    return COMPONENT_JUDGE[c].rule(agent, patch_upd_state);
}

// Looks only at the manager's side, whether it has something to give; no agent is involved.
bool component_offered(upgrade_component_t c)
{
    switch (COMPONENT_JUDGE[c].offer) {
    case OFFER_ALWAYS: return true;
    case OFFER_PATCH: return g_agent_version.patch[0] != '\0';
    case OFFER_IOA: return mgr_has_ioa();
    case OFFER_IOC: return mgr_has_ioc();
    case OFFER_APP: return mgr_has_app();
    }
    return false;
}

// Tells whether the agent's platform may receive the component at all, before any versions are
// compared.
bool component_gate_open(component_gate_t gate, agent_info_t* agent)
{
    switch (gate) {
    case GATE_ANY: return true;
    // is_rule_support signals support with 0, hence the comparison rather than a plain truth test.
    case GATE_RULE_DB: return is_rule_support(agent) == 0;
    // The same two conditions open is_app_version_diff; change them together, or the gate and the
    // rule will disagree.
    case GATE_APP: return is_windows_agent(agent) && !version_cmp(agent->sys_version, "6.1");
    case GATE_WINDOWS: return is_windows_agent(agent);
    }
    // Reached only by a value outside the listed gates, which is treated as closed.
    return false;
}
