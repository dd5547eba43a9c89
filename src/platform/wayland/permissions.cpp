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
  // XDG_CURRENT_DESKTOP is a colon-separated list.
  std::string lower;
  for (char c : s.desktop) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.find(name) != std::string::npos;
}

}  // namespace

std::string desktop_family(const SessionInfo& s) {
  // GNOME's steps first: its press-only shortcuts decide the hotkey's word.
  for (const char* family : {"gnome", "sway", "hyprland"}) {
    if (desktop_is(s, family)) return family;
  }
  return "";
}

bool press_only_shortcuts(const SessionInfo& s) { return s.wayland() && desktop_family(s) == "gnome"; }

void note_hotkey_command() { hotkey_command_seen.store(true); }

const char* fact_name(PasteFacts::Keys keys) {
  switch (keys) {
    case PasteFacts::Keys::None: return "none";
    case PasteFacts::Keys::VirtualKeyboard: return "virtual_keyboard";
    case PasteFacts::Keys::RemoteControl: return "remote_control";
    case PasteFacts::Keys::Uinput: return "uinput";
    case PasteFacts::Keys::XWaylandOnly: return "xwayland_only";
  }
  return "none";
}

const char* fact_name(PasteFacts::Missing missing) {
  switch (missing) {
    case PasteFacts::Missing::Nothing: return "nothing";
    case PasteFacts::Missing::Clipboard: return "clipboard";
    case PasteFacts::Missing::Consent: return "consent";
    case PasteFacts::Missing::VirtualKeyboard: return "virtual_keyboard";
    case PasteFacts::Missing::AnyInput: return "any_input";
  }
  return "nothing";
}

const char* fact_name(RemoteConsent consent) {
  switch (consent) {
    case RemoteConsent::NotAsked: return "not_asked";
    case RemoteConsent::Granted: return "granted";
    case RemoteConsent::Refused: return "refused";
  }
  return "not_asked";
}

const char* fact_name(HotkeyFacts::Heard heard) {
  switch (heard) {
    case HotkeyFacts::Heard::None: return "none";
    case HotkeyFacts::Heard::Devices: return "devices";
    case HotkeyFacts::Heard::Portal: return "portal";
    case HotkeyFacts::Heard::PortalUnbound: return "portal_unbound";
    case HotkeyFacts::Heard::Commands: return "commands";
    case HotkeyFacts::Heard::Nothing: return "nothing";
  }
  return "none";
}

WaylandPermissions wayland_permissions(const SessionInfo& s, bool hotkey_commands_seen, RemoteConsent consent,
                                       const std::string& program, const std::string& portal_chord) {
  WaylandPermissions p;
  if (!s.wayland()) {
    // X11: XTest and XInput answer for themselves; nothing to tell.
    p.accessibility.granted = p.input_monitoring.granted = true;
    return p;
  }
  p.wayland = true;
  p.desktop = desktop_family(s);
  p.program = program;

  // Pasting puts the text on the clipboard without a window of ours and
  // presses the paste keys in the focused app. The clipboard is
  // data-control, or the X11 one through XWayland where the keys reach
  // native apps by a route other than the compositor's own virtual keyboard.
  using Keys = PasteFacts::Keys;
  using Missing = PasteFacts::Missing;
  const bool x11_clipboard = !s.x11_display.empty();
  PasteFacts& paste = p.accessibility;
  const PasteRoute route = paste_route(s);
  switch (route) {
    case PasteRoute::VirtualKeyboard:
      paste.keys = Keys::VirtualKeyboard;
      paste.granted = s.has_data_control();
      if (!paste.granted) paste.missing = Missing::Clipboard;
      break;
    case PasteRoute::RemoteDesktop:
      paste.keys = Keys::RemoteControl;
      paste.consent = consent;
      // Granted only on a consent the portal holds (or a kept token brings
      // back): the interface alone pastes nothing.
      paste.granted = consent == RemoteConsent::Granted && (s.has_data_control() || x11_clipboard);
      if (!s.has_data_control() && !x11_clipboard) {
        paste.missing = Missing::Clipboard;
      } else if (consent != RemoteConsent::Granted) {
        paste.missing = Missing::Consent;
      }
      // Not asked yet is no fault: the first dictation asks.
      paste.needs_action = paste.missing == Missing::Clipboard || (!paste.granted && consent != RemoteConsent::NotAsked);
      break;
    case PasteRoute::Uinput:
      paste.keys = Keys::Uinput;
      paste.granted = s.has_data_control() || x11_clipboard;
      if (!paste.granted) paste.missing = Missing::Clipboard;
      break;
    case PasteRoute::XTest:
      paste.keys = Keys::XWaylandOnly;
      paste.missing = !s.virtual_keyboard && !s.has_data_control() ? Missing::AnyInput : Missing::VirtualKeyboard;
      break;
  }
  if (route != PasteRoute::RemoteDesktop) paste.needs_action = !paste.granted;
  // Terminals paste on keys of their own, known only from the focused
  // app's name.
  paste.focus_named = s.foreign_toplevel != 0;

  // The hotkey: the keyboards themselves, the desktop's shortcut portal, or
  // a shortcut of the desktop that runs our command.
  using Heard = HotkeyFacts::Heard;
  HotkeyFacts& hotkey = p.input_monitoring;
  // The portal counts once it has bound the chord: its interface alone
  // hears nothing.
  const bool portal_bound = s.portal_global_shortcuts > 0 && !portal_chord.empty();
  hotkey.granted = s.input_devices_readable || portal_bound || hotkey_commands_seen;
  if (s.input_devices_readable) {
    hotkey.heard = Heard::Devices;
  } else if (portal_bound) {
    hotkey.heard = Heard::Portal;
    hotkey.chord = portal_chord;
  } else if (s.portal_global_shortcuts) {
    hotkey.heard = Heard::PortalUnbound;
    hotkey.chord = "Ctrl+Alt+J";  // what the portal session asks for
  } else if (hotkey_commands_seen) {
    hotkey.heard = Heard::Commands;
  } else {
    hotkey.heard = Heard::Nothing;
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
