#pragma once
// A listen-only view of the keyboard: every key going down, and the modifier
// keys going down and up (as flag changes, so pressing Shift is not a "key
// down"). Nothing is consumed; other applications see every key unchanged.
// Linux: XInput2 raw key events on the root window, on an own X connection;
// on Wayland the keyboard devices, the desktop's shortcut portal or the
// compositor's own key bindings (see hotkey_route()).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hotkey_wire.hpp"
#include "support/error.hpp"

namespace platform {

struct KeyTapEvent {
  enum class Kind : uint8_t {
    KeyDown,       // a key that is not a modifier went down
    FlagsChanged,  // a modifier key went down (down = true) or up
    Toggle,        // a press-only trigger (a desktop shortcut that fires on
                   // press only): starts hands-free recording or ends it
  };
  Kind kind;
  uint32_t key_code;
  bool down;
};

// The key codes of the four hotkey choices, in store::Hotkey order (fn,
// right_command, right_option, right_control); 0 where the keymap has none.
using HotkeyKeyCodes = std::array<uint32_t, 4>;

class KeyTap {
 public:
  virtual ~KeyTap() = default;
  // The key codes as the keymap has them now (refreshed when it changes).
  virtual HotkeyKeyCodes hotkey_key_codes() const = 0;
  // Delivers events on the calling thread until stop() or until the tap
  // breaks; the error says why it ended (never "success" while running).
  virtual support::Result<void> run(const std::function<void(const KeyTapEvent&)>& on_event) = 0;
  // Any thread: makes run() return.
  virtual void stop() = 0;
};

// Installs the tap; the error says why it could not be (no display, no
// XInput 2.2).
support::Result<std::unique_ptr<KeyTap>> install_key_tap();

// Where the hotkey comes from in this session.
enum class HotkeyRoute : uint8_t {
  X11,      // XInput2 on the X server
  Devices,  // the keyboard devices (/dev/input), read-only
  Portal,   // the desktop's GlobalShortcuts portal: a chord, no chord-cancel
  Command,  // the compositor runs `quillora-hotkey press|release|toggle`
};

struct HotkeyRouteInfo {
  HotkeyRoute route = HotkeyRoute::X11;
  // Portal: the chord standing in for each hotkey choice (store::Hotkey
  // order), as the user types it; empty otherwise.
  std::array<std::string, 4> chords;
  // Command route on a desktop whose shortcuts fire on press only: each
  // `quillora-hotkey toggle` starts or ends hands-free; no hold-to-talk.
  bool press_only = false;
};

// Decided from platform::session(); the commands' route while a shortcut
// portal that failed to serve the hotkey hands over to them.
HotkeyRouteInfo hotkey_route();
const char* route_name(HotkeyRoute route);

// The compositor's press (down) or release of the hotkey, handed over by
// `quillora-hotkey press|release`, or a press-only shortcut's
// `quillora-hotkey toggle`, stamped with the instant its command started
// (hotkey_stamp_now(); now when not given). Reaches the listener when the
// command route is in use; otherwise it is logged and dropped. Any thread.
void deliver_hotkey_command(HotkeyCommand command, int64_t stamp_ns);
void deliver_hotkey_command(HotkeyCommand command);

}  // namespace platform
