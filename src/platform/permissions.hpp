#pragma once
// The three permissions dictation needs: posting keys (accessibility),
// listening to keys (input monitoring) and the microphone. On Linux/X11 each
// is "granted" when the facility is there: XTest, XInput 2.2, an input device.
// On Wayland each reflects the mechanism the session offers (XWayland's
// extensions reach no native application and count for nothing), and a
// missing one comes with a line saying what is missing and how to fix it.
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

// The Wayland decisions, from the session probe; `hotkey_commands_seen`:
// a compositor binding's hotkey command has reached us; `program`: what a
// desktop shortcut runs to reach us, followed by press, release or toggle
// (see hotkey_program()).
struct PermissionState {
  bool granted = false;
  std::string via;    // the mechanism found, for the card; "" on X11
  std::string note;   // what is missing and the one thing that fixes it, "" when granted
  // Missing and the user must act; a prompt still to come (the first
  // dictation asks for remote control) needs nothing yet.
  bool needs_action = false;
};
struct WaylandPermissions {
  PermissionState accessibility;
  PermissionState input_monitoring;
};
// Where paste keys go through the remote-control portal: what the user
// answered to its prompt.
enum class RemoteConsent { NotAsked, Granted, Refused };
// `portal_chord`: the chord the shortcut portal has bound for the chosen
// hotkey, "" while it has none bound.
WaylandPermissions wayland_permissions(const SessionInfo& session, bool hotkey_commands_seen,
                                       RemoteConsent remote_consent = RemoteConsent::NotAsked,
                                       const std::string& program = "quillora-hotkey",
                                       const std::string& portal_chord = "Ctrl+Alt+J");
// This process's cards now (X11: both granted, nothing to say), naming the
// chord of the hotkey choice (store::Hotkey order).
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
// Wording: the desktop's own shortcuts fire on press only (GNOME), so the
// hotkey command there is `quillora-hotkey toggle`; and how to add that shortcut.
bool press_only_shortcuts(const SessionInfo& session);
std::string gnome_shortcut_steps(const std::string& program);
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
