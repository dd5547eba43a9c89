#pragma once
// The gesture rules: hold the hotkey to record, double-tap it for hands-free
// recording that the next press ends, press another key while holding it to
// cancel; a press-only trigger toggles hands-free recording. Pure logic over
// key events and a clock; the listener thread feeds it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "support/clock.hpp"
#include "dictation/hotkey_event.hpp"
#include "platform/key_tap.hpp"

namespace dictation {

// Set by the controller when the recording limit ended a recording; the next
// key event leaves hands-free mode.
inline std::atomic<bool> HANDS_FREE_RESET{false};

inline constexpr auto kTapMax = std::chrono::milliseconds(300);        // a hold shorter than this is a tap
inline constexpr auto kDoubleTapGap = std::chrono::milliseconds(400);  // release of a tap to the next press

// The listener's state for its whole life. Guarded by its mutex (the tap
// calls in on one thread only, so it is never contended).
struct GestureState {
  explicit GestureState(HotkeySender events_, const support::Clock& clock_ = support::steady_clock())
      : events(std::move(events_)), clock(&clock_) {}

  std::mutex lock;
  HotkeySender events;
  const support::Clock* clock;
  std::optional<support::Instant> pressed_at;
  std::optional<support::Instant> last_tap;  // release of the last hold shorter than kTapMax
  bool held = false;
  bool chorded = false;
  bool hands_free = false;
  bool swallow_release = false;
};

// The key code of the chosen hotkey: HOTKEY_CHOICE (4 or more reads as fn)
// looked up in `codes`.
uint32_t chosen_key_code(const platform::HotkeyKeyCodes& codes);

// Applies the rules to one tapped event; sends what they call for.
void on_hotkey_tap(GestureState& state, const platform::KeyTapEvent& event, const platform::HotkeyKeyCodes& codes);

}  // namespace dictation
