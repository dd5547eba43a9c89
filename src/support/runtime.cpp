/*
 * Builds the runtime lazily on the first call to runtime(): an io_context kept running by a work
 * guard and served by detached worker threads, plus a blocking pool. Timers share a TimerState
 * between the handle and the pending wait, so the state lives as long as either holds it.
 */
#include "support/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include "support/error.hpp"
#include "support/log.hpp"

namespace support::runtime {
namespace {

std::atomic<unsigned> g_requested_workers{0};
std::atomic<bool> g_started{false};

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool blocking{16};
  std::vector<std::thread> workers;

  unsigned count = 0;

  Runtime() {
    const unsigned requested = g_requested_workers.load();
    // An unknown core count (0) becomes 2 and 8 cores become 4; a count set through testing wins.
    const unsigned n = requested ? requested : std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    count = n;
    // From here set_worker_count refuses, since the workers are about to exist.
    g_started = true;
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
    // A cancelled wait completes with an error; the flag also covers a wait that had already fired
    // when cancel ran.
    if (ec || st->cancelled) return;
    // A throw here would end the process from a worker thread.
    try {
      st->fn();
    } catch (...) {
      log("runtime", exception_error("a timed task failed", std::current_exception()).chain());
    }
    // expires_after counts from now, so the next run comes one period after fn returns, not after
    // its start; every with a zero period runs once.
    if (st->period.count() > 0 && !st->cancelled) arm(st, st->period);
  });
}

}  // namespace

asio::io_context& io() { return runtime().io; }
asio::thread_pool& blocking_pool() { return runtime().blocking; }
unsigned worker_count() { return runtime().count; }

bool testing::set_worker_count(unsigned n) {
  if (g_started.load() || n == 0) return false;
  g_requested_workers = n;
  return true;
}

void TimerHandle::cancel() {
  if (!state_) return;
  auto st = std::static_pointer_cast<TimerState>(state_);
  // The flag is set first so a body not yet run is skipped even if the posted timer cancel comes
  // too late.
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
