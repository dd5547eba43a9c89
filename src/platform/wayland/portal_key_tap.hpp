#pragma once
// The key tap through the desktop's GlobalShortcuts portal: one shortcut per
// hotkey key, each with a chord as its preferred trigger (a portal trigger is
// never a single modifier key). Activated reads as the key going down,
// Deactivated as it coming up; the desktop's key repeat (Activated again
// while down) is dropped. No other key is seen, so a chord cannot cancel.
#include <chrono>
#include <cstddef>
#include <string>

#include "platform/key_tap.hpp"

namespace platform {

// The shortcut id and preferred trigger standing in for a hotkey choice
// (store::Hotkey order; fn and right_control share Right Control's).
const char* portal_shortcut_id(size_t choice);
const char* portal_trigger(size_t choice);
const char* portal_chord(size_t choice);  // the trigger as the user reads it

// Whether the portal tap in use has every shortcut bound to a trigger (a
// desktop may leave one unassigned when its chord clashes with another).
bool portal_shortcuts_bound();

struct PortalTapOptions {
  std::string bus_address;  // empty: the session bus
  std::chrono::milliseconds reply_timeout{60000};  // a desktop may ask the user
};

// Creates the portal session and makes sure the shortcuts are bound; fails
// when the portal cannot be reached or refuses the session.
support::Result<std::unique_ptr<KeyTap>> install_portal_key_tap(PortalTapOptions options = {});

}  // namespace platform
