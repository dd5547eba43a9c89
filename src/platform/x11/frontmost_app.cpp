#include "platform/frontmost_app.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/x11/x11_util.hpp"
#include "platform/x11/seams.hpp"

namespace platform {
namespace {

// Smaller windows (a tooltip, a drop-down, a tiny helper) do not name the
// application the user works in.
constexpr int kMinSide = 50;
// How far to walk up from the focus window to its application's window.
constexpr int kMaxDepth = 32;

// 32-bit property items (windows or numbers).
std::vector<unsigned long> card_properties(x11::Connection& c, Window w, const char* name, Atom type,
                                           long max_items = 1) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(c.display(), w, c.atom(name), 0, max_items, False, type, &actual, &format, &count,
                                    &after, &data);
  std::vector<unsigned long> out;
  if (rc == Success && data && format == 32) {
    const auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::optional<unsigned long> card_property(x11::Connection& c, Window w, const char* name, Atom type) {
  auto items = card_properties(c, w, name, type);
  if (items.size() != 1) return std::nullopt;
  return items[0];
}

std::string process_name(unsigned long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// What names an application's window: its process and its class.
struct Owner {
  std::optional<unsigned long> pid;
  std::string wm_class;
  bool known() const { return pid || !wm_class.empty(); }
  bool same_app(const Owner& o) const {
    if (pid && o.pid) return *pid == *o.pid;
    return !wm_class.empty() && wm_class == o.wm_class;
  }
  std::string name() const {
    if (!wm_class.empty()) return wm_class;
    return pid ? process_name(*pid) : "";
  }
};

Owner owner_of(x11::Connection& c, Window w) {
  Owner o;
  o.pid = card_property(c, w, "_NET_WM_PID", XA_CARDINAL);
  XClassHint hint{};
  if (XGetClassHint(c.display(), w, &hint)) {
    if (hint.res_class) o.wm_class = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return o;
}

Window parent_of(x11::Connection& c, Window w) {
  Window root = None, parent = None, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(c.display(), w, &root, &parent, &children, &n)) return None;
  if (children) XFree(children);
  return parent;
}

// The focus window or the nearest of its parents that says whose it is.
std::optional<std::pair<Window, Owner>> owned_window(x11::Connection& c, Window w) {
  for (int depth = 0; w != None && w != c.root() && depth < kMaxDepth; ++depth) {
    Owner o = owner_of(c, w);
    if (o.known()) return std::pair{w, std::move(o)};
    w = parent_of(c, w);
  }
  return std::nullopt;
}

// On screen and at least 50 x 50; a window that cannot be measured counts.
bool big_enough(x11::Connection& c, Window w) {
  c.clear_errors();
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(c.display(), w, &attrs) || !c.sync_ok()) return true;
  return attrs.map_state == IsViewable && attrs.width >= kMinSide && attrs.height >= kMinSide;
}

// The desktop's windows, front to back: the window manager's stacking list,
// else the root's children (with the application window inside each frame).
std::vector<Window> windows_front_to_back(x11::Connection& c) {
  auto stacking = card_properties(c, c.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, 4096);
  std::vector<Window> out(stacking.rbegin(), stacking.rend());
  if (!out.empty()) return out;
  Window root = None, parent = None, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(c.display(), c.root(), &root, &parent, &children, &n)) return out;
  for (unsigned int i = n; i-- > 0;) {
    out.push_back(children[i]);
    // A frame holds the application's window one level down.
    Window r2 = None, p2 = None, *inner = nullptr;
    unsigned int m = 0;
    if (XQueryTree(c.display(), children[i], &r2, &p2, &inner, &m)) {
      for (unsigned int k = m; k-- > 0;) out.push_back(inner[k]);
      if (inner) XFree(inner);
    }
  }
  if (children) XFree(children);
  return out;
}

}  // namespace

std::string x11::frontmost_app_name() {
  auto conn = x11::Connection::open();
  if (!conn) return "";
  x11::Connection& c = **conn;
  c.clear_errors();
  // The focused application: the window manager's active window, else the
  // keyboard focus (a desktop without one sets no active window).
  std::optional<std::pair<Window, Owner>> focused;
  if (auto active = card_property(c, c.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW); active && *active != None) {
    focused = owned_window(c, *active);
  }
  if (!focused) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(c.display(), &focus, &revert);
    if (focus != None && focus != PointerRoot) focused = owned_window(c, focus);
  }
  if (!focused) return "";
  // Its first window of a usable size, the focused one first, then the
  // others front to back.
  const auto& [window, owner] = *focused;
  std::string name;
  if (big_enough(c, window)) {
    name = owner.name();
  } else {
    for (Window w : windows_front_to_back(c)) {
      if (w == window) continue;
      Owner o = owner_of(c, w);
      if (!o.known() || !o.same_app(owner) || !big_enough(c, w)) continue;
      name = o.name();
      break;
    }
  }
  c.sync_ok();
  return name;
}

}  // namespace platform
