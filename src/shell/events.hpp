#pragma once
// Events to the pages and work for the main thread, reachable from any
// thread. The GTK shell installs the real sink and runner at start; tests
// install recorders. Until then events are dropped and work runs inline.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

inline constexpr std::string_view kAllWindows = "*";

// Payloads keep their members in the order they were given (the pages and
// their tests read records in a fixed order).
using EventSink =
    std::function<void(std::string_view target, std::string_view name, const nlohmann::ordered_json& payload)>;
using MainThreadRunner = std::function<void(std::function<void()>)>;

void set_event_sink(EventSink sink);
void set_main_thread_runner(MainThreadRunner runner);

// Sends `name` with `payload` to the window labelled `target` ("main",
// "overlay") or to every window (kAllWindows). Failures are ignored.
void emit(std::string_view target, std::string_view name, const nlohmann::ordered_json& payload);

// Runs `fn` on the GTK main thread (asynchronously when called elsewhere).
void on_main_thread(std::function<void()> fn);

}  // namespace shell
