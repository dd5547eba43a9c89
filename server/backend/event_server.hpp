#pragma once
// The network side of quillora-server: libmicrohttpd reads every connection
// from one event loop, so a client that is slow to send its request head or
// body holds no worker, only a bounded buffer. A request reaches a worker
// once it is complete; its head is judged first (path, body limit, key,
// token), so a refused body is never read, and the connection of a refused
// request is closed. The routes stay those mounted on an HttpServer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

#include "backend/service.hpp"

namespace backend {

class HttpServer;

struct EventLimits {
  unsigned connections = 2000;          // in total
  unsigned per_client = 1500;           // from one address (every local client shares 127.0.0.1)
  size_t connection_memory = 48 << 10;  // per connection: bounds the request head
  size_t headers = 100;                 // header lines in one request
  unsigned idle_timeout_s = 30;         // a connection that sends nothing for this long is closed
  size_t workers = 8;                   // complete requests answered at once
};

// What a request's head alone decides: a refusal, or how many body bytes the
// route takes.
struct HeadVerdict {
  std::optional<Reply> refusal;
  size_t body_limit = 0;
};
using HeadCheck = std::function<HeadVerdict(const httplib::Request& head)>;

class EventServer {
 public:
  // `routes` answers complete requests; `check` judges each head first.
  EventServer(HttpServer& routes, HeadCheck check, EventLimits limits = {});
  ~EventServer();
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  // Listens on host:port (port 0: any free one). False when it cannot.
  bool start(const std::string& host, int port);
  int port() const;

  // Stops taking connections, answers 503 to complete requests no worker
  // has begun, waits for the ones being answered, then closes every
  // connection. `on_stopping` runs first (it may cut running work short).
  void stop(const std::function<void()>& on_stopping = {});

  // The same, but waits at most `bound` for the requests being answered.
  // Returns how many were still running then (0: stopped as stop() does).
  // Each of those has been answered 503 "shutting_down" on its socket; its
  // work goes on, so the caller either ends the process at once or calls
  // stop(), which waits for it.
  size_t stop_within(std::chrono::milliseconds bound, const std::function<void()>& on_stopping = {});

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace backend
