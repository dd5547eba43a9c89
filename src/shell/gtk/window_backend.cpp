// Window requests of the native side, and the overlay's way of costing
// nothing while idle.
//
// The overlay is an undecorated, RGBA, always-on-top window that never takes
// the focus and lets every click through (an empty input shape). It is mapped
// only while it has something to show, as a strip at the top centre of its
// display where the page draws the pill, so nothing repaints the rest of the
// display and nothing at all is drawn while idle. Its page is drawn with GL
// only under a compositor on a machine that draws GL in hardware; otherwise
// the window is shaped to what the page draws there (from snapshots of the
// page while it is shown), which also hides black corners when there is no
// compositor.
//
// On a native Wayland display the overlay is a layer surface of the top
// layer instead: anchored at the top centre of the output the compositor
// picks (the one with the focus), never given the keyboard, with an empty
// input region. The compositor blends its alpha, so no shape is taken there;
// the page is drawn with GL there whatever the machine, since the unaccelerated
// view never clears what it repaints (below) and nothing would cut that away.
#include <EGL/egl.h>
#include <X11/Xlib.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk-layer-shell/gtk-layer-shell.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/display_choice.hpp"
#include "shell/events.hpp"
#include "shell/gtk/internal.hpp"

namespace shell::gtk {
namespace {

// The part of the display the page draws on: the pill 44 px from the top
// and the live-text bubble under it.
constexpr int kStripWidth = 800;
constexpr int kStripHeight = 190;

Overlay& overlay() { return the_shell().overlay; }

bool on_wayland() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_WAYLAND_DISPLAY(display);
}

void apply_input_shape(Window& w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gdk) return;
  if (overlay().ignore_cursor && &w == overlay().window) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

Rect strip_for(const Rect& display) {
  const int width = std::min(kStripWidth, display.width);
  const int height = std::min(kStripHeight, display.height);
  return {display.x + (display.width - width) / 2, display.y, width, height};
}

// The display under the pointer by the one display rule, over GDK's
// monitors with the primary one first (the fallback when none holds the
// pointer).
std::optional<Rect> pointer_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  std::optional<platform::DisplayRect> at;
  // A Wayland client never learns where the pointer is on the desktop: the
  // display rule falls back to the first output (sizes only; the compositor
  // puts the layer surface on the output with the focus).
  if (pointer && !on_wayland()) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    at = platform::DisplayRect{static_cast<double>(x), static_cast<double>(y)};
  }
  std::vector<platform::DisplayInfo> displays;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  auto add = [&](GdkMonitor* m) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    displays.push_back({{static_cast<double>(g.x), static_cast<double>(g.y), static_cast<double>(g.width),
                         static_cast<double>(g.height)}});
  };
  if (primary) add(primary);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (m && m != primary) add(m);
  }
  const auto chosen = platform::choose_display(at, displays);
  if (!chosen) return std::nullopt;
  return Rect{chosen->x, chosen->y, chosen->width, chosen->height};
}

void place(Window& w, const Rect& r) {
  if (on_wayland()) {
    // The anchor and the compositor place it; the page's view needs a size
    // of its own or a layer surface shows it blank.
    gtk_widget_set_size_request(GTK_WIDGET(w.window), r.width, r.height);
    if (w.view) gtk_widget_set_size_request(GTK_WIDGET(w.view), r.width, r.height);
    gtk_window_resize(w.window, r.width, r.height);
    return;
  }
  // Not resizable by the user; the program sizes it through the size request.
  gtk_widget_set_size_request(GTK_WIDGET(w.window), r.width, r.height);
  gtk_window_resize(w.window, r.width, r.height);
  gtk_window_move(w.window, r.x, r.y);
}

// ---- the drawn shape, without a compositor ----

// A snapshot renders the whole strip, so the shape is taken often only while
// the drawing changes shape: after an event that changes what the page shows,
// until three snapshots in a row show the same outline (or a second has
// passed); then once a second. After "done" and "error" the page fades the
// pill out by itself, so the fast pace holds until the window goes.
constexpr guint kShapeIntervalMs = 100;
constexpr guint kSteadyShapeIntervalMs = 1000;
constexpr int kSteadySnapshots = 3;
constexpr int kMaxFastSnapshots = 10;
guint g_shape_timer = 0;
guint g_shape_interval = 0;
bool g_snapshot_pending = false;
cairo_region_t* g_last_shape = nullptr;
int g_same_shapes = 0;
int g_fast_snapshots = 0;
bool g_fading_soon = false;  // "done", "error" or the "busy" notice shows
// Where the page lays out its pill and bubble after the latest event, in
// window units, until the drawn outline has settled (see ask_laid_out).
cairo_region_t* g_laid_out = nullptr;

gboolean take_snapshot(gpointer);

void set_shape_interval(guint ms) {
  if (g_shape_timer && g_shape_interval == ms) return;
  if (g_shape_timer) g_source_remove(g_shape_timer);
  g_shape_interval = ms;
  g_shape_timer = g_timeout_add(ms, take_snapshot, nullptr);
}

void forget_laid_out() {
  if (g_laid_out) cairo_region_destroy(g_laid_out);
  g_laid_out = nullptr;
}

void forget_shape() {
  if (g_last_shape) cairo_region_destroy(g_last_shape);
  g_last_shape = nullptr;
  forget_laid_out();
  g_same_shapes = 0;
  g_fast_snapshots = 0;
}

bool is_software_driver(std::string_view name) {
  return name == "swrast" || name == "kms_swrast" || name == "llvmpipe" || name == "softpipe" ||
         name == "zink";  // zink on llvmpipe is no better
}

// Whether GL on this display is drawn in hardware. Asked once, on a private
// connection (so nothing WebKit shares is touched), by the display's EGL
// driver name; without that query, by the vendor (Mesa's software drivers
// always answer it).
bool hardware_gl() {
  static const bool answer = [] {
    GdkDisplay* gdk = gdk_display_get_default();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return false;
    ::Display* x = XOpenDisplay(gdk_display_get_name(gdk));
    if (!x) return false;
    bool hardware = false;
    EGLDisplay egl = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(x));
    if (egl != EGL_NO_DISPLAY && eglInitialize(egl, nullptr, nullptr)) {
      const char* extensions = eglQueryString(egl, EGL_EXTENSIONS);
      using DriverName = const char* (*)(EGLDisplay);
      auto driver_name = reinterpret_cast<DriverName>(eglGetProcAddress("eglGetDisplayDriverName"));
      if (extensions && std::strstr(extensions, "EGL_MESA_query_driver") && driver_name) {
        const char* name = driver_name(egl);
        hardware = name && !is_software_driver(name);
      } else {
        const char* vendor = eglQueryString(egl, EGL_VENDOR);
        hardware = vendor && !std::strstr(vendor, "Mesa");
      }
      eglTerminate(egl);
    }
    XCloseDisplay(x);
    return hardware;
  }();
  return answer;
}

// GL pays off only where a compositor shows real transparency and the
// machine draws GL in hardware: a software renderer takes a thread per core.
bool accelerated() { return on_wayland() || (overlay().composited && hardware_gl()); }

bool shaping_wanted() {
  if (on_wayland()) return false;
  const Overlay& o = overlay();
  return o.window && o.window->alive && o.active && !accelerated();
}

// The pixels the page really covers, and the snapshot's size in pixels.
// Shadows and glows (at most about 0.6 alpha where they meet the pill) stay
// outside: without a compositor they would show as black, and an
// unaccelerated view blends each repaint over the last, so a soft shadow
// kept in the shape turns into an opaque band.
constexpr uint32_t kDrawnAlpha = 176;

cairo_region_t* drawn_region(cairo_surface_t* surface, int& width, int& height) {
  cairo_region_t* region = cairo_region_create();
  cairo_surface_t* image = cairo_surface_map_to_image(surface, nullptr);
  cairo_surface_flush(image);
  width = cairo_image_surface_get_width(image);
  height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  if (data && cairo_image_surface_get_format(image) == CAIRO_FORMAT_ARGB32) {
    for (int y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
      for (int x = 0; x < width;) {
        if ((row[x] >> 24) < kDrawnAlpha) {
          ++x;
          continue;
        }
        int end = x;
        while (end < width && (row[end] >> 24) >= kDrawnAlpha) ++end;
        const cairo_rectangle_int_t run{x, y, end - x, 1};
        cairo_region_union_rectangle(region, &run);
        x = end;
      }
    }
  }
  cairo_surface_unmap_image(surface, image);
  return region;
}

// A snapshot is in device pixels (twice the window's size at GDK_SCALE=2);
// shapes are set in the window's own units. Each drawn run is widened to the
// whole units it touches, so nothing drawn is cut away.
cairo_region_t* in_window_units(const cairo_region_t* drawn, int image_width, int image_height, int width,
                                int height) {
  if (width <= 0 || height <= 0 || (image_width == width && image_height == height)) {
    return cairo_region_copy(drawn);
  }
  const double sx = static_cast<double>(image_width) / width;
  const double sy = static_cast<double>(image_height) / height;
  cairo_region_t* out = cairo_region_create();
  for (int i = 0, n = cairo_region_num_rectangles(drawn); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(drawn, i, &r);
    const int x0 = static_cast<int>(std::floor(r.x / sx));
    const int y0 = static_cast<int>(std::floor(r.y / sy));
    const int x1 = static_cast<int>(std::ceil((r.x + r.width) / sx));
    const int y1 = static_cast<int>(std::ceil((r.y + r.height) / sy));
    const cairo_rectangle_int_t unit{x0, y0, x1 - x0, y1 - y0};
    cairo_region_union_rectangle(out, &unit);
  }
  return out;
}

// The drawn region with the laid-out boxes that the drawing has not caught up with.
void apply_drawn_shape(const cairo_region_t* drawn) {
  if (!shaping_wanted()) return;
  cairo_region_t* shape = drawn ? cairo_region_copy(drawn) : cairo_region_create();
  if (g_laid_out) cairo_region_union(shape, g_laid_out);
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(overlay().window->window))) {
    gdk_window_shape_combine_region(gdk, shape, 0, 0);
  }
  cairo_region_destroy(shape);
}

// ---- the laid-out boxes, ahead of the drawing ----

// A snapshot shows what the page drew when it was taken, so a pill that grows
// (a long error, the entrance) would show cut to the last outline until the
// next one. After each event that can change what the page shows, the page
// is asked where its pill and bubble are laid out: their full size, whatever
// transition is still under way. The question runs right after the event's
// own script, so its answer sees the change; the shape takes the boxes in as
// it comes, which is mostly before the frame that shows them (and where it is
// not, the grown part is drawn at once).
constexpr char kLaidOutScript[] = R"js((() => {
  const boxes = [];
  for (const id of ['pill', 'bubble']) {
    const el = document.getElementById(id);
    if (!el || el.classList.contains('hidden')) continue;
    let x = 0;
    let y = 0;
    for (let e = el; e; e = e.offsetParent) {
      x += e.offsetLeft;
      y += e.offsetTop;
    }
    const radius = parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0;
    boxes.push([x, y, el.offsetWidth, el.offsetHeight, radius]);
  }
  return JSON.stringify({ width: window.innerWidth, boxes });
})())js";

// A rounded box in window units, row by row; each row is widened to the
// whole units it touches.
void add_rounded_box(cairo_region_t* region, double x, double y, double w, double h, double r) {
  r = std::clamp(r, 0.0, std::min(w, h) / 2);
  const int top = static_cast<int>(std::floor(y));
  const int bottom = static_cast<int>(std::ceil(y + h));
  for (int row = top; row < bottom; ++row) {
    // The row's edge nearest the box's middle decides how far in the corner
    // reaches.
    const double near = std::clamp(row + 0.5 < y + h / 2 ? row + 1.0 : static_cast<double>(row), y, y + h);
    const double from_edge = std::min(near - y, y + h - near);
    double inset = 0;
    if (from_edge < r) inset = r - std::sqrt(r * r - (r - from_edge) * (r - from_edge));
    const int x0 = static_cast<int>(std::floor(x + inset));
    const int x1 = static_cast<int>(std::ceil(x + w - inset));
    if (x1 <= x0) continue;
    const cairo_rectangle_int_t run{x0, row, x1 - x0, 1};
    cairo_region_union_rectangle(region, &run);
  }
}

void on_laid_out(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    g_clear_error(&error);
    return;
  }
  char* text = jsc_value_to_string(value);
  const auto answer = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  g_object_unref(value);
  if (!shaping_wanted() || !answer.is_object()) return;
  GtkAllocation view{};
  gtk_widget_get_allocation(GTK_WIDGET(source), &view);
  const double page_width = answer.value("width", 0.0);
  const double per = page_width > 0 ? view.width / page_width : 1.0;
  cairo_region_t* boxes = cairo_region_create();
  for (const auto& b : answer.value("boxes", nlohmann::json::array())) {
    if (!b.is_array() || b.size() != 5) continue;
    add_rounded_box(boxes, b[0].get<double>() * per, b[1].get<double>() * per, b[2].get<double>() * per,
                    b[3].get<double>() * per, b[4].get<double>() * per);
  }
  forget_laid_out();
  g_laid_out = boxes;
  apply_drawn_shape(g_last_shape);
  // Where the shape grew the X server shows nothing of the window until it
  // is drawn again, and the page's new frame may already have been drawn
  // clipped to the old shape: draw those boxes now, not at the next frame.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(overlay().window->window))) {
    gdk_window_invalidate_region(gdk, boxes, TRUE);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_process_updates(gdk, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

void ask_laid_out() {
  if (!shaping_wanted() || !overlay().window->view) return;
  webkit_web_view_evaluate_javascript(overlay().window->view, kLaidOutScript, -1, nullptr, nullptr, nullptr,
                                      on_laid_out, nullptr);
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer) {
  g_snapshot_pending = false;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (!surface) return;
  int image_width = 0, image_height = 0;
  cairo_region_t* drawn = drawn_region(surface, image_width, image_height);
  GtkAllocation view{};
  gtk_widget_get_allocation(GTK_WIDGET(source), &view);
  cairo_region_t* region = in_window_units(drawn, image_width, image_height, view.width, view.height);
  cairo_region_destroy(drawn);
  cairo_surface_destroy(surface);
  g_same_shapes = g_last_shape && same_outline(g_last_shape, region) ? g_same_shapes + 1 : 0;
  if (g_last_shape) cairo_region_destroy(g_last_shape);
  g_last_shape = region;
  ++g_fast_snapshots;
  const bool settled = g_same_shapes >= kSteadySnapshots || g_fast_snapshots >= kMaxFastSnapshots;
  // Drawn in full by now: the boxes would only keep what fades out later.
  if (settled) forget_laid_out();
  apply_drawn_shape(region);
  if (g_shape_timer && settled && !g_fading_soon) set_shape_interval(kSteadyShapeIntervalMs);
}

gboolean take_snapshot(gpointer) {
  if (!shaping_wanted()) {
    g_shape_timer = 0;
    return G_SOURCE_REMOVE;
  }
  if (!g_snapshot_pending && overlay().window->view) {
    g_snapshot_pending = true;
    webkit_web_view_get_snapshot(overlay().window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, on_snapshot, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

void update_shaping() {
  if (shaping_wanted()) {
    if (!g_shape_timer) {
      // Nothing shows until the first snapshot says what the page draws.
      forget_shape();
      apply_drawn_shape(nullptr);
      take_snapshot(nullptr);
      set_shape_interval(kShapeIntervalMs);
    }
    return;
  }
  if (g_shape_timer) {
    g_source_remove(g_shape_timer);
    g_shape_timer = 0;
  }
  forget_shape();
  if (overlay().window && overlay().window->alive) {
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(overlay().window->window))) {
      gdk_window_shape_combine_region(gdk, nullptr, 0, 0);
    }
  }
}

}  // namespace

bool same_outline(const cairo_region_t* a, const cairo_region_t* b) {
  cairo_region_t* changed = cairo_region_copy(a);
  cairo_region_xor(changed, b);
  int64_t changed_px = 0;
  for (int i = 0, n = cairo_region_num_rectangles(changed); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(changed, i, &r);
    changed_px += static_cast<int64_t>(r.width) * r.height;
  }
  cairo_region_destroy(changed);
  cairo_rectangle_int_t ea, eb;
  cairo_region_get_extents(a, &ea);
  cairo_region_get_extents(b, &eb);
  // The ring's 1.5 px rim changes colour, and so crosses the threshold, as
  // it turns: a band about that wide along the outline is not a new shape.
  const int64_t rim_px = 4 * (static_cast<int64_t>(std::max(ea.width, eb.width)) + std::max(ea.height, eb.height));
  return changed_px <= rim_px;
}

namespace {

// Unaccelerated, WebKitGTK 2.50 blends each repainted area over the view's
// previous picture, so on a transparent page nothing that fades or moves away
// is erased until the window is unmapped; the shape, taken from fresh
// snapshots, cuts those leftovers away. Accelerated, every frame starts from a
// cleared buffer. Without a compositor an accelerated view came out black on
// the shaped window.
void update_acceleration(Window& w) {
  if (!w.view) return;
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  const auto wanted = accelerated() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                    : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  if (webkit_settings_get_hardware_acceleration_policy(settings) != wanted) {
    webkit_settings_set_hardware_acceleration_policy(settings, wanted);
  }
}

// Maps or unmaps the overlay by the rule above and puts it where it belongs.
void update_overlay() {
  Overlay& o = overlay();
  if (!o.window) return;
  Window& w = *o.window;
  GtkWidget* widget = GTK_WIDGET(w.window);
  update_acceleration(w);
  if (!o.active) {
    if (gtk_widget_get_visible(widget)) gtk_widget_hide(widget);
    update_shaping();
    return;
  }
  auto display = o.geometry_requested ? o.geometry : pointer_monitor();
  if (display) place(w, strip_for(*display));
  // Shaped before it is mapped, so no black frame shows first.
  gtk_widget_realize(widget);
  update_shaping();
  if (!gtk_widget_get_visible(widget)) gtk_widget_show(widget);
  gdk_window_raise(gtk_widget_get_window(widget));
}

gboolean reapply_shape_later(gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->alive) apply_input_shape(*w);
  return G_SOURCE_REMOVE;
}

// A window manager frames the window after it is mapped, and its frame takes
// the clicks unless the shape is set again now.
gboolean on_overlay_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  apply_input_shape(*w);
  g_timeout_add(100, reapply_shape_later, w);
  return FALSE;
}

void on_composited_changed(GdkScreen* screen, gpointer) {
  overlay().composited = gdk_screen_is_composited(screen);
  update_overlay();
}

std::string label_of(std::string_view label) { return std::string(label); }

class GtkWindowBackend final : public WindowBackend {
 public:
  GtkWindowBackend() {
    for (auto& w : the_shell().windows) windows_.push_back(w.get());
  }

  bool exists(std::string_view label) override {
    for (Window* w : windows_) {
      if (w->alive && w->config.label == label) return true;
    }
    return false;
  }

  void show(std::string_view label) override {
    shell::on_main_thread([l = label_of(label)] {
      if (Window* w = find_window(l)) present(*w);
    });
  }

  void hide(std::string_view label) override {
    shell::on_main_thread([l = label_of(label)] {
      if (Window* w = find_window(l)) gtk_widget_hide(GTK_WIDGET(w->window));
    });
  }

  void set_geometry(std::string_view label, Rect r) override {
    shell::on_main_thread([l = label_of(label), r] {
      Window* w = find_window(l);
      if (!w) return;
      if (w == overlay().window) {
        overlay().geometry = r;
        overlay().geometry_requested = true;
        update_overlay();
        return;
      }
      gtk_window_move(w->window, r.x, r.y);
      gtk_window_resize(w->window, r.width, r.height);
    });
  }

  void set_ignore_cursor(std::string_view label, bool ignore) override {
    shell::on_main_thread([l = label_of(label), ignore] {
      Window* w = find_window(l);
      if (!w || w != overlay().window) return;
      overlay().ignore_cursor = ignore;
      apply_input_shape(*w);
    });
  }

  void set_overlay_active(bool active) override {
    shell::on_main_thread([active] {
      overlay().active = active;
      update_overlay();
    });
  }

  std::optional<Rect> monitor_under_pointer() override {
    return call_on_main<std::optional<Rect>>([] { return pointer_monitor(); }, std::nullopt);
  }

 private:
  std::vector<Window*> windows_;  // fixed at start-up; `alive` tells the rest
};

}  // namespace

void overlay_event(std::string_view name, std::string_view hud_state) {
  // Level events move only what stays inside the pill's outline.
  if (name == "level") return;
  if (name == "hud") g_fading_soon = hud_state == "done" || hud_state == "error" || hud_state == "busy";
  if (!g_shape_timer) return;
  g_same_shapes = 0;
  g_fast_snapshots = 0;
  ask_laid_out();
  if (g_shape_interval != kShapeIntervalMs) {
    take_snapshot(nullptr);
    set_shape_interval(kShapeIntervalMs);
  }
}

std::shared_ptr<WindowBackend> make_window_backend() { return std::make_shared<GtkWindowBackend>(); }

void present(Window& w) {
  GtkWidget* widget = GTK_WIDGET(w.window);
  if (&w == overlay().window) {
    update_overlay();
    return;
  }
  gtk_widget_show(widget);
  gtk_window_deiconify(w.window);
  // A request from outside any input event (tray, another start) carries no
  // user time; the X server's time keeps focus-stealing prevention from
  // refusing it.
  guint32 time = GDK_CURRENT_TIME;
  if (GdkWindow* gdk = gtk_widget_get_window(widget); gdk && GDK_IS_X11_WINDOW(gdk)) {
    time = gdk_x11_get_server_time(gdk);
  }
  gtk_window_present_with_time(w.window, time);
}

namespace {

// Before the window is realized: a layer surface from the start.
void make_layer_surface(Window& w) {
  GtkWindow* win = w.window;
  gtk_layer_init_for_window(win);
  gtk_layer_set_namespace(win, "quillora-overlay");
  gtk_layer_set_layer(win, GTK_LAYER_SHELL_LAYER_TOP);
  gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_margin(win, GTK_LAYER_SHELL_EDGE_TOP, 0);
  gtk_layer_set_keyboard_mode(win, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  gtk_layer_set_exclusive_zone(win, 0);
  gtk_layer_set_monitor(win, nullptr);
}

}  // namespace

void setup_overlay(Window& w) {
  Overlay& o = overlay();
  o.window = &w;
  if (on_wayland()) make_layer_surface(w);
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w.window));
  o.composited = gdk_screen_is_composited(screen);
  update_acceleration(w);
  g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), nullptr);
  g_signal_connect(w.window, "map-event", G_CALLBACK(on_overlay_map), &w);
  gtk_widget_add_events(GTK_WIDGET(w.window), GDK_STRUCTURE_MASK);
  if (w.config.x >= 0 && w.config.y >= 0) {
    o.geometry = Rect{w.config.x, w.config.y, w.config.width, w.config.height};
  }
  if (w.config.visible) update_overlay();
}

}  // namespace shell::gtk
