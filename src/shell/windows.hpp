#pragma once
// Window requests the native side makes, by window label. The GTK shell
// installs the backend; before that (and in tests without a display) every
// request fails quietly. All functions may be called from any thread: the
// backend marshals to the main thread where it must.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual bool exists(std::string_view label) = 0;
  virtual void show(std::string_view label) = 0;        // show, unminimize, focus
  virtual void hide(std::string_view label) = 0;
  virtual void set_geometry(std::string_view label, Rect r) = 0;
  virtual void set_ignore_cursor(std::string_view label, bool ignore) = 0;
  // The overlay has something to show (false: idle). Lets the shell keep a
  // transparent window unmapped while idle when there is no compositor.
  virtual void set_overlay_active(bool active) = 0;
  // The monitor under the mouse pointer, in logical points.
  virtual std::optional<Rect> monitor_under_pointer() = 0;
};

void set_window_backend(std::shared_ptr<WindowBackend> backend);
std::shared_ptr<WindowBackend> window_backend();  // may be null

// Shows, unminimizes and focuses `main`, ignoring failures.
void show_main_window();

}  // namespace shell
