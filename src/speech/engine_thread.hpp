#pragma once
// The one thread of the process that runs the engine's computations.
//
// whisper.cpp's workers (an OpenMP team) belong to the thread that starts a
// computation and stay with it, idle, for as long as that thread lives. Passes
// asked for from many threads (the live text's, the release's, the back end's
// requests) each left such a team behind, and once the process holds more
// workers than CPUs every worker sleeps at each of a pass's many barriers
// instead of spinning: on 8 CPUs a pass took 2.4 times as long as the same
// pass in a process that only ever ran it from one thread.
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace speech {

// Runs `work` on the engine thread (started on first use, never joined) and
// waits for it; an exception it throws is thrown here. Calls from several
// threads take their turns. Called on the engine thread itself, runs inline.
void run_on_engine_thread(const std::function<void()>& work);

template <class F>
auto on_engine_thread(F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    run_on_engine_thread([&] { f(); });
  } else {
    std::optional<R> result;
    run_on_engine_thread([&] { result.emplace(f()); });
    return std::move(*result);
  }
}

}  // namespace speech
