#include <atomic>

#include "platform/permissions.hpp"
#include "platform/wayland/paste_route.hpp"
#include "platform/wayland/remote_desktop_keys.hpp"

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

WaylandPermissions wayland_permissions(const SessionInfo& s, bool hotkey_commands_seen, RemoteConsent consent) {
  WaylandPermissions p;
  if (!s.wayland()) {
    // X11: XTest and XInput answer for themselves; nothing to tell.
    p.accessibility.granted = p.input_monitoring.granted = true;
    return p;
  }

  // Pasting puts the text on the clipboard without a window of ours and
  // presses Ctrl+V in the focused app. The clipboard is data-control, or the
  // X11 one through XWayland where the keys reach native apps by a route
  // other than the compositor's own virtual keyboard.
  const std::string no_clipboard =
      "This Wayland desktop offers no clipboard control (data-control), so Quillora can't put your words on "
      "the clipboard from the background. An X11 session pastes everywhere.";
  const bool x11_clipboard = !s.x11_display.empty();
  switch (paste_route(s)) {
    case PasteRoute::VirtualKeyboard:
      p.accessibility.granted = s.has_data_control();
      if (!p.accessibility.granted) p.accessibility.note = no_clipboard;
      break;
    case PasteRoute::RemoteDesktop:
      p.accessibility.granted = consent == RemoteConsent::Granted && (s.has_data_control() || x11_clipboard);
      if (!s.has_data_control() && !x11_clipboard) {
        p.accessibility.note = no_clipboard;
      } else if (consent == RemoteConsent::Refused) {
        p.accessibility.note =
            "Quillora presses Ctrl+V through your desktop's remote-control prompt, which was refused: your words "
            "stay on the clipboard for you to paste. Click Allow and allow the remote-control prompt.";
      } else if (consent == RemoteConsent::NotAsked) {
        p.accessibility.note =
            "Quillora presses Ctrl+V through your desktop's remote-control prompt, which asks once. Click Allow "
            "and allow the remote-control prompt (tick \"Remember\" where it offers it).";
      }
      break;
    case PasteRoute::Uinput:
      p.accessibility.granted = s.has_data_control() || x11_clipboard;
      if (!p.accessibility.granted) p.accessibility.note = no_clipboard;
      break;
    case PasteRoute::XTest:
      if (!s.virtual_keyboard && !s.has_data_control()) {
        p.accessibility.note =
            "This Wayland desktop lets no app type or paste into other apps, so Quillora can only paste into apps "
            "that run through XWayland. To paste everywhere, log in to an X11 session" +
            std::string(desktop_is(s, "gnome") ? " (\"GNOME on Xorg\" on the login screen)" : "") +
            ", or let your user write /dev/uinput (join the input group, add the udev rule "
            "KERNEL==\"uinput\", GROUP=\"input\", MODE=\"0660\", and log in again).";
      } else {
        p.accessibility.note =
            "This Wayland desktop offers no virtual keyboard (virtual-keyboard-v1), so Quillora can't press Ctrl+V "
            "for you: your words stay on the clipboard for you to paste. An X11 session pastes everywhere.";
      }
      break;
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
  const auto p = wayland_permissions(s, hotkey_command_seen.load(), remote_consent());
  const std::string k = kind ? kind : "";
  if (k == "accessibility") return p.accessibility.note;
  if (k == "input_monitoring") return p.input_monitoring.note;
  return "";
}

bool hotkey_commands_seen() { return hotkey_command_seen.load(); }

RemoteConsent remote_consent() {
  if (paste_route(session()) != PasteRoute::RemoteDesktop) return RemoteConsent::NotAsked;
  return wayland::remote_desktop_keys().consent();
}

}  // namespace platform
