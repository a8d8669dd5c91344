// Test support: the manager catalogue (g_agent_version) the rule and upgrade-cycle tests start
// from, every field filled, so that only the field a test changes matters.
#pragma once
#include <cstring>

#include "rules/rules_internal.h"
#include "str_util.h"

inline void test_fill_catalogue(void)
{
    version_info_t& v = g_agent_version;
    memset(&v, 0, sizeof(v));
    const struct {
        char* field;
        const char* value;
    } values[] = {
        {v.agent_linux32, "3.6.0"}, {v.agent_linux64, "3.6.1"},      {v.agent_linuxo5, "3.6.2"},
        {v.agent_win32, "3.6.3"},   {v.agent_win64, "3.6.4"},        {v.agent_darwin, "3.6.5"},
        {v.agent_dom, "3.6.6"},     {v.agent_mips64, "3.6.7"},       {v.agent_aarch64, "3.6.8"},
        {v.agent_sw_64, "3.6.9"},   {v.agent_loongarch64, "3.6.10"}, {v.virus, "20240101"},
        {v.patch, "20240201"},      {v.ioa_engine, "500"},           {v.ioc_engine, "2.0"},
        {v.app_version, "30"},      {v.mgr_version, "3.6.0"},
    };
    for (const auto& e : values) str_strlcpy(e.field, e.value, sizeof(v.virus));
}
