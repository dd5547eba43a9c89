#include "support/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

namespace support::runtime {
namespace {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool blocking{16};
  std::vector<std::thread> workers;

  Runtime() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      workers.emplace_back([this] { io.run(); });
      workers.back().detach();
    }
  }
};

Runtime& runtime() {
  // Leaked on purpose: detached workers may still run while statics are
  // destroyed at exit.
  static Runtime* rt = new Runtime();
  return *rt;
}

struct TimerState {
  explicit TimerState(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
  std::function<void()> fn;
  std::chrono::milliseconds period{0};
};

void arm(const std::shared_ptr<TimerState>& st, std::chrono::milliseconds delay) {
  st->timer.expires_after(delay);
  st->timer.async_wait([st](const std::error_code& ec) {
    if (ec || st->cancelled) return;
    st->fn();
    if (st->period.count() > 0 && !st->cancelled) arm(st, st->period);
  });
}

}  // namespace

asio::io_context& io() { return runtime().io; }
asio::thread_pool& blocking_pool() { return runtime().blocking; }

void TimerHandle::cancel() {
  if (!state_) return;
  auto st = std::static_pointer_cast<TimerState>(state_);
  st->cancelled = true;
  asio::post(io(), [st] { st->timer.cancel(); });
}

TimerHandle after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto st = std::make_shared<TimerState>(io());
  st->fn = std::move(fn);
  arm(st, delay);
  return TimerHandle(st);
}

TimerHandle every(std::chrono::milliseconds first, std::chrono::milliseconds period, std::function<void()> fn) {
  auto st = std::make_shared<TimerState>(io());
  st->fn = std::move(fn);
  st->period = period;
  arm(st, first);
  return TimerHandle(st);
}

}  // namespace support::runtime
