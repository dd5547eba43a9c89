#include "dictation/overlay.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/frontmost_app.hpp"
#include "shell/events.hpp"
#include "shell/windows.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace dictation {
namespace {

// Counts HUD states, so a late "the page has hidden the pill" timer can tell
// that a newer state came meanwhile.
std::atomic<uint64_t> hud_generation{0};

// The page's own hide timers, plus the fade (its longest transition takes
// 340 ms; a window unmapped sooner keeps it half done until the next use).
constexpr auto kFade = std::chrono::milliseconds(500);
constexpr auto kDoneHide = std::chrono::milliseconds(700) + kFade;
constexpr auto kErrorHide = std::chrono::milliseconds(4500) + kFade;
constexpr auto kBusyHide = std::chrono::milliseconds(kBusyNoticeMs) + kFade;

// Whether the last state other than the "busy" notice keeps the pill up by
// itself (a recording or a transcription); after the notice the page goes
// back to it, or hides the pill when there is nothing to go back to.
std::atomic<bool> lasting_state{false};

void set_active(bool active) {
  if (auto backend = shell::window_backend()) backend->set_overlay_active(active);
}

}  // namespace

void emit_hud(std::string_view state, std::string_view message) {
  const uint64_t gen = ++hud_generation;
  nlohmann::ordered_json payload = {{"state", std::string(state)}, {"message", std::string(message)}};
  // The shell maps the overlay (where it must) before the page gets the state.
  const bool notice = state == "busy";
  if (!notice) lasting_state.store(state == "listening" || state == "locked" || state == "thinking");
  if (state == "hidden") {
    set_active(false);
  } else {
    set_active(true);
    if (state == "done" || state == "error" || (notice && !lasting_state.load())) {
      // Decided on the main thread, where the shell applies the states in the
      // order they were sent: a state sent after this check comes after the
      // hide, so a new recording is never hidden by an old timer.
      const auto hide_after = state == "done" ? kDoneHide : notice ? kBusyHide : kErrorHide;
      support::runtime::after(std::chrono::duration_cast<std::chrono::milliseconds>(hide_after),
                              [gen] {
                                shell::on_main_thread([gen] {
                                  if (hud_generation.load() == gen) set_active(false);
                                });
                              });
    }
  }
  shell::emit("overlay", "hud", payload);
}

nlohmann::json level_payload(float level) {
  if (!std::isfinite(level)) return nullptr;
  // The double nearest to the float's shortest text prints as that text.
  return std::strtod(support::format_f32(level).c_str(), nullptr);
}

void place_overlay(shell::WindowBackend* backend) {
  if (!backend || !backend->exists("overlay")) return;
  const auto display = backend->monitor_under_pointer();
  if (!display) return;  // no display: the overlay stays where it was
  shell::Rect r = *display;
  r.width = std::max(0, r.width);
  r.height = std::max(0, r.height);
  backend->set_geometry("overlay", r);
}

void place_overlay() { place_overlay(shell::window_backend().get()); }

std::string target_app_thread() {
  std::string name = platform::frontmost_app_name();
  place_overlay();
  emit_hud("listening");
  return name;
}

bool LevelPacer::try_send() {
  const support::Instant now = clock_.now();
  std::lock_guard lk(lock_);
  if (last_ && now - *last_ < period_) return false;
  last_ = now;
  return true;
}

std::chrono::nanoseconds LevelPacer::until_next() const {
  const support::Instant now = clock_.now();
  std::lock_guard lk(lock_);
  if (!last_) return std::chrono::nanoseconds(0);
  const auto next = *last_ + period_;
  return next > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(next - now)
                    : std::chrono::nanoseconds(0);
}

void level_meter_thread(std::shared_ptr<LevelCell> level, std::shared_ptr<std::atomic<bool>> stop) {
  // One pacer for the whole process: a meter still ending while the next
  // recording's starts does not double the rate.
  static LevelPacer pacer(support::steady_clock());
  if (stop->load()) return;
  while (true) {
    if (pacer.try_send()) shell::emit("overlay", "level", level_payload(level->load()));
    std::this_thread::sleep_for(std::max(pacer.until_next(), std::chrono::nanoseconds(std::chrono::milliseconds(1))));
    if (stop->load()) return;
  }
}

}  // namespace dictation
