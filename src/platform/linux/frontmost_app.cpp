#include "platform/frontmost_app.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <fstream>
#include <optional>

#include "platform/linux/x11_util.hpp"

namespace platform {
namespace {

// One 32-bit property item (a window or a number), if present.
std::optional<unsigned long> card_property(x11::Connection& c, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(c.display(), w, c.atom(name), 0, 1, False, type, &actual, &format, &count,
                                    &after, &data);
  std::optional<unsigned long> out;
  if (rc == Success && data && format == 32 && count == 1) out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return out;
}

std::string process_name(unsigned long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::string frontmost_app_name() {
  auto conn = x11::Connection::open();
  if (!conn) return "";
  x11::Connection& c = **conn;
  const auto active = card_property(c, c.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active || *active == None) return "";
  const Window w = *active;
  c.clear_errors();
  // A window that cannot be measured still counts; a tiny one does not.
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(c.display(), w, &attrs) && c.sync_ok() && (attrs.width < 50 || attrs.height < 50)) {
    return "";
  }
  XClassHint hint{};
  std::string name;
  if (XGetClassHint(c.display(), w, &hint)) {
    if (hint.res_class) name = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (name.empty()) {
    if (auto pid = card_property(c, w, "_NET_WM_PID", XA_CARDINAL)) name = process_name(*pid);
  }
  c.sync_ok();
  return name;
}

}  // namespace platform
