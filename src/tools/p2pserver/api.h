// P2PServer: the HTTP side. The P2P API the upgrade service speaks, the client and file endpoints
// the simulated agents use, and the admin endpoints that script faults.
#pragma once
#include <httplib.h>
#include <jansson.h>

#include <cstdint>
#include <string>

// Adds every route, the request log (one line per request, server_log.h) and the error replies.
void api_install(httplib::Server& svr);

// Adds one fault from its JSON description (the body of POST /admin/fault; docs/p2pserver.md).
// 0, or -1 with the reason in `err`.
int fault_add(const json_t* fault, std::string* err);

// Provided by the listener (main.cpp): close the listening socket for `ms` milliseconds; and
// wait `ms` milliseconds unless the server is stopping (false when it is).
void listener_refuse(int64_t ms);
bool wait_unless_stopping(int64_t ms);
