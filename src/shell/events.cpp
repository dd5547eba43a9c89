/*
 * Keeps the process-wide event sink and main-thread runner behind one mutex. emit and
 * on_main_thread copy the current one out under the lock and call it unlocked, so a sink or runner
 * may itself install a new one or emit without deadlock.
 */
#include "shell/events.hpp"

#include <memory>
#include <mutex>

namespace shell {
namespace {

std::mutex g_lock;
std::shared_ptr<EventSink> g_sink;
std::shared_ptr<MainThreadRunner> g_runner;

}  // namespace

void set_event_sink(EventSink sink) {
  std::lock_guard lk(g_lock);
  g_sink = sink ? std::make_shared<EventSink>(std::move(sink)) : nullptr;
}

void set_main_thread_runner(MainThreadRunner runner) {
  std::lock_guard lk(g_lock);
  g_runner = runner ? std::make_shared<MainThreadRunner>(std::move(runner)) : nullptr;
}

void emit(std::string_view target, std::string_view name, const nlohmann::ordered_json& payload) {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lk(g_lock);
    sink = g_sink;
  }
  // The copied pointer keeps a sink that is replaced during this call alive until the call
  // returns.
  if (sink) (*sink)(target, name, payload);
}

void on_main_thread(std::function<void()> fn) {
  std::shared_ptr<MainThreadRunner> runner;
  {
    std::lock_guard lk(g_lock);
    runner = g_runner;
  }
  if (runner) {
    (*runner)(std::move(fn));
  } else {
    // With no runner installed, the work runs at once on the calling thread.
    fn();
  }
}

}  // namespace shell
