// Messages of the protobuf library go to the service log instead of stderr. The library writes one
// for every agent message holding invalid UTF-8, so an agent could fill the log at will: each
// call site of the library gets at most one line per 5000 ms, and the next line it gets says how
// many were held back meanwhile.
#include "core/core.h"

#include <google/protobuf/stubs/logging.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "autolog.h"
#include "str_util.h"

// One limit per call site of the library: a fixed, small set.
static std::map<std::pair<std::string, int>, autolog_limit> s_pb_log_sites;

static void pb_log_to_autolog(google::protobuf::LogLevel level, const char* filename, int line,
                              const std::string& message)
{
    int lv;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO: lv = ET_INFO; break;
    case google::protobuf::LOGLEVEL_WARNING: lv = ET_WARN; break;
    default: lv = ET_ERROR; break;
    }
    if (lv > s_log_level) return;
    const char* file = filename ? filename : "?";
    const char* slash = strrchr(file, '/');
    if (slash) file = slash + 1;

    std::string text = str_escape(message.data(), message.size());
    // A fatal message is the last one before the library aborts: never held back.
    if (level == google::protobuf::LOGLEVEL_FATAL) error_output(lv, "protobuf", 0, "%s:%d %s", file, line, text.c_str());
    else error_output_limited(&s_pb_log_sites[std::make_pair(std::string(file), line)], lv, "protobuf", 0, "%s:%d %s",
                              file, line, text.c_str());
}

void upgrade_pb_log_init(void)
{
    s_pb_log_sites.clear();
    google::protobuf::SetLogHandler(pb_log_to_autolog);
}
