#pragma once
// A plain thread with the application's 2 MiB stack (std::thread cannot set
// one). Destroying a joinable OsThread detaches it.
#include <pthread.h>

#include <functional>
#include <string>

namespace support {

class OsThread {
 public:
  OsThread() = default;
  OsThread(OsThread&& o) noexcept : id_(o.id_), joinable_(o.joinable_) { o.joinable_ = false; }
  OsThread& operator=(OsThread&& o) noexcept {
    if (this != &o) {
      detach();
      id_ = o.id_;
      joinable_ = o.joinable_;
      o.joinable_ = false;
    }
    return *this;
  }
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;
  ~OsThread() { detach(); }

  // Starts `body`; a thread that cannot be created stops the process with the
  // internal error "failed to spawn thread".
  static OsThread spawn(std::function<void()> body);

  bool joinable() const { return joinable_; }
  // Waits for the end; a refused wait stops the process ("failed to join thread: ...").
  void join();
  void detach();

 private:
  pthread_t id_{};
  bool joinable_ = false;
};

// Starts `body` detached.
void spawn_detached(std::function<void()> body);

}  // namespace support
