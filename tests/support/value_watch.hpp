#pragma once
// Samples a value (the focused window, the active X11 window) every 100 ms
// on a thread of its own for as long as it lives, and keeps every value
// seen: a test then asserts that nothing else ever held it.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

class ValueWatch {
 public:
  explicit ValueWatch(std::function<std::string()> read)
      : read_(std::move(read)), thread_([this] {
          while (!stop_) {
            const std::string value = read_();
            {
              std::lock_guard lk(lock_);
              seen_.insert(value);
              ++samples_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~ValueWatch() { finish(); }
  ValueWatch(const ValueWatch&) = delete;
  ValueWatch& operator=(const ValueWatch&) = delete;

  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::set<std::string> seen() {
    std::lock_guard lk(lock_);
    return seen_;
  }
  int samples() {
    std::lock_guard lk(lock_);
    return samples_;
  }

 private:
  std::function<std::string()> read_;
  std::mutex lock_;
  std::set<std::string> seen_;
  int samples_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
