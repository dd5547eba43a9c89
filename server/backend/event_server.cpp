#include "backend/event_server.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <thread>
#include <vector>

#include "backend/connection.hpp"
#include "backend/http_server.hpp"
#include "support/log.hpp"

namespace backend {
namespace {

struct Answer {
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;
};

using Clock = std::chrono::steady_clock;

// A connection from its accept to its close, as the time bounds see it.
struct Conn {
  enum class Phase { Head, Body, Busy };
  int fd = -1;
  Phase phase = Phase::Head;
  Clock::time_point since;  // when the phase began, or the body last made progress
  size_t mark = 0;          // body bytes at `since`
  bool cut = false;         // shut down here; the event loop closes it
};

// One request on a connection, from its head to its answer.
struct Exchange {
  bool dispatched = false;
  size_t body_limit = 0;
  size_t body_length = 0;
  size_t head_size = 0;
  size_t reserved = 0;  // of the upload memory
  std::string raw;      // the request as the routes read it: head, then body
  Lane lane = Lane::Short;
  Reply busy;
  Clock::time_point received;
  Answer answer;
  bool answered = false;  // by a worker; the connection can resume
  bool deferred = false;  // a refusal queued once the request is complete
  bool counted = false;   // among the answers stop() waits to see sent
  Conn* conn = nullptr;
};

// Bodies at least this large give their memory back to the system after.
constexpr size_t kLargeBody = 1 << 20;

Answer answer_of(const Reply& reply) {
  Answer a;
  a.status = reply.status;
  if (!reply.location.empty()) a.headers.emplace_back("Location", reply.location);
  if (!reply.content_type.empty()) {
    a.headers.emplace_back("Content-Type", reply.content_type);
    a.body = reply.body;
  }
  return a;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The routes' bytes back into a status, headers and body. The framing
// headers are the event loop's own.
Answer parse_answer(const std::string& bytes) {
  Answer a;
  const size_t head_end = bytes.find("\r\n\r\n");
  if (!bytes.starts_with("HTTP/1.1 ") || head_end == std::string::npos || bytes.size() < 12) {
    a.status = 500;
    a.close = true;
    return a;
  }
  std::from_chars(bytes.data() + 9, bytes.data() + 12, a.status);
  bool chunked = false;
  size_t line = bytes.find("\r\n") + 2;
  while (line < head_end) {
    const size_t end = bytes.find("\r\n", line);
    const std::string_view text(bytes.data() + line, end - line);
    line = end + 2;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, colon);
    std::string_view value = text.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (same_name(name, "Transfer-Encoding")) {
      chunked = value.find("chunked") != std::string_view::npos;
      continue;
    }
    if (same_name(name, "Connection")) continue;
    if (same_name(name, "Content-Length") || same_name(name, "Keep-Alive")) continue;
    a.headers.emplace_back(std::string(name), std::string(value));
  }
  std::string_view rest(bytes.data() + head_end + 4, bytes.size() - head_end - 4);
  if (!chunked) {
    a.body = std::string(rest);
    return a;
  }
  while (!rest.empty()) {
    size_t size = 0;
    const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), size, 16);
    const size_t eol = rest.find("\r\n");
    if (ec != std::errc() || eol == std::string_view::npos || size == 0) break;
    rest.remove_prefix(eol + 2);
    a.body.append(rest.substr(0, std::min(size, rest.size())));
    rest.remove_prefix(std::min(size + 2, rest.size()));
  }
  return a;
}

// Escapes stay as sent: the routes decode the target themselves.
size_t keep_escapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

struct HeadFields {
  httplib::Request* req;
  size_t count = 0;
};

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* f = static_cast<HeadFields*>(cls);
  ++f->count;
  f->req->headers.emplace(key, value ? value : "");
  return MHD_YES;
}

struct QueryFields {
  httplib::Request* req;
  std::string query;
};

MHD_Result collect_arg(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* f = static_cast<QueryFields*>(cls);
  f->query += f->query.empty() ? "?" : "&";
  f->query += key;
  if (value) {
    f->query += '=';
    f->query += value;
  }
  f->req->params.emplace(key, value ? value : "");
  return MHD_YES;
}

Answer stopping_answer() {
  Answer a = answer_of(Reply::json_body(503, ojson{{"error", "shutting_down"}, {"message", "The server is stopping."}}));
  a.close = true;
  return a;
}

size_t index_of(Lane lane) { return static_cast<size_t>(lane); }

}  // namespace

struct EventServer::Impl {
  HttpServer& routes;
  HeadCheck check;
  EventLimits limits;
  MHD_Daemon* daemon = nullptr;
  int port = 0;

  struct Job {
    MHD_Connection* c;
    Exchange* x;
  };
  struct LaneState {
    LaneLimits limits;
    std::deque<Job> jobs;
    size_t running = 0;
    std::condition_variable wake;  // its workers: a job or the end
  };

  std::mutex mutex;
  std::condition_variable idle;  // stop(): no job left
  LaneState lanes[3];
  std::vector<int> answering;  // the sockets of the requests workers answer now
  size_t unsent = 0;  // dispatched requests whose answer is not yet sent
  bool stopping = false;
  bool ended = false;
  int listener = -1;  // handed back by the quiesced daemon
  std::vector<std::thread> workers;

  // Only the event loop's thread reserves and returns upload memory.
  size_t upload_used = 0;

  // The connections, for their time bounds and for the oldest idle one to
  // give way to a new one. `conn_mutex` is taken after `mutex`, never before.
  std::mutex conn_mutex;
  std::condition_variable reap_wake;
  std::unordered_map<MHD_Connection*, Conn> conns;
  size_t live = 0;  // not cut
  Clock::time_point reaper_wakes = Clock::time_point::max();
  bool reaper_end = false;
  std::thread reaper;

  Impl(HttpServer& r, HeadCheck c, EventLimits l) : routes(r), check(std::move(c)), limits(l) {
    lanes[index_of(Lane::Short)].limits = limits.short_lane;
    lanes[index_of(Lane::Hash)].limits = limits.hash_lane;
    lanes[index_of(Lane::Audio)].limits = limits.audio_lane;
  }

  static Conn* conn_of(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Conn*>(info->socket_context) : nullptr;
  }

  // Under conn_mutex. The peer sees the end at once; the event loop closes
  // the connection when it next reads it, or refuses its next body bytes.
  void cut(Conn& conn) {
    if (conn.cut) return;
    conn.cut = true;
    --live;
    ::shutdown(conn.fd, SHUT_RDWR);
  }

  Clock::time_point due(const Conn& conn) const {
    return conn.since + (conn.phase == Conn::Phase::Head ? limits.head_time : limits.body_time);
  }

  // Under conn_mutex.
  void enter(Conn& conn, Conn::Phase phase) {
    conn.phase = phase;
    conn.since = Clock::now();
    conn.mark = 0;
    if (phase != Conn::Phase::Busy && due(conn) < reaper_wakes) reap_wake.notify_one();
  }

  void set_phase(Conn* conn, Conn::Phase phase) {
    if (!conn) return;
    std::lock_guard lk(conn_mutex);
    enter(*conn, phase);
  }

  void connection_started(MHD_Connection* c, void** context) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    std::lock_guard lk(conn_mutex);
    Conn& conn = conns[c];
    conn.fd = info ? info->connect_fd : -1;
    ++live;
    enter(conn, Conn::Phase::Head);
    *context = &conn;
    if (live <= limits.connections) return;
    // Full: the connection that has waited longest for a request gives way.
    Conn* oldest = nullptr;
    for (auto& [other, o] : conns)
      if (other != c && !o.cut && o.phase == Conn::Phase::Head && (!oldest || o.since < oldest->since)) oldest = &o;
    cut(oldest ? *oldest : conn);
  }

  void connection_closed(MHD_Connection* c) {
    std::lock_guard lk(conn_mutex);
    auto it = conns.find(c);
    if (it == conns.end()) return;
    if (!it->second.cut) --live;
    conns.erase(it);
  }

  // Closes the connections whose head or body fell behind; sleeps until the
  // next one could, or until woken.
  void reap() {
    std::unique_lock lk(conn_mutex);
    while (!reaper_end) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (auto& [c, conn] : conns) {
        if (conn.cut || conn.phase == Conn::Phase::Busy) continue;
        const auto at = due(conn);
        if (at <= now) cut(conn);
        else next = std::min(next, at);
      }
      reaper_wakes = next;
      if (next == Clock::time_point::max()) reap_wake.wait(lk);
      else reap_wake.wait_until(lk, next);
    }
  }

  static MHD_Result queue(MHD_Connection* c, const Answer& a) {
    MHD_Response* res = MHD_create_response_from_buffer(a.body.size(), const_cast<char*>(a.body.data()),
                                                        MHD_RESPMEM_MUST_COPY);
    if (!res) return MHD_NO;
    for (const auto& [name, value] : a.headers) MHD_add_response_header(res, name.c_str(), value.c_str());
    if (a.close) MHD_add_response_header(res, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result r = MHD_queue_response(c, static_cast<unsigned>(a.status), res);
    MHD_destroy_response(res);
    return r;
  }

  // A refusal from the head: its body is never read, so a connection with one ends.
  MHD_Result refuse(MHD_Connection* c, Exchange* x, const Reply& reply, unsigned retry_after_s = 0) {
    x->answered = true;
    set_phase(x->conn, Conn::Phase::Busy);
    Answer a = answer_of(reply);
    if (retry_after_s) a.headers.emplace_back("Retry-After", std::to_string(retry_after_s));
    if (carries_body(c)) {
      a.close = true;
      return queue(c, a);
    }
    // A request without a body leaves nothing unread: answered once it is
    // complete (an answer queued earlier makes the library close), so the
    // connection goes on with the requests behind it.
    x->answer = std::move(a);
    x->deferred = true;
    return MHD_YES;
  }

  static bool carries_body(MHD_Connection* c) {
    if (MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING)) return true;
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return length && std::string_view(length) != "0";
  }

  MHD_Result on_request(MHD_Connection* c, const char* url, const char* method, const char* version,
                        const char* upload, size_t* upload_size, void** slot) {
    auto* x = static_cast<Exchange*>(*slot);
    if (!x) {
      x = new Exchange;
      *slot = x;
      x->conn = conn_of(c);
      return judge(c, x, url, method, version);
    }
    if (x->answered && !x->dispatched) {
      if (x->deferred && *upload_size == 0) {
        x->deferred = false;
        return queue(c, x->answer);
      }
      *upload_size = 0;  // a refusal was queued; nothing more is taken
      return MHD_YES;
    }
    if (*upload_size > 0) {
      if (x->raw.size() - x->head_size + *upload_size > x->body_length)
        return refuse(c, x, Reply::json_body(413, ojson{{"code", 413}, {"message", "The request body is too large"}}));
      x->raw.append(upload, *upload_size);
      *upload_size = 0;
      if (x->conn) {
        std::lock_guard lk(conn_mutex);
        // Cut (stopping, or too slow): nothing more is read.
        if (x->conn->cut) return MHD_NO;
        const size_t got = x->raw.size() - x->head_size;
        if (got - x->conn->mark >= limits.body_progress) {
          x->conn->since = Clock::now();
          x->conn->mark = got;
        }
      }
      return MHD_YES;
    }
    if (!x->dispatched) return dispatch(c, x);
    return queue(c, x->answer);
  }

  MHD_Result dispatch(MHD_Connection* c, Exchange* x) {
    std::string waiting_note;
    const MHD_Result r = enqueue(c, x, waiting_note);
    if (!waiting_note.empty()) support::log("server", waiting_note);
    return r;
  }

  MHD_Result enqueue(MHD_Connection* c, Exchange* x, std::string& waiting_note) {
    x->dispatched = true;
    set_phase(x->conn, Conn::Phase::Busy);
    std::lock_guard lk(mutex);
    if (stopping) {
      x->answered = true;
      x->answer = stopping_answer();
      return queue(c, x->answer);
    }
    LaneState& lane = lanes[index_of(x->lane)];
    const size_t free_workers = lane.limits.workers - std::min(lane.running, lane.limits.workers);
    if (lane.jobs.size() >= lane.limits.queue + free_workers) {
      // Full: answered at once, never after a wait.
      x->answered = true;
      x->answer = answer_of(x->busy);
      x->answer.headers.emplace_back("Retry-After", std::to_string(lane.limits.retry_after_s));
      return queue(c, x->answer);
    }
    MHD_suspend_connection(c);
    ++unsent;
    x->counted = true;
    x->received = Clock::now();
    lane.jobs.push_back({c, x});
    lane.wake.notify_one();
    // Transcriptions are few and long: one that has to wait is worth a line.
    if (x->lane == Lane::Audio && lane.jobs.size() > free_workers)
      waiting_note = "a transcription waits for its turn (" + std::to_string(lane.running + lane.jobs.size() - 1) +
                     " ahead)";
    return MHD_YES;
  }

  MHD_Result judge(MHD_Connection* c, Exchange* x, const char* url, const char* method, const char* version) {
    httplib::Request head;
    head.method = method;
    head.path = url;
    HeadFields fields{&head};
    MHD_get_connection_values(c, MHD_HEADER_KIND, collect_header, &fields);
    QueryFields query{&head};
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect_arg, &query);
    head.target = head.path + query.query;
    if (fields.count > limits.headers)
      return refuse(c, x, Reply::json_body(431, ojson{{"code", 431}, {"message", "Too many header fields"}}));
    HeadVerdict verdict = check(head);
    if (verdict.refusal) return refuse(c, x, *verdict.refusal);
    x->body_limit = verdict.body_limit;
    x->lane = verdict.lane;
    x->busy = std::move(verdict.busy);
    size_t length = 0;
    if (head.has_header("Content-Length")) {
      const auto text = head.get_header_value("Content-Length");
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (ec != std::errc() || end != text.data() + text.size() || length > x->body_limit)
        return refuse(c, x, Reply::json_body(413, ojson{{"code", 413}, {"message", "The request body is too large"}}));
    }
    // One bound for the bodies of all connections: one that does not fit now
    // is told to come back, before a byte of it is read.
    if (length > limits.upload_memory - std::min(upload_used, limits.upload_memory))
      return refuse(c, x, x->busy, lanes[index_of(x->lane)].limits.retry_after_s);
    upload_used += length;
    x->reserved = length;
    x->body_length = length;
    // The head as the routes read it; the body's framing is the event loop's.
    x->raw = std::string(method) + " " + head.target + " " + (version && *version ? version : "HTTP/1.1") + "\r\n";
    for (const auto& [name, value] : head.headers) {
      if (same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding") || same_name(name, "Connection") ||
          same_name(name, "Expect"))
        continue;
      x->raw += name + ": " + value + "\r\n";
    }
    x->raw += "Connection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    x->head_size = x->raw.size();
    x->raw.reserve(x->head_size + length);
    if (length > 0) set_phase(x->conn, Conn::Phase::Body);
    return MHD_YES;
  }

  void completed(Exchange* x) {
    if (x->counted) {
      std::lock_guard lk(mutex);
      if (--unsent == 0) idle.notify_all();
    }
    upload_used -= x->reserved;
    const bool large = x->reserved >= kLargeBody;
    set_phase(x->conn, Conn::Phase::Head);  // waits for its next request, if it stays open
    delete x;
    // The copies a large body took are free now: hand them back to the
    // system rather than keep them in the allocator's arenas.
    if (large) malloc_trim(0);
  }

  void work(Lane which) {
    LaneState& lane = lanes[index_of(which)];
    for (;;) {
      Job job;
      int fd = -1;
      bool refused;
      {
        std::unique_lock lk(mutex);
        lane.wake.wait(lk, [&] { return ended || !lane.jobs.empty(); });
        if (lane.jobs.empty()) return;
        job = lane.jobs.front();
        lane.jobs.pop_front();
        ++lane.running;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(job.c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info) fd = info->connect_fd;
        answering.push_back(fd);
        refused = stopping;
      }
      auto [c, x] = job;
      if (refused) {
        x->answer = stopping_answer();
      } else {
        const ServingSocket serving(fd, x->received);
        if (lane.limits.max_wait.count() > 0 && Clock::now() - x->received >= lane.limits.max_wait) {
          // Its client has given up waiting by now.
          x->answer = answer_of(x->busy);
          x->answer.headers.emplace_back("Retry-After", std::to_string(lane.limits.retry_after_s));
        } else if (lane.limits.max_wait.count() > 0 && client_gone_check()()) {
          x->answer = answer_of(Reply::json_body(
              503, ojson{{"error", "client_gone"}, {"message", "The client closed the connection."}}));
        } else {
          try {
            x->answer = parse_answer(routes.answer_bytes(x->raw));
          } catch (...) {
            x->answer =
                answer_of(Reply::auth_error(500, "unexpected_failure", "Unexpected failure, please try again later."));
          }
        }
      }
      x->raw = std::string();
      x->answered = true;
      {
        std::lock_guard lk(mutex);
        std::erase(answering, fd);
        MHD_resume_connection(c);
        --lane.running;
        if (all_answered()) idle.notify_all();
      }
    }
  }

  // Refuses new work, answers the queued requests and lets running work
  // know; once however often called.
  void begin_stop(const std::function<void()>& on_stopping) {
    {
      std::lock_guard lk(mutex);
      if (stopping) return;
    }
    listener = MHD_quiesce_daemon(daemon);
    {
      std::lock_guard lk(mutex);
      stopping = true;
      for (auto& lane : lanes) {
        for (const auto& [c, x] : lane.jobs) {
          x->answer = stopping_answer();
          x->raw = std::string();
          x->answered = true;
          MHD_resume_connection(c);
        }
        lane.jobs.clear();
      }
      if (all_answered()) idle.notify_all();
    }
    {
      // A request still arriving is not taken: however fast its bytes
      // come, the loop reads no more of them.
      std::lock_guard lk(conn_mutex);
      for (auto& [c, conn] : conns)
        if (conn.phase != Conn::Phase::Busy) cut(conn);
    }
    set_server_stopping(true);
    if (on_stopping) on_stopping();
  }

  bool all_answered() const {
    for (const auto& lane : lanes)
      if (lane.running || !lane.jobs.empty()) return false;
    return true;
  }

  // Under `mutex`, for requests whose work outlives the stop; how many
  // there were. The client gets the answer a queued request gets, and the
  // end of the stream after it, so that nothing the worker makes later
  // reaches it. The worker no longer writes to the socket once the server
  // is stopping.
  size_t answer_running_as_stopped() {
    const std::string body = ojson{{"error", "shutting_down"}, {"message", "The server is stopping."}}.dump();
    const std::string bytes = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (int fd : answering) {
      if (fd < 0) continue;
      (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(fd, SHUT_WR);
    }
    return answering.size();
  }

  // Once every request is answered: ends the workers and the event loop.
  void finish_stop(std::unique_lock<std::mutex>& lk) {
    ended = true;
    for (auto& lane : lanes) lane.wake.notify_all();
    // The answers just made are sent before the connections close.
    idle.wait_for(lk, std::chrono::milliseconds(500), [&] { return unsent == 0; });
    lk.unlock();
    for (auto& t : workers) t.join();
    workers.clear();
    MHD_stop_daemon(daemon);
    {
      std::lock_guard clk(conn_mutex);
      reaper_end = true;
      reap_wake.notify_all();
    }
    if (reaper.joinable()) reaper.join();
    if (listener >= 0) ::close(listener);
    listener = -1;
    daemon = nullptr;
    stopping = false;
    ended = false;
    reaper_end = false;
    set_server_stopping(false);
  }
};

namespace {

MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                      const char* upload, size_t* upload_size, void** slot) {
  return static_cast<EventServer::Impl*>(cls)->on_request(c, url, method, version, upload, upload_size, slot);
}

void on_completed(void* cls, MHD_Connection*, void** slot, MHD_RequestTerminationCode) {
  auto* x = static_cast<Exchange*>(*slot);
  if (!x) return;
  *slot = nullptr;
  static_cast<EventServer::Impl*>(cls)->completed(x);
}

void on_connection(void* cls, MHD_Connection* c, void** context, MHD_ConnectionNotificationCode code) {
  auto* im = static_cast<EventServer::Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) im->connection_started(c, context);
  else im->connection_closed(c);
}

}  // namespace

EventServer::EventServer(HttpServer& routes, HeadCheck check, EventLimits limits)
    : impl_(std::make_unique<Impl>(routes, std::move(check), limits)) {}

EventServer::~EventServer() { stop(); }

bool EventServer::start(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  auto& im = *impl_;
  im.daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, ::backend::on_request,
      impl_.get(), MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT,
      // Room beyond the table for connections cut and not yet closed; no
      // limit per address, since every local client is 127.0.0.1.
      im.limits.connections + 256u,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, im.limits.connection_memory, MHD_OPTION_CONNECTION_TIMEOUT,
      im.limits.idle_timeout_s, MHD_OPTION_NOTIFY_COMPLETED, on_completed, impl_.get(), MHD_OPTION_NOTIFY_CONNECTION,
      on_connection, impl_.get(), MHD_OPTION_UNESCAPE_CALLBACK,
      keep_escapes, nullptr, MHD_OPTION_END);
  if (!im.daemon) return false;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(im.daemon, MHD_DAEMON_INFO_BIND_PORT);
  im.port = info ? info->port : port;
  for (Lane lane : {Lane::Short, Lane::Hash, Lane::Audio})
    for (size_t i = 0; i < im.lanes[index_of(lane)].limits.workers; ++i)
      im.workers.emplace_back([raw = impl_.get(), lane] { raw->work(lane); });
  im.reaper = std::thread([raw = impl_.get()] { raw->reap(); });
  return true;
}

int EventServer::port() const { return impl_->port; }

void EventServer::stop(const std::function<void()>& on_stopping) {
  auto& im = *impl_;
  if (!im.daemon) return;
  im.begin_stop(on_stopping);
  // Every suspended connection must be resumed before the loop ends.
  std::unique_lock lk(im.mutex);
  im.idle.wait(lk, [&] { return im.all_answered(); });
  im.finish_stop(lk);
}

size_t EventServer::stop_within(std::chrono::milliseconds bound, const std::function<void()>& on_stopping) {
  auto& im = *impl_;
  if (!im.daemon) return 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  im.begin_stop(on_stopping);
  std::unique_lock lk(im.mutex);
  if (!im.idle.wait_until(lk, deadline, [&] { return im.all_answered(); })) {
    return std::max<size_t>(im.answer_running_as_stopped(), 1);
  }
  im.finish_stop(lk);
  return 0;
}

}  // namespace backend
