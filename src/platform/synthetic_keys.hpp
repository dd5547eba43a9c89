#pragma once
// Synthetic key presses for pasting. Linux: Ctrl+V through XTest.
#include "support/error.hpp"

namespace platform {

// Posts the paste shortcut (Control down, V down, V up, Control up) to the
// application with the keyboard focus. An error when the keys could not be
// posted (no display, no XTest, no V key in the keymap).
support::Result<void> post_paste_shortcut();

}  // namespace platform
