#pragma once
// Synthetic key presses for pasting. Linux: the focused application's paste
// keys (Ctrl+V; a terminal's own) through XTest; on Wayland through a
// virtual keyboard with the seat's keymap, the remote-control portal or
// uinput.
#include "support/error.hpp"

namespace platform {

// Posts the paste shortcut to the application with the keyboard focus:
// Control+V, or the keys a known terminal pastes on (Control+Shift+V;
// Shift+Insert with the clipboard's text offered as the primary selection).
// An error when the keys could not be posted (no display, no XTest, no key
// for them in the keymap).
support::Result<void> post_paste_shortcut();

// Readies what the paste keys need ahead of the first paste (on Wayland the
// virtual keyboard, whose first key is lost when it is made for the paste).
void prepare_paste_keys();

}  // namespace platform
