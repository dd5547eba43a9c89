#pragma once
// The async task runtime: one Asio io_context served by a few worker threads
// for tasks and timers, and a separate pool for blocking work (engine runs,
// the sign-in listener, permission waits). Created on first use and never
// joined: the process exits without waiting for it.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace support::runtime {

asio::io_context& io();
asio::thread_pool& blocking_pool();

// How many worker threads serve tasks and timers (2 to 4 by the core count).
unsigned worker_count();

namespace testing {
// The number of worker threads the runtime starts with; takes effect only
// before its first use. True when it did.
bool set_worker_count(unsigned n);
}  // namespace testing

// Runs `fn` as a task on the worker threads; the future is its join handle.
template <class F>
auto spawn(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto fut = task->get_future();
  asio::post(io(), [task] { (*task)(); });
  return fut;
}

// Runs `fn` on the blocking pool.
template <class F>
auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto fut = task->get_future();
  asio::post(blocking_pool(), [task] { (*task)(); });
  return fut;
}

// A timer that can be stopped; destroying the handle does not stop it.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<void> state) : state_(std::move(state)) {}
  void cancel();
 private:
  std::shared_ptr<void> state_;
};

// Timer bodies run on the worker threads; one that throws is logged with its
// causes under "[runtime]" and a periodic timer keeps its schedule.

// Runs `fn` once after `delay`.
TimerHandle after(std::chrono::milliseconds delay, std::function<void()> fn);

// Runs `fn` after `first`, then every `period`, until cancelled.
TimerHandle every(std::chrono::milliseconds first, std::chrono::milliseconds period, std::function<void()> fn);

}  // namespace support::runtime
