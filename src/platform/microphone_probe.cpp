/*
 * Keeps one shared state under a lock: answer() launches the check on a detached thread, and that
 * thread writes its result back and wakes any waiters. A new check starts only when none is
 * running and either none has finished or the last one started max_age ago or more.
 */
#include "platform/microphone_probe.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

struct MicrophoneProbe::State {
  Params params;
  std::mutex lock;
  std::condition_variable done;
  bool running = false;
  bool finished = false;  // a check has finished
  bool present = false;   // its answer
  std::chrono::steady_clock::time_point started{};
};

MicrophoneProbe::MicrophoneProbe(Params params) : state_(std::make_shared<State>()) {
  state_->params = std::move(params);
}

bool MicrophoneProbe::answer() {
  State& s = *state_;
  std::unique_lock lk(s.lock);
  const auto now = std::chrono::steady_clock::now();
  if (!s.running && (!s.finished || now - s.started >= s.params.max_age)) {
    s.running = true;
    s.started = now;
    std::thread([state = state_] {
      const bool present = state->params.check();
      std::lock_guard l(state->lock);
      state->running = false;
      state->finished = true;
      state->present = present;
      state->done.notify_all();
    }).detach();
  }
  // Only answers before the first finish wait here; the predicate skips spurious wakeups, and a
  // timeout leaves finished false, so the answer is false.
  if (!s.finished) s.done.wait_for(lk, s.params.first_wait, [&] { return s.finished; });
  return s.finished && s.present;
}

}  // namespace platform
