#pragma once
// The three permissions dictation needs: posting keys (accessibility),
// listening to keys (input monitoring) and the microphone. On Linux/X11 each
// is "granted" when the facility is there: XTest, XInput 2.2, an input device.
// On Wayland each reflects the mechanism the session offers (XWayland's
// extensions reach no native application and count for nothing), with the
// facts the cards are worded from: what works, what is missing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/session.hpp"

namespace platform {

inline constexpr uint32_t kAccessibility = 1u << 0;
inline constexpr uint32_t kInputMonitoring = 1u << 8;
inline constexpr uint32_t kMicrophone = 1u << 16;

// The three flags (the main window polls them). The microphone bit is the
// last finished probe's answer, refreshed in the background when it is older
// than a second; only calls made before the first probe has finished wait,
// for that probe. Not for the main thread.
uint32_t permission_flags();
bool input_monitoring_granted();
bool accessibility_granted();
// Probes the audio library now; may take half a second without a device.
bool microphone_granted();

// Where paste keys go through the remote-control portal: what the user
// answered to its prompt (Granted: given to the portal process serving us,
// or kept as a token that brings it back without asking).
enum class RemoteConsent { NotAsked, Granted, Refused };

// What each card rests on, as facts; the pages word them. `granted`: the
// card's check mark; `needs_action`: missing, and the user must act (a
// prompt still to come needs nothing yet).
struct PasteFacts {
  bool granted = false;
  bool needs_action = false;
  enum class Keys { None, VirtualKeyboard, RemoteControl, Uinput, XWaylandOnly } keys = Keys::None;
  // What keeps the paste from working everywhere.
  enum class Missing {
    Nothing,
    Clipboard,        // no clipboard a background app may set
    Consent,          // the remote-control prompt's (see consent)
    VirtualKeyboard,  // keys reach only XWayland's apps; the clipboard works
    AnyInput,         // nothing lets an app type into another: XWayland's apps only
  } missing = Missing::Nothing;
  RemoteConsent consent = RemoteConsent::NotAsked;
  // The desktop names the focused app, so terminals get their own paste keys.
  bool focus_named = true;
};
struct HotkeyFacts {
  bool granted = false;
  bool needs_action = false;
  enum class Heard {
    None,           // X11: the X server's own checks
    Devices,        // the keyboards (the input group)
    Portal,         // the shortcut portal bound `chord`
    PortalUnbound,  // the shortcut portal has bound nothing; it asks for `chord`
    Commands,       // a desktop shortcut or binding's command reached us
    Nothing,        // nothing hears the key yet
  } heard = Heard::None;
  std::string chord;
};
struct WaylandPermissions {
  bool wayland = false;  // false: X11, both granted, nothing to say
  PasteFacts accessibility;
  HotkeyFacts input_monitoring;
  // For the steps the cards give: the desktop ("sway", "hyprland", "gnome",
  // or "" for any other), and what its shortcut or binding runs before
  // press, release or toggle (see hotkey_program()).
  std::string desktop;
  std::string program;
};
const char* fact_name(PasteFacts::Keys keys);
const char* fact_name(PasteFacts::Missing missing);
const char* fact_name(RemoteConsent consent);
const char* fact_name(HotkeyFacts::Heard heard);

// The facts from the session probe; `hotkey_commands_seen`: a compositor
// binding's hotkey command has reached us; `portal_chord`: the chord the
// shortcut portal has bound for the chosen hotkey, "" while it has none.
WaylandPermissions wayland_permissions(const SessionInfo& session, bool hotkey_commands_seen,
                                       RemoteConsent remote_consent = RemoteConsent::NotAsked,
                                       const std::string& program = "quillora-hotkey",
                                       const std::string& portal_chord = "Ctrl+Alt+J");
// This process's cards now, for the chord of the hotkey choice
// (store::Hotkey order).
WaylandPermissions permission_cards(size_t hotkey_choice = 0);
// The command a desktop shortcut runs to reach this copy, before its word:
// quillora-hotkey beside the executable ("quillora-hotkey" when the search
// path finds that very file, else its full path, quoted for a shell where
// it needs it); "<executable> --hotkey" where there is none beside it.
std::string hotkey_program();
std::string hotkey_program_for(const std::filesystem::path& executable, std::string_view search_path);
// `executable` by its file name when the search path finds that very file
// first, else its full path.
std::string shortcut_program(const std::filesystem::path& executable, std::string_view search_path);
// The desktop as the cards' steps tell them apart: "sway", "hyprland",
// "gnome", or "".
std::string desktop_family(const SessionInfo& session);
// The desktop's own shortcuts fire on press only (GNOME), so the hotkey
// command there is `quillora-hotkey toggle`.
bool press_only_shortcuts(const SessionInfo& session);
// This process's answer so far (never waits for a prompt).
RemoteConsent remote_consent();
// The hotkey's command route tells that a compositor binding works.
void note_hotkey_command();
bool hotkey_commands_seen();

// Asks the system for a permission ("microphone", "input_monitoring",
// "accessibility"). X11 has nothing to ask; on Wayland "accessibility" opens
// the remote-control prompt where the paste keys go through that portal.
void request_permission(const char* kind);

}  // namespace platform
