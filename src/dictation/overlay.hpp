#pragma once
// The overlay's native side: the HUD state events, the level events of the
// meter, the overlay's placement over the display under the pointer, and the
// target-app step at the start of each recording.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/clock.hpp"
#include "dictation/resampler.hpp"

namespace shell {
class WindowBackend;
}

namespace dictation {

// Emits `hud` {"state", "message"} to the overlay. Also tells the shell
// whether the overlay has something to show: yes while a recording or a
// transcription runs, no after "hidden", and no once the page has hidden
// the pill by itself after "done" (700 ms) or "error" (4,500 ms). "busy" is
// a short notice (a press while the last dictation is at work): the page
// shows it for kBusyNoticeMs, then what it showed before.
void emit_hud(std::string_view state, std::string_view message = "");
inline constexpr int kBusyNoticeMs = 1500;

// The `level` payload: the shortest decimal form that reads back as the same
// float (0.0 for silence); null when not finite.
nlohmann::json level_payload(float level);

// Moves the overlay over the display under the pointer; never fails (a
// missing window or display leaves it where it is).
void place_overlay(shell::WindowBackend* backend);
void place_overlay();

// Body of the target-app thread: the frontmost application's name (or ""),
// then the overlay placed and HUD "listening".
std::string target_app_thread();

// `level` events leave at most once per period: 20 a second, enough for a
// meter the page draws 12 times a second, however many meters run. Each one
// costs the overlay's web process about a millisecond.
inline constexpr std::chrono::milliseconds kLevelPeriod{50};

// Spaces the level events of every meter together. Any thread.
class LevelPacer {
 public:
  explicit LevelPacer(const support::Clock& clock, std::chrono::nanoseconds period = kLevelPeriod)
      : clock_(clock), period_(period) {}
  // Whether an event may leave now; if so, it counts as sent.
  bool try_send();
  // How long until the next event may leave (zero: now).
  std::chrono::nanoseconds until_next() const;

 private:
  const support::Clock& clock_;
  const std::chrono::nanoseconds period_;
  mutable std::mutex lock_;
  std::optional<support::Instant> last_;
};

// Body of the level-meter thread: `level` 20 times a second (the first
// at once unless another meter just sent one) until `stop` is set.
void level_meter_thread(std::shared_ptr<LevelCell> level, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace dictation
