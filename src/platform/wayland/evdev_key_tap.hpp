#pragma once
// The key tap read from the keyboard devices themselves (/dev/input/event*),
// for Wayland sessions where the user may read them. Devices are opened
// read-only and never grabbed: every application still gets every key.
// Keyboards plugged in later (or made readable later) join while it runs.
// Key codes are reported as X11 key codes (evdev code + 8), so the events
// mean exactly what the X11 tap's mean.
#include <bitset>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <linux/input-event-codes.h>
#include <memory>
#include <optional>
#include <string>

#include "platform/key_tap.hpp"

namespace platform {

// What an event device says of itself.
struct InputDeviceFacts {
  std::string name;
  std::string phys;
  uint16_t bustype = 0;
  bool key_events = false;
  std::bitset<KEY_CNT> keys;
};

// Asks an opened event device; nothing when it is no input device.
std::optional<InputDeviceFacts> read_input_device(int fd);

// The one rule for "a keyboard whose keys may be the hotkey", used by the tap
// and by the session probe: letters and the space bar, or one of the right
// modifiers the hotkeys use. Quillora's own paste keyboard never counts: its
// Ctrl+V would read as a chord on a held hotkey.
bool is_user_keyboard(const InputDeviceFacts& device);
bool evdev_is_keyboard(int fd);

struct EvdevTapOptions {
  std::string folder = "/dev/input";
  std::function<std::optional<InputDeviceFacts>(int fd)> describe = read_input_device;
};

// Whether a keyboard among the folder's event* nodes opens read-only.
bool keyboards_readable(const std::filesystem::path& folder,
                        const std::function<std::optional<InputDeviceFacts>(int fd)>& describe = read_input_device);

// The hotkey codes every evdev keyboard has (Right Control for fn too, as on
// X11).
HotkeyKeyCodes evdev_hotkey_key_codes();

// Fails when the folder cannot be watched.
support::Result<std::unique_ptr<KeyTap>> install_evdev_key_tap(EvdevTapOptions options = {});

}  // namespace platform
