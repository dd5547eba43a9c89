#pragma once
// Synthetic key presses for pasting. Linux: Ctrl+V through XTest; on Wayland
// through a virtual keyboard with the seat's keymap.
#include "support/error.hpp"

namespace platform {

// Posts the paste shortcut (Control down, V down, V up, Control up) to the
// application with the keyboard focus. An error when the keys could not be
// posted (no display, no XTest, no V key in the keymap).
support::Result<void> post_paste_shortcut();

// Readies what the paste keys need ahead of the first paste (on Wayland the
// virtual keyboard, whose first key is lost when it is made for the paste).
void prepare_paste_keys();

}  // namespace platform
