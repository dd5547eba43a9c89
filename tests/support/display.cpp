/*
 * Starts a private X desktop for GUI tests, tears it down again, and answers queries about it. The
 * constructor brings up its parts in order (Xvfb on a random free display number, a D-Bus session,
 * then openbox and xcompmgr if asked). A stage that fails writes `error_` and stops the ones after
 * it from starting. Each query opens its own short X connection, which XCloser closes. Window
 * searches walk the whole tree under a server grab. Screenshots become packed RGB `Image`s, and
 * clicks and drags are sent through XTest. Every polling timeout goes through `scaled()` before
 * use.
 */
#include "support/display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "support/time_scale.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Deleter for `XDisplay`, so every connection from `open_x` closes when it leaves scope; a null
// display is skipped.
struct XCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using XDisplay = std::unique_ptr<Display, XCloser>;

// Holds null when the server cannot be reached; every caller checks this and returns false, 0 or
// an empty result.
XDisplay open_x(const std::string& name) {
  return XDisplay(XOpenDisplay(name.c_str()));
}

// Returning 0 swallows the error, so a BadWindow from a window destroyed mid-walk does not reach
// Xlib's default handler, which would end the test process.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Polls `pred` every 50 ms. It returns true as soon as `pred` holds, even on the first call
// without sleeping, and false only when the deadline passes with `pred` still false.
bool wait_for(std::chrono::milliseconds timeout, const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + scaled(timeout);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// False both when the display cannot be opened and when nobody owns the selection.
bool selection_owned(const std::string& display, const char* atom_name) {
  auto d = open_x(display);
  if (!d) return false;
  Atom atom = XInternAtom(d.get(), atom_name, False);
  return XGetSelectionOwner(d.get(), atom) != None;
}

// Asks for just one 32-bit unit as an existence check: a type of None means the root has no such
// property.
bool root_has_property(const std::string& display, const char* atom_name) {
  auto d = open_x(display);
  if (!d) return false;
  Atom atom = XInternAtom(d.get(), atom_name, False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(d.get(), DefaultRootWindow(d.get()), atom, 0, 1, False, AnyPropertyType, &type,
                                  &format, &n, &after, &data) == Success &&
               type != None;
  if (data) XFree(data);
  return found;
}

// A missing or unreadable file gives an empty string. For the lock file, `atoi` then yields 0,
// which never matches the server's pid.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Prefers `_NET_WM_NAME` as UTF8_STRING, up to 1024 32-bit units. It falls back to WM_NAME through
// `XFetchName` and gives an empty title when neither is set.
std::string window_title(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    std::string s(reinterpret_cast<char*>(data), n);
    XFree(data);
    return s;
  }
  if (data) XFree(data);
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    std::string s = name;
    XFree(name);
    return s;
  }
  return {};
}

// Reads at most 64 atoms. The format-32 check guards the cast, since Xlib hands 32-bit items back
// as C longs, the same width as Atom.
std::vector<std::string> atom_list(Display* d, Window w, const char* property) {
  std::vector<std::string> out;
  Atom prop = XInternAtom(d, property, False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) == Success && data &&
      format == 32) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < n; ++i) {
      if (char* name = XGetAtomName(d, atoms[i])) {
        out.emplace_back(name);
        XFree(name);
      }
    }
  }
  if (data) XFree(data);
  return out;
}

// Takes any property type but keeps only format-32 data, at most 64 values. Anything else gives an
// empty vector.
std::vector<long> long_list(Display* d, Window w, const char* property) {
  std::vector<long> out;
  Atom prop = XInternAtom(d, property, False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 64, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<long*>(data);
    out.assign(values, values + n);
  }
  if (data) XFree(data);
  return out;
}

// Depth-first walk from `w`. A window whose title matches is recorded, and its children are still
// searched, so nested matches are all reported in tree order.
void collect(Display* d, Window w, Window toplevel, const std::string& title, std::vector<WindowInfo>& out) {
  if (window_title(d, w) == title) {
    WindowInfo info;
    info.id = w;
    info.title = title;
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, w, &a)) {
      info.viewable = a.map_state == IsViewable;
      info.width = a.width;
      info.height = a.height;
      info.override_redirect = a.override_redirect;
      info.depth = a.depth;
      Window child;
      // Origin in root coordinates. For a client reparented into a frame, `a.x`/`a.y` would be
      // relative to the frame instead.
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &info.x, &info.y, &child);
    }
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      if (hint.res_class) info.wm_class = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    info.net_wm_state = atom_list(d, w, "_NET_WM_STATE");
    info.window_type = atom_list(d, w, "_NET_WM_WINDOW_TYPE");
    if (XWMHints* hints = XGetWMHints(d, w)) {
      if (hints->flags & InputHint) info.input_hint = hints->input != 0;
      XFree(hints);
    }
    info.toplevel = toplevel;
    info.frame_extents = long_list(d, w, "_NET_FRAME_EXTENTS");
    if (auto desktop = long_list(d, w, "_NET_WM_DESKTOP"); !desktop.empty()) {
      // Keeps only the low 32 bits, so a value read as -1 into a 64-bit long becomes 0xFFFFFFFF,
      // the every-desktop value.
      info.desktop = static_cast<unsigned long>(desktop.front()) & 0xffffffffUL;
    }
    XSizeHints size{};
    long supplied = 0;
    if (XGetWMNormalHints(d, w, &size, &supplied)) {
      if (size.flags & PMinSize) {
        info.min_width = size.min_width;
        info.min_height = size.min_height;
      }
      if (size.flags & PMaxSize) {
        info.max_width = size.max_width;
        info.max_height = size.max_height;
      }
    }
    out.push_back(std::move(info));
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      // Below the root each child becomes its own toplevel. Deeper levels inherit it, so a client
      // inside a frame reports the frame.
      collect(d, children[i], w == DefaultRootWindow(d) ? children[i] : toplevel, title, out);
    }
    if (children) XFree(children);
  }
}

}  // namespace

// No bounds check. With width 10, pixel (2, 1) starts at byte (1*10 + 2)*3 = 36.
std::array<uint8_t, 3> Image::at(int x, int y) const {
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Clamps the rectangle to the image first, so one lying wholly outside gives 0 instead of reading
// out of range. A pixel counts only when all three channels are within `tolerance`, inclusive. For
// example, 4 hits in a 4x4 rectangle give 4/16 = 0.25.
double Image::share_of(std::array<uint8_t, 3> colour, int x, int y, int w, int h, int tolerance) const {
  x = std::clamp(x, 0, width);
  y = std::clamp(y, 0, height);
  w = std::clamp(w, 0, width - x);
  h = std::clamp(h, 0, height - y);
  if (w == 0 || h == 0) return 0;
  size_t hits = 0;
  for (int yy = y; yy < y + h; ++yy) {
    for (int xx = x; xx < x + w; ++xx) {
      auto p = at(xx, yy);
      bool near = true;
      for (int c = 0; c < 3; ++c) near = near && std::abs(int(p[c]) - int(colour[c])) <= tolerance;
      hits += near;
    }
  }
  return static_cast<double>(hits) / (static_cast<double>(w) * h);
}

// The pixbuf wraps `rgb` without copying, with no alpha and a row stride of `width*3`, and is
// released before returning. Parent folders are created so a screenshot can go into a new folder.
bool Image::save_png(const std::filesystem::path& path) const {
  if (width == 0 || height == 0) return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                               nullptr, nullptr);
  if (!pixbuf) return false;
  std::filesystem::create_directories(path.parent_path());
  const bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return ok;
}

// Honours the pixbuf's row stride, since rows may be padded. It copies only the first three
// channels of each pixel, dropping alpha from 4-channel files; an unreadable file leaves width and
// height at 0.
Image Image::load_png(const std::filesystem::path& path) {
  Image img;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!pixbuf) return img;
  img.width = gdk_pixbuf_get_width(pixbuf);
  img.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const guchar* p = pixels + static_cast<ptrdiff_t>(y) * stride + x * channels;
      std::copy(p, p + 3, &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3]);
    }
  }
  g_object_unref(pixbuf);
  return img;
}

// Exact string match against the atom names read from `_NET_WM_STATE`.
bool WindowInfo::has_state(std::string_view atom) const {
  return std::ranges::find(net_wm_state, atom) != net_wm_state.end();
}

// Each stage that fails sets `error_` and returns. The destructor still stops whatever had
// started.
VirtualDisplay::VirtualDisplay(DisplayOptions options) : options_(options) {
  char tmpl[] = "/tmp/quillora-desk-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "no temporary folder";
    return;
  }
  dir_ = tmpl;

  // A free display number: pick one, and take another when a parallel test
  // got there first.
  std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  std::uniform_int_distribution<int> pick(100, 899);
  const std::string screen = std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x24";
  // Up to 20 tries in 100..899. A number is skipped when its lock file or socket already exists.
  for (int attempt = 0; attempt < 20 && name_.empty(); ++attempt) {
    const int n = pick(rng);
    if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
        std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
      continue;
    }
    const std::string candidate = ":" + std::to_string(n);
    ChildProcess x({"Xvfb", candidate, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {},
                   dir_ / "xvfb.log");
    // The wait also ends if Xvfb exits, for instance when another server took the number. The
    // `x.running()` check below tells that case apart from success.
    const bool up = wait_for(10s, [&] {
      if (!x.running()) return true;
      return open_x(candidate) != nullptr;
    });
    if (up && x.running()) {
      // Xvfb writes its pid into the lock file. A matching pid proves the server answering on
      // `candidate` is this one and not a parallel test's that won the race.
      const std::string lock = read_text("/tmp/.X" + std::to_string(n) + "-lock");
      if (std::atoi(lock.c_str()) == x.pid()) {
        name_ = candidate;
        xvfb_ = std::move(x);
      }
    }
  }
  if (name_.empty()) {
    error_ = "Xvfb did not start: " + read_text(dir_ / "xvfb.log");
    return;
  }

  const auto address_file = dir_ / "bus-address";
  // The shell writes the bus address to `$1.tmp` and renames it, so the file only appears once
  // complete. The final `sleep` keeps the session, and with it the bus, alive; "sh" becomes `$0`
  // and the address path `$1`.
  bus_process_ = ChildProcess(
      {"dbus-run-session", "--", "sh", "-c", "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep 100000",
       "sh", address_file.string()},
      {{"DISPLAY", name_}}, dir_ / "bus.log");
  // The wait ends on the file or the process dying. The second `exists` check separates the two.
  if (!wait_for(10s, [&] { return std::filesystem::exists(address_file) || !bus_process_.running(); }) ||
      !std::filesystem::exists(address_file)) {
    error_ = "dbus-run-session did not start: " + read_text(dir_ / "bus.log");
    return;
  }
  bus_ = read_text(address_file);

  if (options_.window_manager) {
    // Openbox gets this desktop's DISPLAY and bus. It counts as ready once the root carries
    // `_NET_SUPPORTING_WM_CHECK`.
    window_manager_ = ChildProcess({"openbox", "--sm-disable"}, environment(), dir_ / "openbox.log");
    if (!wait_for(10s, [&] { return root_has_property(name_, "_NET_SUPPORTING_WM_CHECK"); })) {
      error_ = "openbox did not start: " + read_text(dir_ / "openbox.log");
      return;
    }
  }
  // Last stage, so a failure here only records `error_`; the rest of the desktop stays up.
  if (options_.compositor && !start_compositor()) {
    error_ = "xcompmgr did not start: " + read_text(dir_ / "xcompmgr.log");
  }
}

// Stops the processes in reverse order of start, with the X server last. The temporary folder is
// removed, and errors there are ignored.
VirtualDisplay::~VirtualDisplay() {
  compositor_.stop();
  window_manager_.stop();
  bus_process_.stop();
  xvfb_.stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// A nullopt value means the variable is removed, as `apply_to_this_process` shows with `unsetenv`.
EnvChanges VirtualDisplay::environment() const {
  return {
      {"DISPLAY", name_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
  };
}

void VirtualDisplay::apply_to_this_process() const {
  for (const auto& [k, v] : environment()) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
}

// A compositor that is still running is kept. Otherwise a new one starts, and the result is
// whether the compositing selection appears in time.
bool VirtualDisplay::start_compositor() {
  if (compositor_.started() && compositor_.running()) return true;
  compositor_ = ChildProcess({"xcompmgr"}, environment(), dir_ / "xcompmgr.log");
  return wait_for(10s, [&] { return compositing(); });
}

void VirtualDisplay::stop_compositor() {
  compositor_.stop();
  // Waits up to 5 s for the selection to be released; the outcome is not reported.
  wait_for(5s, [&] { return !compositing(); });
}

bool VirtualDisplay::compositing() const {
  const auto d = open_x(name_);
  if (!d) return false;
  const std::string atom = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d.get()));
  return selection_owned(name_, atom.c_str());
}

void VirtualDisplay::fill_background(std::array<uint8_t, 3> colour) const {
  auto d = open_x(name_);
  if (!d) return;
  Display* x = d.get();
  // Packs the colour as 0xRRGGBB for the 24-bit screen Xvfb was started with; {255, 128, 0}
  // becomes 0xFF8000.
  const unsigned long pixel = (static_cast<unsigned long>(colour[0]) << 16) |
                              (static_cast<unsigned long>(colour[1]) << 8) | colour[2];
  Window root = DefaultRootWindow(x);
  // A root pixmap, announced the way desktop setters do, so that a
  // compositing manager paints the same background; it outlives this
  // connection.
  Pixmap tile = XCreatePixmap(x, root, 8, 8, static_cast<unsigned>(DefaultDepth(x, DefaultScreen(x))));
  GC gc = XCreateGC(x, tile, 0, nullptr);
  XSetForeground(x, gc, pixel);
  XFillRectangle(x, tile, gc, 0, 0, 8, 8);
  XFreeGC(x, gc);
  for (const char* name : {"_XROOTPMAP_ID", "_XSETROOT_ID"}) {
    XChangeProperty(x, root, XInternAtom(x, name, False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&tile), 1);
  }
  XSetWindowBackgroundPixmap(x, root, tile);
  XClearWindow(x, root);
  // Keeps the tile pixmap after this connection closes. Otherwise the server would free it, and
  // the root properties would name a dead pixmap.
  XSetCloseDownMode(x, RetainPermanent);
  XSync(x, False);
}

// 65536 on each side is clamped to the screen size below, so this captures the whole screen.
Image VirtualDisplay::capture() const { return capture(0, 0, 1 << 16, 1 << 16); }

// Clamping keeps the request inside the root, since `XGetImage` fails on areas outside it. Pixels
// are decoded as red in bits 16-23, green in 8-15 and blue in 0-7.
Image VirtualDisplay::capture(int x0, int y0, int w, int h) const {
  Image img;
  auto d = open_x(name_);
  if (!d) return img;
  Window root = DefaultRootWindow(d.get());
  XWindowAttributes a{};
  XGetWindowAttributes(d.get(), root, &a);
  x0 = std::clamp(x0, 0, a.width);
  y0 = std::clamp(y0, 0, a.height);
  w = std::clamp(w, 0, a.width - x0);
  h = std::clamp(h, 0, a.height - y0);
  if (w == 0 || h == 0) return img;
  XImage* x = XGetImage(d.get(), root, x0, y0, w, h, AllPlanes, ZPixmap);
  if (!x) return img;
  img.width = w;
  img.height = h;
  img.rgb.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int xx = 0; xx < w; ++xx) {
      const unsigned long p = XGetPixel(x, xx, y);
      const size_t i = (static_cast<size_t>(y) * w + xx) * 3;
      img.rgb[i] = static_cast<uint8_t>((p >> 16) & 0xff);
      img.rgb[i + 1] = static_cast<uint8_t>((p >> 8) & 0xff);
      img.rgb[i + 2] = static_cast<uint8_t>(p & 0xff);
    }
  }
  XDestroyImage(x);
  return img;
}

std::vector<WindowInfo> VirtualDisplay::windows_titled(const std::string& title) const {
  std::vector<WindowInfo> out;
  auto d = open_x(name_);
  if (!d) return out;
  // Windows may vanish while we walk the tree.
  auto old = XSetErrorHandler(ignore_x_errors);
  XGrabServer(d.get());
  collect(d.get(), DefaultRootWindow(d.get()), 0, title, out);
  XUngrabServer(d.get());
  XSync(d.get(), False);
  XSetErrorHandler(old);
  return out;
}

// Gives the first match in tree order that is viewable, or the first match at all when `viewable`
// is false. It gives nullopt on timeout.
std::optional<WindowInfo> VirtualDisplay::wait_for_window(const std::string& title, std::chrono::milliseconds timeout,
                                                          bool viewable) const {
  std::optional<WindowInfo> found;
  wait_for(timeout, [&] {
    for (auto& w : windows_titled(title)) {
      if (!viewable || w.viewable) {
        found = w;
        return true;
      }
    }
    return false;
  });
  return found;
}

// `pred` sees only the first match in tree order, or nullopt when no window has the title.
bool VirtualDisplay::wait_until(const std::string& title, std::chrono::milliseconds timeout,
                                const std::function<bool(const std::optional<WindowInfo>&)>& pred) const {
  return wait_for(timeout, [&] {
    auto all = windows_titled(title);
    return pred(all.empty() ? std::nullopt : std::optional<WindowInfo>(all.front()));
  });
}

// Sent straight to the window with an empty event mask, which delivers it to the client that
// created it. A nonzero status only means the event was sent, not that the window closed.
bool VirtualDisplay::send_close_request(unsigned long window) const {
  auto d = open_x(name_);
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const Status s = XSendEvent(d.get(), window, False, NoEventMask, &ev);
  XSync(d.get(), False);
  return s != 0;
}

// Screen -1 means the current screen. It always returns true once connected, since XTest calls
// report nothing back here.
bool VirtualDisplay::click(int x, int y) const {
  auto d = open_x(name_);
  if (!d) return false;
  XTestFakeMotionEvent(d.get(), -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(d.get(), 1, False, CurrentTime);
  XSync(d.get(), False);
  return true;
}

// Goes through 20 intermediate points, each computed before dividing. For example, from x 0 to 100
// gives 5, 10, …, 100, so the last step lands exactly on the target.
bool VirtualDisplay::drag(int from_x, int from_y, int to_x, int to_y) const {
  auto d = open_x(name_);
  if (!d) return false;
  XTestFakeMotionEvent(d.get(), -1, from_x, from_y, CurrentTime);
  XSync(d.get(), False);
  std::this_thread::sleep_for(100ms);
  XTestFakeButtonEvent(d.get(), 1, True, CurrentTime);
  XSync(d.get(), False);
  // A page's drag region starts the move only after its press has gone to
  // the web process and back; a loaded machine takes its time.
  std::this_thread::sleep_for(1s);
  constexpr int kSteps = 20;
  for (int i = 1; i <= kSteps; ++i) {
    XTestFakeMotionEvent(d.get(), -1, from_x + (to_x - from_x) * i / kSteps, from_y + (to_y - from_y) * i / kSteps,
                         CurrentTime);
    XSync(d.get(), False);
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  XTestFakeButtonEvent(d.get(), 1, False, CurrentTime);
  XSync(d.get(), False);
  return true;
}

// `XIconifyWindow` only asks, by a message to the root. Without a window manager nothing is
// minimized, even when this returns true.
bool VirtualDisplay::iconify(unsigned long window) const {
  auto d = open_x(name_);
  if (!d) return false;
  const Status s = XIconifyWindow(d.get(), window, DefaultScreen(d.get()));
  XSync(d.get(), False);
  return s != 0;
}

// 0 also when no window manager has set the property.
unsigned long VirtualDisplay::active_window() const {
  auto d = open_x(name_);
  if (!d) return 0;
  auto values = long_list(d.get(), DefaultRootWindow(d.get()), "_NET_ACTIVE_WINDOW");
  return values.empty() ? 0 : static_cast<unsigned long>(values.front());
}

// `XQueryPointer` names the root's child under the pointer, or None (0) over the bare root. The
// pointer stays where it was moved.
unsigned long VirtualDisplay::toplevel_at(int x, int y) const {
  auto d = open_x(name_);
  if (!d) return 0;
  XTestFakeMotionEvent(d.get(), -1, x, y, CurrentTime);
  XSync(d.get(), False);
  Window root, child = None;
  int rx, ry, wx, wy;
  unsigned int mask;
  XQueryPointer(d.get(), DefaultRootWindow(d.get()), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return child;
}

}  // namespace testsupport
