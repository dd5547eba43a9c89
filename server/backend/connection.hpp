#pragma once
// Whether the client of a request still waits for the answer. cpp-httplib
// 0.11 does not tell a handler, so the request's socket is found among the
// process's open sockets by its two addresses and looked at without reading.
#include <functional>

#include <httplib.h>

namespace backend {

// A check that is true once the client has closed its side of the
// connection. Valid while the request's handler runs; when the socket cannot
// be found it always says the client is there.
std::function<bool()> client_gone_check(const httplib::Request& req);

}  // namespace backend
