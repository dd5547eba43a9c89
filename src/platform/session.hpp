#pragma once
// What the desktop session offers, probed at start: the display server
// and, on Wayland, the protocols, portals and devices each platform seam can
// use. Every seam takes its implementation from this one value; nothing asks
// for the desktop's name to decide (XDG_CURRENT_DESKTOP only picks wording).
//
// QUILLORA_SESSION=x11 or =wayland forces the display server (tests, and users
// whose session variables lie); the capabilities are still probed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

enum class DisplayServer : uint8_t { X11, Wayland };

struct SessionInfo {
  DisplayServer server = DisplayServer::X11;
  std::string wayland_display;  // WAYLAND_DISPLAY, "" on X11
  std::string x11_display;      // DISPLAY (XWayland's on Wayland), "" when none
  std::string desktop;          // XDG_CURRENT_DESKTOP (else from SWAYSOCK...), for wording only
  // Wayland: no compositor answers at wayland_display (nothing else was probed).
  bool wayland_unreachable = false;

  // Wayland globals, by the version the compositor offers (0 = not offered).
  uint32_t layer_shell = 0;         // zwlr_layer_shell_v1
  uint32_t wlr_data_control = 0;    // zwlr_data_control_manager_v1
  uint32_t ext_data_control = 0;    // ext_data_control_manager_v1
  uint32_t virtual_keyboard = 0;    // zwp_virtual_keyboard_manager_v1
  uint32_t foreign_toplevel = 0;    // zwlr_foreign_toplevel_manager_v1
  uint32_t kde_fake_input = 0;      // org_kde_kwin_fake_input

  // Desktop portals on the session bus, by interface version (0 = none).
  uint32_t portal_global_shortcuts = 0;
  uint32_t portal_remote_desktop = 0;

  // Devices the user may use.
  bool input_devices_readable = false;  // at least one /dev/input keyboard opens read-only
  bool uinput_writable = false;         // /dev/uinput opens for writing

  bool wayland() const { return server == DisplayServer::Wayland; }
  bool has_data_control() const { return wlr_data_control || ext_data_control; }
};

// The session, probed on first use (thread-safe) and logged in one line.
// The portals are followed while the app runs: when one starts, restarts or
// ends, later calls return the new state (a reference stays valid, with the
// state of its time).
const SessionInfo& session();

// Calls `changed` (on the follower's thread, under a lock that
// unwatch_session() takes too: keep it short, never watch from it) after a portal
// started, restarted or ended, once session() says so. Returns an id for
// unwatch_session().
int watch_session(std::function<void()> changed);
void unwatch_session(int id);

// One line naming what was found, for the log and for bug reports.
std::string describe(const SessionInfo& info);

// The probe's parts, for tests: a fresh probe of this process's session (not
// cached, not logged); a global the compositor announced, taken into `info`
// when it is one a seam uses.
SessionInfo probe_session();
void note_global(SessionInfo& info, std::string_view interface, uint32_t version);

}  // namespace platform
