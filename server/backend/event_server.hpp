#pragma once
// The network side of quillora-server: libmicrohttpd reads every connection
// from one event loop, so a client that is slow to send its request head or
// body holds no worker, only a bounded buffer, and only for a bounded time.
// A request reaches a worker once it is complete; its head is judged first
// (path, body limit, key, token, room for the body), so a refused body is
// never read, and the connection of a refused request is closed. Short
// routes, password hashing and transcription have workers and queues of
// their own: a full queue answers busy at once, and the short routes never
// wait behind the others. The routes stay those mounted on an HttpServer.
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

// Which workers answer a request: the short routes never wait behind work
// that takes long or waits its turn.
enum class Lane { Short, Hash, Audio };

struct LaneLimits {
  size_t workers = 1;
  size_t queue = 0;          // complete requests waiting for a worker; more are answered busy at once
  unsigned retry_after_s = 1;
  // Not zero: a request that waited this long for a worker, or whose client
  // left while it waited, is answered without being started.
  std::chrono::milliseconds max_wait{0};
};

struct EventLimits {
  // Connections held at once. A new one beyond this takes the place of the
  // one that has waited longest for a request; none waiting, it is closed.
  unsigned connections = 2000;
  size_t connection_memory = 48 << 10;  // per connection: bounds the request head
  size_t headers = 100;                 // header lines in one request
  unsigned idle_timeout_s = 30;         // a connection that sends nothing for this long is closed
  // A request head arrives whole within this, however its bytes trickle;
  // a body brings at least `body_progress` bytes (or its end) in each
  // `body_time`. A connection that falls behind is closed.
  std::chrono::milliseconds head_time{std::chrono::seconds(15)};
  size_t body_progress = 64 << 10;
  std::chrono::milliseconds body_time{std::chrono::seconds(10)};
  // Request bodies held at once over all connections; a body that does not
  // fit is refused busy before it is read.
  size_t upload_memory = 192u << 20;
  LaneLimits short_lane{.workers = 8, .queue = 512, .retry_after_s = 1};
  // Password hashes take tens of milliseconds and 64 MiB each.
  LaneLimits hash_lane{.workers = 2, .queue = 32, .retry_after_s = 1};
  // Transcriptions run one at a time; the queued ones hold only their body.
  // The application gives up on a transcription after 60 s.
  LaneLimits audio_lane{.workers = 1, .queue = 8, .retry_after_s = 5, .max_wait = std::chrono::seconds(60)};
};

// What a request's head alone decides: a refusal, or how many body bytes the
// route takes, which workers answer it and what it is told when they are
// all busy.
struct HeadVerdict {
  std::optional<Reply> refusal;
  size_t body_limit = 0;
  Lane lane = Lane::Short;
  Reply busy = Reply::json_body(503, ojson{{"message", "The server is busy. Try again in a moment."}});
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
