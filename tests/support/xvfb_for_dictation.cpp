/*
 * Starts a private Xvfb server, and on request openbox, and points this process's DISPLAY at it
 * until the destructor restores the old value or unsets it. The constructor learns the display
 * number through a pipe Xvfb writes to, then waits for the window manager to publish its check
 * property on the root window. Failures are stored in error_ rather than thrown. The free helpers
 * open a short-lived connection for each call to send one XTest key event or look up one key code,
 * on $DISPLAY when given a null name or on a named display.
 */
#include "support/xvfb_for_dictation.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace testsupport {
namespace {

// Waits until a window manager announces itself on the root window.
bool wait_for_wm(const std::string& display, std::chrono::milliseconds limit) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const auto end = std::chrono::steady_clock::now() + limit;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < end) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // Only a property holding exactly one item counts as an announcement; a missing property gives
    // n == 0, and the loop retries every 20 ms until the limit.
    if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        n == 1) {
      found = true;
    }
    if (data) XFree(data);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XCloseDisplay(d);
  return found;
}

}  // namespace

DictationXvfb::DictationXvfb(DictationXvfbOptions options) {
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  // Xvfb picks a free display number itself and writes it to the pipe.
  xvfb_ = SpawnedProcess({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                          "1280x800x24", "+extension", "XInputExtension", "+extension", "XTEST"},
                         {}, dir_ / "xvfb.log", fds[1]);
  // The write end is closed here so that a read returns 0 once Xvfb closes its own copy or exits,
  // instead of blocking; the child keeps the copy passed to it.
  close(fds[1]);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    // A quiet 100 ms poll only re-checks the 15 s deadline. Digits are read one byte at a time up
    // to the newline, so "5\n" yields ":5"; end of file or a read error before any digit leaves
    // number empty.
    if (poll(&pfd, 1, 100) <= 0) continue;
    char c;
    const ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    error_ = "Xvfb did not start: " + xvfb_.log_text();
    return;
  }
  display_ = ":" + number;
  // The previous DISPLAY is saved before it is overwritten so the destructor can put it back, or
  // unset it if there was none.
  if (const char* old = std::getenv("DISPLAY")) {
    had_display_ = true;
    saved_display_ = old;
  }
  setenv("DISPLAY", display_.c_str(), 1);
  if (options.window_manager) {
    wm_ = SpawnedProcess({"openbox", "--sm-disable"}, environment(), dir_ / "openbox.log");
    if (!wait_for_wm(display_, std::chrono::seconds(10))) error_ = "openbox did not start: " + wm_.log_text();
  }
}

DictationXvfb::~DictationXvfb() {
  // The window manager is stopped before the server it is connected to.
  wm_.stop();
  xvfb_.stop();
  if (had_display_) {
    setenv("DISPLAY", saved_display_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

ExtraEnv DictationXvfb::environment() const {
  return {{"DISPLAY", display_}, {"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}};
}

namespace {

bool xtest_key_on(const char* display, unsigned keycode, bool down) {
  Display* d = XOpenDisplay(display);
  if (!d) return false;
  // XSync flushes the event to the server before the connection is closed; the result is
  // XTestFakeKeyEvent's status.
  const bool ok = XTestFakeKeyEvent(d, keycode, down ? True : False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return ok;
}

unsigned keycode_on(const char* display, const char* keysym_name) {
  Display* d = XOpenDisplay(display);
  if (!d) return 0;
  const KeySym sym = XStringToKeysym(keysym_name);
  // An unknown name and a symbol with no key in the keymap both give 0.
  const unsigned code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  XCloseDisplay(d);
  return code;
}

}  // namespace

bool xtest_key(unsigned keycode, bool down) { return xtest_key_on(nullptr, keycode, down); }
unsigned keycode_of(const char* keysym_name) { return keycode_on(nullptr, keysym_name); }
bool xtest_key(const std::string& display, unsigned keycode, bool down) {
  return xtest_key_on(display.c_str(), keycode, down);
}
unsigned keycode_of(const std::string& display, const char* keysym_name) {
  return keycode_on(display.c_str(), keysym_name);
}

}  // namespace testsupport
