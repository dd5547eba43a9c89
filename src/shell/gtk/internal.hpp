#pragma once
// Shared state of the GTK shell's files. Everything here is touched on the
// main thread only, except where a member says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/app_config.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/windows.hpp"

namespace shell::gtk {

struct Press {
  guint button = 0;
  gdouble x_root = 0, y_root = 0;
  guint32 time = 0;
};

struct Window {
  support::WindowConfig config;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::atomic<bool> alive{true};  // read from any thread
  std::optional<Press> last_press;
  std::vector<std::chrono::steady_clock::time_point> reloads;  // after a web process ended
  bool terminated = false;  // its web process ended; recovery pending
};

struct Overlay {
  Window* window = nullptr;
  bool composited = false;
  bool active = false;
  bool ignore_cursor = false;
  std::optional<Rect> geometry;     // where it goes (configuration, then requests)
  bool geometry_requested = false;  // `geometry` came from a placement request
};

struct Shell {
  const support::AppConfig* config = nullptr;
  Hooks hooks;
  std::string own_base;  // pages below this are ours
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  // Created at start-up in configuration order; the vector is not changed
  // afterwards, so other threads may read labels and `alive`.
  std::vector<std::unique_ptr<Window>> windows;
  Overlay overlay;
  bool set_up = false;
  std::atomic<int> exit_code{0};
  std::thread::id main_thread;
};

Shell& the_shell();

bool on_main();
// Queues `fn` for the main thread, in order.
void post_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its value (at most 2 s, then
// `fallback`). Runs inline on the main thread.
template <class T, class F>
T call_on_main(F fn, T fallback) {
  if (on_main()) return fn();
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto fut = task->get_future();
  post_main([task] { (*task)(); });
  if (fut.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return fallback;
  return fut.get();
}

Window* find_window(std::string_view label);  // live windows only

// Window backend and overlay handling (window_backend.cpp).
std::shared_ptr<WindowBackend> make_window_backend();
void setup_overlay(Window& w);
void present(Window& w);
// An event has been handed to the overlay's page (main thread); `hud_state`
// is the state a "hud" event carries.
void overlay_event(std::string_view name, std::string_view hud_state);
// Whether two drawn shapes of the overlay differ by no more than the pill's
// rim along their outline.
bool same_outline(const cairo_region_t* a, const cairo_region_t* b);

// On a Wayland desktop whose compositor offers layer-shell the windows are
// native Wayland ones (wayland_native.cpp); elsewhere X11 ones.
bool native_wayland_windows();

// Stops the text caret's blinking after the desktop's blink timeout without
// input and starts it again at the next input (caret_rest.cpp). Main thread,
// once, after GTK's start.
void start_caret_rest();
// Lets the pages of a window tell when a text field takes the focus.
void watch_caret(WebKitUserContentManager* content);

// The default icon of every window (tray.cpp).
void set_default_icon();

}  // namespace shell::gtk
