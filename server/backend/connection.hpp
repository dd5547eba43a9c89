#pragma once
// Whether the client of a request still waits for the answer. cpp-httplib
// 0.11 does not tell a handler, so the server names the socket it serves on
// each thread, and the check looks at it without reading.
#include <chrono>
#include <functional>
#include <optional>

namespace backend {

// A check that is true once the client of the request this thread handles
// has gone: closed its connection, not only its sending side (a client that
// half-closes still gets its answer). Valid while the request's handler
// runs; where no server named the socket it always says the client is there.
std::function<bool()> client_gone_check();

// Set while the server stops: work under way ends early.
void set_server_stopping(bool on);
bool server_stopping();

// When the request this thread handles was complete: it may have waited
// for a worker since. Where no server said, now.
std::chrono::steady_clock::time_point request_received();

// While it lives, the requests this thread handles arrive on `fd` (and were
// complete at `received`, when given).
class ServingSocket {
 public:
  explicit ServingSocket(int fd, std::optional<std::chrono::steady_clock::time_point> received = std::nullopt);
  ~ServingSocket();
  ServingSocket(const ServingSocket&) = delete;
  ServingSocket& operator=(const ServingSocket&) = delete;

 private:
  int previous_;
  std::optional<std::chrono::steady_clock::time_point> previous_received_;
};

}  // namespace backend
