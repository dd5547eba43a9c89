/*
 * Maps an application identity to its paste keys by lower-casing it and scanning one fixed table
 * of terminal ids. Anything absent from the table, including the empty string, falls back to
 * Control+V. paste_keys_name turns each enum value into the label that log and error text use.
 */
#include "platform/paste_keys.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace platform {
namespace {

// Ids must be stored lower case, since lookup compares the lowered input exactly; a mixed-case
// entry would never match.
struct Terminal {
  std::string_view id;  // lower case
  PasteKeys keys;
};

// The one list of terminals. X11 names the class ("XTerm", "Xfce4-terminal"),
// Wayland the app_id, which for some is a reverse domain name.
constexpr Terminal kTerminals[] = {
    {"xterm", PasteKeys::ShiftInsert},
    {"uxterm", PasteKeys::ShiftInsert},
    {"urxvt", PasteKeys::ShiftInsert},
    {"rxvt", PasteKeys::ShiftInsert},
    {"foot", PasteKeys::ControlShiftV},
    {"footclient", PasteKeys::ControlShiftV},
    {"gnome-terminal", PasteKeys::ControlShiftV},
    {"gnome-terminal-server", PasteKeys::ControlShiftV},
    {"org.gnome.terminal", PasteKeys::ControlShiftV},
    {"org.gnome.console", PasteKeys::ControlShiftV},
    {"kgx", PasteKeys::ControlShiftV},
    {"org.gnome.ptyxis", PasteKeys::ControlShiftV},
    {"ptyxis", PasteKeys::ControlShiftV},
    {"xfce4-terminal", PasteKeys::ControlShiftV},
    {"lxterminal", PasteKeys::ControlShiftV},
    {"mate-terminal", PasteKeys::ControlShiftV},
    {"tilix", PasteKeys::ControlShiftV},
    {"com.gexperts.tilix", PasteKeys::ControlShiftV},
    {"terminator", PasteKeys::ControlShiftV},
    {"guake", PasteKeys::ControlShiftV},
    {"tilda", PasteKeys::ControlShiftV},
    {"sakura", PasteKeys::ControlShiftV},
    {"roxterm", PasteKeys::ControlShiftV},
    {"terminology", PasteKeys::ControlShiftV},
    {"qterminal", PasteKeys::ControlShiftV},
    {"konsole", PasteKeys::ControlShiftV},
    {"org.kde.konsole", PasteKeys::ControlShiftV},
    {"yakuake", PasteKeys::ControlShiftV},
    {"org.kde.yakuake", PasteKeys::ControlShiftV},
    {"kitty", PasteKeys::ControlShiftV},
    {"alacritty", PasteKeys::ControlShiftV},
    {"org.alacritty.alacritty", PasteKeys::ControlShiftV},
    {"wezterm", PasteKeys::ControlShiftV},
    {"org.wezfurlong.wezterm", PasteKeys::ControlShiftV},
    {"st", PasteKeys::ControlShiftV},
    {"st-256color", PasteKeys::ControlShiftV},
    {"deepin-terminal", PasteKeys::ControlShiftV},
    {"io.elementary.terminal", PasteKeys::ControlShiftV},
    {"com.raggesilver.blackbox", PasteKeys::ControlShiftV},
};

}  // namespace

PasteKeys paste_keys_for(std::string_view app) {
  std::string id(app);
  // std::tolower gets unsigned char values so bytes above 127 never reach it as negative;
  // "org.gnome.Terminal" becomes "org.gnome.terminal" and matches its entry.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  // Exact match only: "xterm-256color" finds no entry and gets Control+V.
  for (const Terminal& t : kTerminals) {
    if (t.id == id) return t.keys;
  }
  return PasteKeys::ControlV;
}

std::string_view paste_keys_name(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::ControlV: return "Control+V";
    case PasteKeys::ControlShiftV: return "Control+Shift+V";
    case PasteKeys::ShiftInsert: return "Shift+Insert";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  return "";
}

}  // namespace platform
