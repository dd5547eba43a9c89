#include "platform/synthetic_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <vector>

#include "platform/linux/x11_util.hpp"
#include "platform/session.hpp"
#include "platform/wayland/paste_route.hpp"
#include "platform/wayland/seams.hpp"

namespace platform {
namespace {

// Modifier keys that are down now, other than Control (wanted anyway) and
// Caps Lock (a toggle): the user's hotkey (Right Alt, Right Super) may still
// be held when the paste comes, and would turn Ctrl+V into Ctrl+Alt+V.
std::vector<KeyCode> held_modifier_keys(Display* d) {
  std::vector<KeyCode> held;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return held;
  for (int mod = 0; mod < 8; ++mod) {
    if (mod == ControlMapIndex || mod == LockMapIndex) continue;
    for (int k = 0; k < map->max_keypermod; ++k) {
      const KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
      if (code == 0 || !(keys[code / 8] & (1 << (code % 8)))) continue;
      if (std::find(held.begin(), held.end(), code) == held.end()) held.push_back(code);
    }
  }
  XFreeModifiermap(map);
  return held;
}

}  // namespace

void prepare_paste_keys() {
  switch (paste_route(session())) {
    case PasteRoute::VirtualKeyboard: wayland::prepare_paste_keys(); break;
    case PasteRoute::RemoteDesktop: wayland::prepare_remote_desktop_keys(); break;
    case PasteRoute::Uinput: wayland::prepare_uinput_keys(); break;
    case PasteRoute::XTest: break;
  }
}

support::Result<void> post_paste_shortcut() {
  switch (paste_route(session())) {
    case PasteRoute::VirtualKeyboard: return wayland::post_paste_shortcut();
    case PasteRoute::RemoteDesktop: return wayland::post_remote_desktop_paste();
    case PasteRoute::Uinput: return wayland::post_uinput_paste();
    case PasteRoute::XTest: break;
  }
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
  // Held modifiers are let go around the shortcut and pressed again after,
  // so the keyboard is left as the user's fingers have it.
  const std::vector<KeyCode> held = held_modifier_keys(d);
  std::vector<x11::OwnKey> posted;
  for (KeyCode k : held) posted.push_back({k, false});
  posted.insert(posted.end(), {{control, true}, {v, true}, {v, false}, {control, false}});
  for (auto k = held.rbegin(); k != held.rend(); ++k) posted.push_back({*k, true});
  // The markers around the keys tell the key tap which keys are ours.
  const uint64_t batch = x11::open_own_keys(**conn, posted);
  bool sent = true;
  for (const auto& k : posted) sent = XTestFakeKeyEvent(d, k.code, k.down ? True : False, CurrentTime) && sent;
  x11::close_own_keys(**conn, batch);
  if (!(*conn)->sync_ok() || !sent) return support::fail("the X server refused the paste keys");
  return {};
}

}  // namespace platform
