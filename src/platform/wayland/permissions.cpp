#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "platform/key_tap.hpp"
#include "platform/paths.hpp"
#include "platform/permissions.hpp"
#include "platform/wayland/key_tap.hpp"
#include "platform/wayland/paste_route.hpp"
#include "platform/wayland/portal_key_tap.hpp"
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

std::string binding_lines(const SessionInfo& s, const std::string& program) {
  if (desktop_is(s, "sway")) {
    return "add to your Sway config: \"bindsym --no-repeat Control_R exec " + program +
           " press\" and \"bindsym --release Control_R exec " + program +
           " release\", then reload Sway.";
  }
  if (desktop_is(s, "hyprland")) {
    return "add to your Hyprland config: \"bind = , Control_R, exec, " + program +
           " press\" and \"bindr = , Control_R, exec, " + program + " release\".";
  }
  return "bind your dictation key in your desktop's settings to run \"" + program +
         " press\" when pressed and \"" + program + " release\" when released.";
}

}  // namespace

bool press_only_shortcuts(const SessionInfo& s) { return s.wayland() && desktop_is(s, "gnome"); }

std::string gnome_shortcut_steps(const std::string& program) {
  return "In Settings → Keyboard → View and Customize Shortcuts → Custom Shortcuts, add a shortcut named Quillora "
         "with the command \"" + program + " toggle\" and a key such as Ctrl+Alt+J.";
}

void note_hotkey_command() { hotkey_command_seen.store(true); }

WaylandPermissions wayland_permissions(const SessionInfo& s, bool hotkey_commands_seen, RemoteConsent consent,
                                       const std::string& program, const std::string& portal_chord) {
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
  PermissionState& paste = p.accessibility;
  const PasteRoute route = paste_route(s);
  switch (route) {
    case PasteRoute::VirtualKeyboard:
      paste.via = "Presses Ctrl+V with your desktop's virtual keyboard.";
      paste.granted = s.has_data_control();
      if (!paste.granted) paste.note = no_clipboard;
      break;
    case PasteRoute::RemoteDesktop:
      paste.via = "Presses Ctrl+V through your desktop's remote control.";
      paste.granted = consent == RemoteConsent::Granted && (s.has_data_control() || x11_clipboard);
      if (!s.has_data_control() && !x11_clipboard) {
        paste.note = no_clipboard;
      } else if (consent == RemoteConsent::Refused) {
        paste.note =
            "Quillora presses Ctrl+V through your desktop's remote-control prompt, which was refused: your words "
            "stay on the clipboard for you to paste. Click Allow and allow the remote-control prompt.";
      } else if (consent == RemoteConsent::NotAsked) {
        paste.note =
            "Quillora presses Ctrl+V through your desktop's remote-control prompt, which asks once. Click Allow "
            "and allow the remote-control prompt (tick \"Remember\" where it offers it).";
      }
      // Not asked yet is no fault: the first dictation asks.
      paste.needs_action = !paste.granted && consent != RemoteConsent::NotAsked;
      if (!s.has_data_control() && !x11_clipboard) paste.needs_action = true;
      break;
    case PasteRoute::Uinput:
      paste.via = "Presses Ctrl+V with a keyboard of its own (/dev/uinput).";
      paste.granted = s.has_data_control() || x11_clipboard;
      if (!paste.granted) paste.note = no_clipboard;
      break;
    case PasteRoute::XTest:
      paste.via = "Can press Ctrl+V only in apps that run through XWayland.";
      if (!s.virtual_keyboard && !s.has_data_control()) {
        paste.note =
            "This Wayland desktop lets no app type or paste into other apps, so Quillora can only paste into apps "
            "that run through XWayland. To paste everywhere, log in to an X11 session" +
            std::string(desktop_is(s, "gnome") ? " (\"GNOME on Xorg\" on the login screen)" : "") +
            ", or let your user write /dev/uinput (join the input group, add the udev rule "
            "KERNEL==\"uinput\", GROUP=\"input\", MODE=\"0660\", and log in again).";
      } else {
        paste.note =
            "This Wayland desktop offers no virtual keyboard (virtual-keyboard-v1), so Quillora can't press Ctrl+V "
            "for you: your words stay on the clipboard for you to paste. An X11 session pastes everywhere.";
      }
      break;
  }
  if (route != PasteRoute::RemoteDesktop) paste.needs_action = !paste.granted;
  // Terminals paste on keys of their own, known only from the focused
  // app's name, which this desktop does not tell.
  if (route != PasteRoute::XTest && s.foreign_toplevel == 0) {
    paste.via +=
        " Your desktop doesn't say which app has the focus, so terminals get Ctrl+V too and don't paste: your "
        "words stay on the clipboard there. Paste them with the terminal's own keys (Ctrl+Shift+V in most).";
  }

  // The hotkey: the keyboards themselves, the desktop's shortcut portal, or
  // a shortcut of the desktop that runs our command.
  PermissionState& hotkey = p.input_monitoring;
  // The portal counts once it has bound the chord: its interface alone
  // hears nothing.
  const bool portal_bound = s.portal_global_shortcuts > 0 && !portal_chord.empty();
  hotkey.granted = s.input_devices_readable || portal_bound || hotkey_commands_seen;
  if (s.input_devices_readable) {
    hotkey.via = "Hears the key on your keyboards (the input group).";
  } else if (portal_bound) {
    hotkey.via = "Hears " + portal_chord + " through your desktop's shortcut settings.";
  } else if (s.portal_global_shortcuts) {
    hotkey.via = "Your desktop's shortcut settings have not bound Quillora's shortcut yet.";
  } else if (hotkey_commands_seen) {
    hotkey.via = press_only_shortcuts(s)
                     ? "Hears your shortcut running \"" + program + " toggle\": each press starts or ends "
                       "hands-free dictation."
                     : "Hears the key through your desktop's shortcut running \"" + program + "\".";
  } else {
    hotkey.via = "Hears no key yet.";
  }
  if (!hotkey.granted) {
    if (s.portal_global_shortcuts) {
      hotkey.note = "In your desktop's shortcut settings, give Quillora's \"Hold to talk\" shortcut a chord (it asks "
                    "for " + std::string(portal_chord.empty() ? "Ctrl+Alt+J" : portal_chord) +
                    "; a chord the desktop already uses stays unassigned). Or add yourself to the input group "
                    "(sudo usermod -aG input $USER) and log in again.";
    } else if (press_only_shortcuts(s)) {
      // GNOME's own shortcuts fire on press only: the one step that needs
      // nothing else is a shortcut that toggles hands-free dictation.
      hotkey.note = gnome_shortcut_steps(program) +
                    " Each press then starts or ends hands-free dictation. To hold the key while you talk, add "
                    "yourself to the input group instead (sudo usermod -aG input $USER) and log in again.";
    } else {
      hotkey.note =
          "Wayland keeps your keys from other apps. Either add yourself to the input group and log in again "
          "(sudo usermod -aG input $USER; Quillora then reads your keyboards, and could see every key you press), "
          "or " + binding_lines(s, program);
    }
  }
  hotkey.needs_action = !hotkey.granted;
  return p;
}

std::string shortcut_program(const std::filesystem::path& executable, std::string_view search_path) {
  std::error_code ec;
  // The short name when the search path finds this very program first.
  std::string_view rest = search_path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const auto candidate = std::filesystem::path(dir) / executable.filename();
    if (access(candidate.c_str(), X_OK) != 0) continue;
    if (std::filesystem::equivalent(candidate, executable, ec)) return executable.filename().string();
    break;  // another quillora comes first: name this one in full
  }
  const std::string full = executable.string();
  for (char c : full) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '.' || c == '_' || c == '-' || c == '+';
    if (plain) continue;
    // Quoted for a shell, and for GNOME's own parsing of a shortcut's command.
    std::string quoted = "'";
    for (char q : full) quoted += q == '\'' ? std::string("'\\''") : std::string(1, q);
    return quoted + "'";
  }
  return full;
}

std::string hotkey_program_for(const std::filesystem::path& executable, std::string_view search_path) {
  const auto client = executable.parent_path() / "quillora-hotkey";
  if (access(client.c_str(), X_OK) == 0) return shortcut_program(client, search_path);
  // A copy with no quillora-hotkey beside it: the application takes the
  // commands too, a program start later.
  return shortcut_program(executable, search_path) + " --hotkey";
}

std::string hotkey_program() {
  static const std::string program = [] {
    auto exe = current_executable();
    if (!exe) return std::string("quillora-hotkey");
    const char* path = std::getenv("PATH");
    return hotkey_program_for(*exe, path ? path : "");
  }();
  return program;
}

WaylandPermissions permission_cards(size_t hotkey_choice) {
  // A shortcut portal that failed to serve the hotkey grants nothing.
  const HotkeyRouteInfo route = hotkey_route();
  const std::string chord = route.route == HotkeyRoute::Portal && portal_shortcuts_bound()
                                ? route.chords[hotkey_choice < route.chords.size() ? hotkey_choice : 0]
                                : "";
  return wayland_permissions(session_in_use(), hotkey_command_seen.load(), remote_consent(), hotkey_program(), chord);
}

bool hotkey_commands_seen() { return hotkey_command_seen.load(); }

RemoteConsent remote_consent() {
  if (paste_route(session()) != PasteRoute::RemoteDesktop) return RemoteConsent::NotAsked;
  return wayland::remote_desktop_keys().consent();
}

}  // namespace platform
