#include "platform/synthetic_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/linux/x11_util.hpp"

namespace platform {

support::Result<void> post_paste_shortcut() {
  auto conn = x11::Connection::open();
  if (!conn) return std::unexpected(conn.error());
  Display* d = (*conn)->display();
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    return support::fail("the X server has no XTest extension");
  }
  // Codes from the keymap in use: the same keys have other codes elsewhere.
  const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(d, XK_v);
  if (control == 0 || v == 0) return support::fail("the keyboard map has no Control or V key");
  (*conn)->clear_errors();
  const bool sent = XTestFakeKeyEvent(d, control, True, CurrentTime) && XTestFakeKeyEvent(d, v, True, CurrentTime) &&
                    XTestFakeKeyEvent(d, v, False, CurrentTime) &&
                    XTestFakeKeyEvent(d, control, False, CurrentTime);
  if (!(*conn)->sync_ok() || !sent) return support::fail("the X server refused the paste keys");
  return {};
}

}  // namespace platform
