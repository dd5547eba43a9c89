/*
 * Serves files under /models/ from a loopback httplib server that the constructor starts. Each
 * request counts the last path segment and looks it up. The body is streamed in pieces of at most
 * 64 KiB, either from stored bytes or, when size is set, from bytes computed from the offset.
 * cut_at drops the connection at an offset. stall_at blocks the stream on a condition variable
 * until release_stalls(), which the destructor also calls after stop().
 */
#include "support/fake_model_repo.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace testsupport {

struct FakeModelRepo::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex lock;
  std::condition_variable released_cv;
  bool released = false;
  std::map<std::string, std::shared_ptr<const RepoFile>> files;
  std::map<std::string, int> counts;

  // When size is given no body is stored and each byte is computed from its offset: offset 1 gives
  // (131 + 7) & 0xFF = 138.
  static char byte_at(const RepoFile& f, uint64_t i) {
    return f.size ? static_cast<char>((i * 131 + 7) & 0xFF) : f.body[static_cast<size_t>(i)];
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // The name is the text after the last '/', so "/models/a/b.bin" is counted and looked up as
    // "b.bin".
    const std::string name = req.path.substr(req.path.rfind('/') + 1);
    std::shared_ptr<const RepoFile> file;
    {
      std::lock_guard lk(lock);
      ++counts[name];
      if (auto it = files.find(name); it != files.end()) file = it->second;
    }
    if (!file) {
      res.status = 404;
      res.set_content("Entry not found", "text/plain");
      return;
    }
    res.status = file->status;
    if (file->status >= 400) {
      res.set_content("error " + std::to_string(file->status), "text/plain");
      return;
    }
    const uint64_t total = file->size.value_or(file->body.size());
    auto provide = [this, file, total](size_t offset, httplib::DataSink& sink) -> bool {
      // Any offset at or past cut_at returns false, which abandons the response partway through
      // the body.
      if (file->cut_at && offset >= *file->cut_at) return false;  // drop the connection
      if (file->stall_at && offset >= *file->stall_at) {
        std::unique_lock lk(lock);
        // released stays true once set, so after release_stalls() every later stall passes at
        // once.
        released_cv.wait(lk, [&] { return released; });
        // After stop(), returning false ends the transfer so the destructor's join can finish.
        if (!server.is_running()) return false;
      }
      if (offset >= total) {
        sink.done();
        return true;
      }
      uint64_t end = std::min<uint64_t>(total, offset + 64 * 1024);
      // Each piece ends at cut_at or stall_at, so the next call starts exactly there. With
      // stall_at 100000 the pieces are 65536 bytes, then 34464, then the wait.
      if (file->cut_at && *file->cut_at > offset) end = std::min(end, *file->cut_at);
      if (file->stall_at && *file->stall_at > offset) end = std::min(end, *file->stall_at);
      std::string piece;
      piece.reserve(static_cast<size_t>(end - offset));
      for (uint64_t i = offset; i < end; ++i) piece.push_back(byte_at(*file, i));
      return sink.write(piece.data(), piece.size());
    };
    // send_length announces the total length in advance; otherwise the body goes out chunked with
    // no length.
    if (file->send_length) {
      res.set_content_provider(static_cast<size_t>(total), "application/octet-stream",
                               [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    } else {
      res.set_chunked_content_provider("application/octet-stream", [provide](size_t offset, httplib::DataSink& sink) {
        return provide(offset, sink);
      });
    }
  }
};

FakeModelRepo::FakeModelRepo(int port) : impl_(std::make_unique<Impl>()) {
  impl_->server.Get(R"(/models/.*)", [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
  if (port > 0) {
    // A failed bind gives -1, so the check below throws.
    impl_->port = impl_->server.bind_to_port("127.0.0.1", port) ? port : -1;
  } else {
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  }
  if (impl_->port <= 0)
    throw std::runtime_error("the model repository could not bind loopback port " + std::to_string(port));
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeModelRepo::~FakeModelRepo() {
  // stop() comes first, so stalled providers woken by release_stalls see the server is not
  // running, return false and let the join finish.
  impl_->server.stop();
  release_stalls();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeModelRepo::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/models/"; }

void FakeModelRepo::serve(const std::string& name, RepoFile file) {
  std::lock_guard lk(impl_->lock);
  impl_->files[name] = std::make_shared<const RepoFile>(std::move(file));
}

int FakeModelRepo::requests(const std::string& name) const {
  std::lock_guard lk(impl_->lock);
  auto it = impl_->counts.find(name);
  return it == impl_->counts.end() ? 0 : it->second;
}

void FakeModelRepo::release_stalls() {
  {
    std::lock_guard lk(impl_->lock);
    impl_->released = true;
  }
  impl_->released_cv.notify_all();
}

}  // namespace testsupport
