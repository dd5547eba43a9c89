#include "backend/event_server.hpp"

#include <arpa/inet.h>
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

// One request on a connection, from its head to its answer.
struct Exchange {
  bool judged = false;
  bool dispatched = false;
  size_t body_limit = 0;
  std::string raw;  // the request as the routes read it: head, then body
  std::string body;
  Answer answer;
  bool answered = false;  // by a worker; the connection can resume
  bool counted = false;   // among the answers stop() waits to see sent
};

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

MHD_Result collect_arg(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::string*>(cls);
  *query += query->empty() ? "?" : "&";
  *query += key;
  if (value) {
    *query += '=';
    *query += value;
  }
  return MHD_YES;
}

}  // namespace

struct EventServer::Impl {
  HttpServer& routes;
  HeadCheck check;
  EventLimits limits;
  MHD_Daemon* daemon = nullptr;
  int port = 0;

  std::mutex mutex;
  std::condition_variable wake;    // workers: a job or the end
  std::condition_variable idle;    // stop(): no job left
  std::deque<std::pair<MHD_Connection*, Exchange*>> jobs;
  size_t running = 0;
  std::vector<int> answering;  // the sockets of the requests workers answer now
  size_t unsent = 0;  // dispatched requests whose answer is not yet sent
  bool stopping = false;
  bool ended = false;
  int listener = -1;  // handed back by the quiesced daemon
  std::vector<std::thread> workers;

  Impl(HttpServer& r, HeadCheck c, EventLimits l) : routes(r), check(std::move(c)), limits(l) {}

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

  // A refusal from the head: its body is never read and the connection ends.
  static MHD_Result refuse(MHD_Connection* c, Exchange* x, const Reply& reply) {
    x->answered = true;
    Answer a = answer_of(reply);
    a.close = true;
    return queue(c, a);
  }

  MHD_Result on_request(MHD_Connection* c, const char* url, const char* method, const char* version,
                        const char* upload, size_t* upload_size, void** slot) {
    auto* x = static_cast<Exchange*>(*slot);
    if (!x) {
      x = new Exchange;
      *slot = x;
      return judge(c, x, url, method, version);
    }
    if (x->answered && !x->dispatched) {
      *upload_size = 0;  // a refusal was queued; nothing more is taken
      return MHD_YES;
    }
    if (*upload_size > 0) {
      if (x->body.size() + *upload_size > x->body_limit)
        return refuse(c, x, Reply::json_body(413, ojson{{"code", 413}, {"message", "The request body is too large"}}));
      x->body.append(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    if (!x->dispatched) {
      x->dispatched = true;
      x->raw += "Content-Length: " + std::to_string(x->body.size()) + "\r\n\r\n";
      x->raw += x->body;
      x->body = std::string();
      std::lock_guard lk(mutex);
      if (stopping) {
        x->answered = true;
        x->answer = answer_of(Reply::json_body(503, ojson{{"error", "shutting_down"},
                                                          {"message", "The server is stopping."}}));
        x->answer.close = true;
        return queue(c, x->answer);
      }
      MHD_suspend_connection(c);
      ++unsent;
      x->counted = true;
      jobs.emplace_back(c, x);
      wake.notify_one();
      return MHD_YES;
    }
    return queue(c, x->answer);
  }

  MHD_Result judge(MHD_Connection* c, Exchange* x, const char* url, const char* method, const char* version) {
    httplib::Request head;
    head.method = method;
    head.path = url;
    HeadFields fields{&head};
    MHD_get_connection_values(c, MHD_HEADER_KIND, collect_header, &fields);
    std::string query;
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect_arg, &query);
    head.target = head.path + query;
    if (fields.count > limits.headers)
      return refuse(c, x, Reply::json_body(431, ojson{{"code", 431}, {"message", "Too many header fields"}}));
    HeadVerdict verdict = check(head);
    if (verdict.refusal) return refuse(c, x, *verdict.refusal);
    x->body_limit = verdict.body_limit;
    if (head.has_header("Content-Length")) {
      const auto text = head.get_header_value("Content-Length");
      size_t n = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size() || n > x->body_limit)
        return refuse(c, x, Reply::json_body(413, ojson{{"code", 413}, {"message", "The request body is too large"}}));
    }
    // The head as the routes read it; the body's framing is the event loop's.
    x->raw = std::string(method) + " " + head.target + " " + (version && *version ? version : "HTTP/1.1") + "\r\n";
    for (const auto& [name, value] : head.headers) {
      if (same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding") || same_name(name, "Connection") ||
          same_name(name, "Expect"))
        continue;
      x->raw += name + ": " + value + "\r\n";
    }
    x->raw += "Connection: close\r\n";
    return MHD_YES;
  }

  void sent() {
    std::lock_guard lk(mutex);
    if (--unsent == 0) idle.notify_all();
  }

  void work() {
    for (;;) {
      std::pair<MHD_Connection*, Exchange*> job;
      int fd = -1;
      bool refused;
      {
        std::unique_lock lk(mutex);
        wake.wait(lk, [&] { return ended || !jobs.empty(); });
        if (jobs.empty()) return;
        job = jobs.front();
        jobs.pop_front();
        ++running;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(job.first, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info) fd = info->connect_fd;
        answering.push_back(fd);
        refused = stopping;
      }
      auto [c, x] = job;
      if (refused) {
        x->answer = answer_of(Reply::json_body(503, ojson{{"error", "shutting_down"},
                                                          {"message", "The server is stopping."}}));
        x->answer.close = true;
      } else {
        const ServingSocket serving(fd);
        try {
          x->answer = parse_answer(routes.answer_bytes(x->raw));
        } catch (...) {
          x->answer = answer_of(Reply::auth_error(500, "unexpected_failure", "Unexpected failure, please try again later."));
        }
      }
      x->raw = std::string();
      x->answered = true;
      {
        std::lock_guard lk(mutex);
        std::erase(answering, fd);
        MHD_resume_connection(c);
        --running;
        if (running == 0 && jobs.empty()) idle.notify_all();
      }
    }
  }

  // Refuses new work and lets running work know; once however often called.
  void begin_stop(const std::function<void()>& on_stopping) {
    {
      std::lock_guard lk(mutex);
      if (stopping) return;
    }
    listener = MHD_quiesce_daemon(daemon);
    {
      std::lock_guard lk(mutex);
      stopping = true;
    }
    set_server_stopping(true);
    if (on_stopping) on_stopping();
  }

  bool all_answered() const { return running == 0 && jobs.empty(); }

  // Under `mutex`, for requests whose work outlives the stop (and any not
  // yet taken by a worker); how many there were. The client gets
  // the answer a queued request gets, and the end of the stream after it, so
  // that nothing the worker makes later reaches it. The worker no longer
  // writes to the socket once the server is stopping.
  size_t answer_running_as_stopped() {
    const std::string body = ojson{{"error", "shutting_down"}, {"message", "The server is stopping."}}.dump();
    const std::string bytes = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::vector<int> fds = answering;
    for (const auto& [c, x] : jobs) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info) fds.push_back(info->connect_fd);
    }
    for (int fd : fds) {
      if (fd < 0) continue;
      (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(fd, SHUT_WR);
    }
    return fds.size();
  }

  // Once every request is answered: ends the workers and the event loop.
  void finish_stop(std::unique_lock<std::mutex>& lk) {
    ended = true;
    wake.notify_all();
    // The answers just made are sent before the connections close.
    idle.wait_for(lk, std::chrono::milliseconds(500), [&] { return unsent == 0; });
    lk.unlock();
    for (auto& t : workers) t.join();
    workers.clear();
    MHD_stop_daemon(daemon);
    if (listener >= 0) ::close(listener);
    listener = -1;
    daemon = nullptr;
    stopping = false;
    ended = false;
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
  if (x->counted) static_cast<EventServer::Impl*>(cls)->sent();
  delete x;
  *slot = nullptr;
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
      im.limits.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, im.limits.per_client,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, im.limits.connection_memory, MHD_OPTION_CONNECTION_TIMEOUT,
      im.limits.idle_timeout_s, MHD_OPTION_NOTIFY_COMPLETED, on_completed, impl_.get(), MHD_OPTION_UNESCAPE_CALLBACK,
      keep_escapes, nullptr, MHD_OPTION_END);
  if (!im.daemon) return false;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(im.daemon, MHD_DAEMON_INFO_BIND_PORT);
  im.port = info ? info->port : port;
  for (size_t i = 0; i < im.limits.workers; ++i) im.workers.emplace_back([raw = impl_.get()] { raw->work(); });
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
