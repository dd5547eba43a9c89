/*
 * Checks which paste chord each application identity gets from paste_keys_for, and how
 * paste_keys_name spells two of the chords.
 */
#include <gtest/gtest.h>

#include "platform/paste_keys.hpp"

using platform::PasteKeys;

// The identities desktops report for terminals (X11 WM_CLASS classes,
// Wayland app_ids) and for ordinary applications.
TEST(PasteKeys, TerminalsGetTheirOwnPasteKeysEverythingElseControlV) {
  struct Row {
    const char* app;
    PasteKeys keys;
  };
  // Three X11 terminal classes expect Shift+Insert, the other terminals Control+Shift+V, and
  // ordinary editors and browsers Control+V.
  const Row rows[] = {
      {"XTerm", PasteKeys::ShiftInsert},
      {"UXTerm", PasteKeys::ShiftInsert},
      {"URxvt", PasteKeys::ShiftInsert},
      {"foot", PasteKeys::ControlShiftV},
      {"Lxterminal", PasteKeys::ControlShiftV},
      {"Xfce4-terminal", PasteKeys::ControlShiftV},
      {"Gnome-terminal", PasteKeys::ControlShiftV},
      {"org.gnome.Terminal", PasteKeys::ControlShiftV},
      {"konsole", PasteKeys::ControlShiftV},
      {"org.kde.konsole", PasteKeys::ControlShiftV},
      {"kitty", PasteKeys::ControlShiftV},
      {"Alacritty", PasteKeys::ControlShiftV},
      {"com.gexperts.Tilix", PasteKeys::ControlShiftV},
      {"Dictation_gtk_peer", PasteKeys::ControlV},
      {"org.gnome.TextEditor", PasteKeys::ControlV},
      {"mousepad", PasteKeys::ControlV},
      {"firefox", PasteKeys::ControlV},
      {"xterminal", PasteKeys::ControlV},  // names are matched whole
      {"", PasteKeys::ControlV},           // the desktop does not say
  };
  // A failing row prints its identity, so the mismatched name stands out among the nineteen rows.
  for (const Row& r : rows) {
    EXPECT_EQ(platform::paste_keys_for(r.app), r.keys) << r.app;
  }
  // The names join key names with plus signs, modifiers first.
  EXPECT_EQ(platform::paste_keys_name(PasteKeys::ControlShiftV), "Control+Shift+V");
  EXPECT_EQ(platform::paste_keys_name(PasteKeys::ShiftInsert), "Shift+Insert");
}
