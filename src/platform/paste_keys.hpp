#pragma once
// Which keys paste in the focused application. Most applications paste on
// Control+V; terminals take Control+V as a character of their own (0x16,
// which a shell reads as "quote the next key") and paste on their own keys
// instead. One table holds the terminals this knows, by the identity the
// desktop reports: the X11 WM_CLASS (class or instance) or the Wayland
// app_id.
#include <string_view>

namespace platform {

enum class PasteKeys {
  ControlV,       // everything that is not a known terminal
  ControlShiftV,  // most terminals (foot, VTE terminals, Konsole, kitty, ...)
  ShiftInsert,    // xterm and its kin: pastes the primary selection
};

// `app` as reported ("XTerm", "foot", "org.gnome.Terminal"), compared without
// case; "" (the desktop does not say) gives Control+V.
PasteKeys paste_keys_for(std::string_view app);

// "Control+V", "Control+Shift+V", "Shift+Insert".
std::string_view paste_keys_name(PasteKeys keys);

}  // namespace platform
