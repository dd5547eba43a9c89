#pragma once
// The key tap read from the keyboard devices themselves (/dev/input/event*),
// for Wayland sessions where the user may read them. Devices are opened
// read-only and never grabbed: every application still gets every key.
// Keyboards plugged in later (or made readable later) join while it runs.
// Key codes are reported as X11 key codes (evdev code + 8), so the events
// mean exactly what the X11 tap's mean.
#include <functional>
#include <memory>
#include <string>

#include "platform/key_tap.hpp"

namespace platform {

// Whether an opened event device is a keyboard (asks the device for its keys).
bool evdev_is_keyboard(int fd);

struct EvdevTapOptions {
  std::string folder = "/dev/input";
  std::function<bool(int fd)> is_keyboard = evdev_is_keyboard;
};

// The hotkey codes every evdev keyboard has (Right Control for fn too, as on
// X11).
HotkeyKeyCodes evdev_hotkey_key_codes();

// Fails when the folder cannot be watched.
support::Result<std::unique_ptr<KeyTap>> install_evdev_key_tap(EvdevTapOptions options = {});

}  // namespace platform
