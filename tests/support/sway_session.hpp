#pragma once
// A private headless Sway for Wayland tests, with no X server at all: its own
// XDG_RUNTIME_DIR and D-Bus session, run inside a user namespace (Sway
// refuses to run as real root), extra config lines on request (bindsym ...),
// a persistent virtual keyboard standing for the user's keyboard (the seat
// keymap, e.g. a German layout), the tree as swaymsg reports it, and
// screenshots with grim. Everything it started is ended when it goes away.
//
//   SKIP_WITHOUT_SWAY();
//   testsupport::SwaySession sway({.layout = "de"});
//   ASSERT_TRUE(sway.ok()) << sway.error();
//   testsupport::GtkPeer peer({}, testsupport::extra_env(sway.environment()), dir / "peer.log");
//   sway.tap("Control_R");
//   EXPECT_EQ(sway.focused_app_id(), "dictation_gtk_peer");
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace testsupport {

struct SwayOptions {
  std::vector<std::string> config_lines;  // appended to the config
  std::string layout = "us";              // the keyboard's XKB layout
  std::string variant;                    // and variant
  int width = 1280;
  int height = 800;
};

class SwaySession {
 public:
  explicit SwaySession(SwayOptions options = {});
  ~SwaySession();
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  // Names the tools this machine lacks (sway, swaymsg, grim, wl-paste,
  // wl-copy, unshare, dbus-run-session), "" when all are there.
  static std::string missing_tools();

  bool ok() const { return error_.empty(); }
  // Ends Sway and starts it again in the same folder (the socket keeps its
  // name, the bus is new), as a compositor restarted under running clients.
  bool restart();
  const std::string& error() const { return error_; }
  const std::string& socket() const { return socket_; }  // "wayland-1"
  const std::filesystem::path& runtime_dir() const { return dir_; }
  const std::string& bus_address() const { return bus_; }
  std::string log_text() const;

  // What a program in this session needs: WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
  // the bus, SWAYSOCK, the Wayland backend of GTK, and no DISPLAY.
  EnvChanges environment() const;
  void apply_to_this_process() const;

  // Keys of the session's keyboard, by keysym name ("Control_R", "v",
  // "Return"), looked up in its layout; modifiers follow the keys' state.
  // Each returns once the compositor has taken the key.
  bool key_down(const std::string& keysym);
  bool key_up(const std::string& keysym);
  bool tap(const std::string& keysym);
  // The keymap the keyboard uses (for tests that look keys up themselves).
  xkb_keymap* keymap() const { return keymap_; }

  // swaymsg with these arguments; its exit code, output in `output`.
  std::optional<int> swaymsg(const std::vector<std::string>& args, std::string* output = nullptr) const;
  std::string tree_json() const;  // swaymsg -t get_tree
  // The app_id of the focused view, "" when no view has the focus.
  std::string focused_app_id() const;
  bool wait_for_focus(const std::string& app_id, std::chrono::milliseconds timeout) const;
  // The output as shown (grim), as a PNG file.
  bool screenshot(const std::filesystem::path& png) const;

 private:
  void launch();
  void shut_down();
  bool send_key(const std::string& keysym, bool down);

  SwayOptions options_;
  std::string error_;
  std::filesystem::path dir_;
  std::string socket_;
  std::string bus_;
  std::filesystem::path ipc_socket_;
  ChildProcess sway_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_proxy* keyboard_manager_ = nullptr;
  wl_proxy* keyboard_ = nullptr;
  xkb_context* xkb_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  uint32_t time_ms_ = 1;
};

// The key code (evdev + 8) and shift level of the first key that yields
// `keysym` in the keymap's first layout; none when no key does.
std::optional<std::pair<xkb_keycode_t, xkb_level_index_t>> key_for(xkb_keymap* keymap, xkb_keysym_t keysym);

}  // namespace testsupport

namespace testsupport {
// What another Wayland client (wl-paste) reads from the clipboard as `mime`.
std::string read_wayland_clipboard(const EnvChanges& env, const std::string& mime);
}  // namespace testsupport

// One clear line when this machine cannot run a headless Sway.
#define SKIP_WITHOUT_SWAY()                                                                     \
  do {                                                                                          \
    if (const std::string missing_ = testsupport::SwaySession::missing_tools(); !missing_.empty()) \
      GTEST_SKIP() << "headless Sway tests need " << missing_ << " (scripts/deps installs them)"; \
  } while (0)
