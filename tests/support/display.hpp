#pragma once
// A private desktop for GUI tests: Xvfb on a free display number, its own
// D-Bus session bus (dbus-run-session), and on request a window manager
// (openbox) and a compositing manager (xcompmgr). Everything it starts is
// stopped when it goes away. Plus the X queries the tests need: windows by
// title, their state, close requests and screenshots.
//
//   testsupport::VirtualDisplay desk({.window_manager = true, .compositor = true});
//   ASSERT_TRUE(desk.ok()) << desk.error();
//   testsupport::ChildProcess app({binary}, desk.environment(), log);
//   auto w = desk.wait_for_window("Quillora", std::chrono::seconds(20));
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace testsupport {

struct DisplayOptions {
  bool window_manager = false;  // openbox
  bool compositor = false;      // xcompmgr
  int width = 1280;
  int height = 800;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // row by row, 3 bytes a pixel

  std::array<uint8_t, 3> at(int x, int y) const;
  // Share of the pixels in the rectangle whose colour is within `tolerance`
  // (per channel) of `colour`.
  double share_of(std::array<uint8_t, 3> colour, int x, int y, int w, int h, int tolerance = 8) const;
  bool save_png(const std::filesystem::path& path) const;
  // An empty image when the file cannot be read.
  static Image load_png(const std::filesystem::path& path);
};

struct WindowInfo {
  unsigned long id = 0;     // the client window
  std::string title;
  std::string wm_class;     // the class part of WM_CLASS
  bool viewable = false;    // mapped and all its ancestors mapped
  int x = 0, y = 0;         // on the screen
  int width = 0, height = 0;
  bool override_redirect = false;
  std::vector<std::string> net_wm_state;  // e.g. "_NET_WM_STATE_ABOVE"
  std::vector<std::string> window_type;   // _NET_WM_WINDOW_TYPE atoms
  std::optional<bool> input_hint;         // WM_HINTS input, when set
  int depth = 0;
  unsigned long toplevel = 0;  // the root's child holding it (a frame under a window manager)
  std::vector<long> frame_extents;  // _NET_FRAME_EXTENTS (left, right, top, bottom), when set
  std::optional<unsigned long> desktop;  // _NET_WM_DESKTOP; 0xFFFFFFFF: every desktop
  int min_width = 0, min_height = 0;  // WM_NORMAL_HINTS, 0 when unset
  int max_width = 0, max_height = 0;
  bool has_state(std::string_view atom) const;
};

class VirtualDisplay {
 public:
  explicit VirtualDisplay(DisplayOptions options = {});
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }  // ":N"
  const std::string& bus_address() const { return bus_; }

  // What a program on this desktop needs in its environment (DISPLAY, the
  // bus address, no accessibility bus, X11 backend).
  EnvChanges environment() const;
  // The same, set in this process (for tests that run GTK themselves).
  void apply_to_this_process() const;

  bool start_compositor();
  void stop_compositor();
  bool compositing() const;  // a compositing manager owns _NET_WM_CM_S0

  // Paints the desktop (root window) in one colour.
  void fill_background(std::array<uint8_t, 3> colour) const;
  // The screen as shown, or the part of it at x, y (clipped to the screen).
  Image capture() const;
  Image capture(int x, int y, int w, int h) const;

  // Top-level windows (client windows, also inside a window manager's
  // frames) whose title is exactly `title`.
  std::vector<WindowInfo> windows_titled(const std::string& title) const;
  std::optional<WindowInfo> wait_for_window(const std::string& title, std::chrono::milliseconds timeout,
                                            bool viewable = true) const;
  // Waits until `pred` holds for the window titled `title` (or it is gone
  // when `pred` gets none).
  bool wait_until(const std::string& title, std::chrono::milliseconds timeout,
                  const std::function<bool(const std::optional<WindowInfo>&)>& pred) const;
  // Asks a window to close the way a window manager's close button does
  // (WM_DELETE_WINDOW).
  bool send_close_request(unsigned long window) const;
  // Clicks with the left button at a screen position (XTest).
  bool click(int x, int y) const;
  // Presses the left button at one point, moves to another in steps and
  // releases there (XTest), as a user's drag.
  bool drag(int from_x, int from_y, int to_x, int to_y) const;
  // Asks the window manager to minimize the window (as its button does).
  bool iconify(unsigned long window) const;
  // The window manager's active window (_NET_ACTIVE_WINDOW), 0 when none.
  unsigned long active_window() const;
  // Moves the pointer there and names the root's child that would take a
  // click (input shapes respected): a top-level window or frame, 0 for the
  // desktop itself.
  unsigned long toplevel_at(int x, int y) const;

 private:
  DisplayOptions options_;
  std::string error_;
  std::string name_;
  std::string bus_;
  ChildProcess xvfb_;
  ChildProcess bus_process_;
  ChildProcess window_manager_;
  ChildProcess compositor_;
  std::filesystem::path dir_;
};

}  // namespace testsupport
