#include "platform/x11/seams.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace platform {
namespace {

template <class F>
bool with_display(F&& f) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool ok = f(d);
  XCloseDisplay(d);
  return ok;
}

}  // namespace

bool x11::input_monitoring_granted() {
  return with_display([](Display* d) {
    int opcode, event, error;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return false;
    int major = 2, minor = 2;
    return XIQueryVersion(d, &major, &minor) == Success;
  });
}

bool x11::accessibility_granted() {
  return with_display([](Display* d) {
    int event, error, major, minor;
    return XTestQueryExtension(d, &event, &error, &major, &minor) != 0;
  });
}

}  // namespace platform
