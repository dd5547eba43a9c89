#include "support/update_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

struct UpdateServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex lock;
  std::condition_variable stopping_cv;
  bool stopping = false;
  // Keyed by the exact request path; const shared_ptrs let a response in progress keep its file
  // while serve() replaces the entry.
  std::map<std::string, std::shared_ptr<const ServedFile>> files;
  std::vector<SeenRequest> seen;

  // A stalled response waits here until the server stops.
  void wait_for_stop() {
    std::unique_lock lk(lock);
    // Bounded to 30 s, so a stalled response ends even if the server is never stopped.
    stopping_cv.wait_for(lk, std::chrono::seconds(30), [this] { return stopping; });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<const ServedFile> file;
    {
      std::lock_guard lk(lock);
      // Every request is recorded, the ones answered 404 included.
      seen.push_back({req.path, req.get_header_value("Accept"), req.get_header_value("User-Agent")});
      auto it = files.find(req.path);
      if (it != files.end()) file = it->second;
    }
    if (!file) {
      res.status = 404;
      res.set_content("no such file", "text/plain");
      return;
    }
    res.status = file->status;
    // Called again and again with the number of bytes already sent. Example: body 10000, piece
    // 4096, stall_after 5000 writes 4096, then min(4096, 904, 5904) = 904, then at offset 5000
    // waits and breaks the connection.
    auto provide = [this, file](size_t offset, httplib::DataSink& sink) {
      const size_t limit = file->stall_after.value_or(file->body.size());
      if (offset >= limit) {
        if (offset < file->body.size()) {
          wait_for_stop();
          return false;  // the connection breaks without the rest
        }
        sink.done();
        return true;
      }
      const size_t n = std::min({file->piece, limit - offset, file->body.size() - offset});
      return sink.write(file->body.data() + offset, n);
    };
    // With a length the response carries Content-Length and the provider's length argument is
    // ignored; without one it is sent chunked.
    if (file->send_length) {
      res.set_content_provider(file->body.size(), file->content_type,
                               [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    } else {
      res.set_chunked_content_provider(file->content_type, provide);
    }
  }
};

UpdateServer::UpdateServer(int port) : impl_(std::make_unique<Impl>()) {
  // One route matching every path, so unknown paths reach handle() and get its 404.
  impl_->server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
  // No SO_REUSEPORT (the library's default): a port in use must fail to bind,
  // not be shared with another server.
  impl_->server.set_socket_options([](int sock) {
    int yes = 1;
    // Only SO_REUSEADDR is set on the socket.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port) {
    if (!impl_->server.bind_to_port("127.0.0.1", port))
      throw std::runtime_error("the update server could not bind 127.0.0.1:" + std::to_string(port));
    impl_->port = port;
  } else {
    // bind_to_any_port returns the chosen port, or a value not above 0 on failure, which the check
    // below catches.
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  }
  if (impl_->port <= 0) throw std::runtime_error("the update server could not bind a loopback port");
  // The thread uses `this`, so the destructor must join it before impl_ goes away.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() does nothing before the accept loop runs: wait for it.
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

UpdateServer::~UpdateServer() {
  {
    std::lock_guard lk(impl_->lock);
    // Set under the lock and notified before stop(): otherwise a stalled response would hold the
    // join below for up to 30 s.
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int UpdateServer::port() const { return impl_->port; }

std::string UpdateServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void UpdateServer::serve(const std::string& path, ServedFile file) {
  std::lock_guard lk(impl_->lock);
  // A response already streaming keeps the file it started with.
  impl_->files[path] = std::make_shared<const ServedFile>(std::move(file));
}

void UpdateServer::set_manifest(const std::string& json, int status) {
  ServedFile f;
  f.body = json;
  f.status = status;
  f.content_type = "application/json";
  // The body is sent with any status, a 500 for example.
  serve("/updates/latest.json", std::move(f));
}

std::vector<SeenRequest> UpdateServer::requests() const {
  std::lock_guard lk(impl_->lock);
  // A copy, so the caller reads it without the lock.
  return impl_->seen;
}

int UpdateServer::count(std::string_view path) const {
  std::lock_guard lk(impl_->lock);
  return static_cast<int>(std::count_if(impl_->seen.begin(), impl_->seen.end(),
                                        [&](const SeenRequest& r) { return r.path == path; }));
}

}  // namespace testsupport
