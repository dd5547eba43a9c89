#include "dictation/gestures.hpp"

#include "dictation/hotkey_choice.hpp"

namespace dictation {

uint32_t chosen_key_code(const platform::HotkeyKeyCodes& codes) {
  uint8_t choice = HOTKEY_CHOICE.load(std::memory_order_relaxed);
  if (choice >= codes.size()) choice = 0;
  return codes[choice];
}

void on_hotkey_tap(GestureState& st, const platform::KeyTapEvent& event, const platform::HotkeyKeyCodes& codes) {
  std::lock_guard lk(st.lock);
  if (HANDS_FREE_RESET.exchange(false)) st.hands_free = false;
  const uint32_t hotkey = chosen_key_code(codes);

  if (event.kind == platform::KeyTapEvent::Kind::KeyDown) {
    if (st.held && !st.chorded && !st.hands_free && !st.swallow_release) {
      st.chorded = true;
      st.events.send(HotkeyEvent::Chord);
    }
    return;
  }

  if (event.kind == platform::KeyTapEvent::Kind::Toggle) {
    // A shortcut that fires on press only: its press starts hands-free as
    // a double tap does, and its next press ends it as a press ends
    // hands-free. While the key itself is held, its release decides.
    if (st.held) return;
    st.last_tap.reset();
    if (st.hands_free) {
      st.hands_free = false;
      st.events.send(HotkeyEvent::Release);
      return;
    }
    st.chorded = false;
    st.hands_free = true;
    st.events.send(HotkeyEvent::Press);
    st.events.send(HotkeyEvent::HandsFree);
    return;
  }

  // A modifier changed: only the hotkey itself matters (Shift and the like
  // are ignored, so they neither chord nor cancel).
  if (hotkey == 0 || event.key_code != hotkey) return;
  const support::Instant now = st.clock->now();
  if (event.down) {
    if (st.held) return;
    st.held = true;
    st.pressed_at = now;
    if (st.hands_free) {
      st.hands_free = false;
      st.swallow_release = true;
      st.events.send(HotkeyEvent::Release);
      return;
    }
    st.chorded = false;
    st.events.send(HotkeyEvent::Press);
    if (st.last_tap && now - *st.last_tap <= kDoubleTapGap) {
      st.hands_free = true;
      st.last_tap.reset();
      st.events.send(HotkeyEvent::HandsFree);
    }
    return;
  }
  if (!st.held) return;
  st.held = false;
  const bool swallowed = std::exchange(st.swallow_release, false);
  if (swallowed || st.chorded || st.hands_free) return;
  if (st.pressed_at && now - *st.pressed_at < kTapMax) {
    st.last_tap = now;
  } else {
    st.last_tap.reset();
  }
  st.events.send(HotkeyEvent::Release);
}

}  // namespace dictation
