#include <atomic>

#include "platform/permissions.hpp"

namespace platform {
namespace {

std::atomic<bool> hotkey_command_seen{false};

bool desktop_is(const SessionInfo& s, std::string_view name) {
  // Wording only: XDG_CURRENT_DESKTOP is a colon-separated list.
  std::string lower;
  for (char c : s.desktop) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.find(name) != std::string::npos;
}

std::string binding_lines(const SessionInfo& s) {
  if (desktop_is(s, "sway")) {
    return "add to your Sway config: \"bindsym --no-repeat Control_R exec quillora --hotkey press\" and "
           "\"bindsym --release Control_R exec quillora --hotkey release\", then reload Sway.";
  }
  if (desktop_is(s, "hyprland")) {
    return "add to your Hyprland config: \"bind = , Control_R, exec, quillora --hotkey press\" and "
           "\"bindr = , Control_R, exec, quillora --hotkey release\".";
  }
  return "bind your dictation key in your desktop's settings to run \"quillora --hotkey press\" when pressed "
         "and \"quillora --hotkey release\" when released.";
}

}  // namespace

void note_hotkey_command() { hotkey_command_seen.store(true); }

WaylandPermissions wayland_permissions(const SessionInfo& s, bool hotkey_commands_seen) {
  WaylandPermissions p;

  // Pasting puts the text on the clipboard without a window of ours
  // (data-control) and types Ctrl+V into the focused app (virtual keyboard).
  p.accessibility.granted = s.virtual_keyboard && s.has_data_control();
  if (!p.accessibility.granted) {
    if (!s.virtual_keyboard && !s.has_data_control()) {
      p.accessibility.note =
          "This Wayland desktop lets no app type or paste into other apps, so Quillora can only paste into apps "
          "that run through XWayland. To paste everywhere, log in to an X11 session" +
          std::string(desktop_is(s, "gnome") ? " (\"GNOME on Xorg\" on the login screen)." : ".");
    } else if (!s.virtual_keyboard) {
      p.accessibility.note =
          "This Wayland desktop offers no virtual keyboard (virtual-keyboard-v1), so Quillora can't press Ctrl+V "
          "for you: your words stay on the clipboard for you to paste. An X11 session pastes everywhere.";
    } else {
      p.accessibility.note =
          "This Wayland desktop offers no clipboard control (data-control), so Quillora can't put your words on "
          "the clipboard from the background. An X11 session pastes everywhere.";
    }
  }

  // The hotkey: the keyboards themselves, the desktop's shortcut portal, or
  // a binding of the compositor that runs our command.
  p.input_monitoring.granted = s.input_devices_readable || s.portal_global_shortcuts > 0 || hotkey_commands_seen;
  if (!p.input_monitoring.granted) {
    p.input_monitoring.note =
        "Wayland keeps your keys from other apps. Either add yourself to the input group and log in again "
        "(Quillora then reads your keyboards, and could see every key you press), or " +
        binding_lines(s);
  }
  return p;
}

std::string permission_note(const char* kind) {
  const SessionInfo& s = session();
  if (!s.wayland()) return "";
  const auto p = wayland_permissions(s, hotkey_command_seen.load());
  const std::string k = kind ? kind : "";
  if (k == "accessibility") return p.accessibility.note;
  if (k == "input_monitoring") return p.input_monitoring.note;
  return "";
}

bool hotkey_commands_seen() { return hotkey_command_seen.load(); }

}  // namespace platform
