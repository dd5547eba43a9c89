#include "support/window_damage.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <thread>

namespace testsupport {

namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }
}  // namespace

WindowDamage::WindowDamage(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) {
    error_ = "cannot open display " + display;
    return;
  }
  display_ = d;
  int error_base = 0;
  if (!XDamageQueryExtension(d, &event_base_, &error_base)) {
    error_ = "the X server has no DAMAGE extension";
    return;
  }
  // One event each time the damaged region goes from empty to not empty;
  // drain() empties it again.
  damage_ = XDamageCreate(d, static_cast<Window>(window), XDamageReportNonEmpty);
  XSync(d, False);
}

WindowDamage::~WindowDamage() {
  // Closing the connection frees the damage object (the window may be gone).
  if (display_) XCloseDisplay(dpy(display_));
}

bool WindowDamage::drain() {
  Display* d = dpy(display_);
  XSync(d, False);
  bool drawn = false;
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == event_base_ + XDamageNotify) drawn = true;
  }
  if (drawn) {
    XDamageSubtract(d, damage_, None, None);
    XSync(d, False);
    // Events queued between the drain and the subtraction describe the
    // same drawing.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
    }
  }
  return drawn;
}

void WindowDamage::clear() {
  if (!ok()) return;
  XDamageSubtract(dpy(display_), damage_, None, None);
  drain();
}

int WindowDamage::slots_drawn(std::chrono::milliseconds span) {
  if (!ok()) return -1;
  clear();
  int slots = 0;
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (drain()) ++slots;
  }
  return slots;
}

}  // namespace testsupport
