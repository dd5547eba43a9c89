#include "platform/x11/seams.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <vector>

#include "platform/x11/x11_util.hpp"
#include "platform/paste_keys.hpp"

namespace platform {
namespace {

// Modifier keys that are down now, other than Control when the paste wants
// it anyway and Caps Lock (a toggle): the user's hotkey (Right Alt, Right
// Super) may still be held when the paste comes, and would turn Ctrl+V into
// Ctrl+Alt+V.
std::vector<KeyCode> held_modifier_keys(Display* d, bool keep_control) {
  std::vector<KeyCode> held;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return held;
  for (int mod = 0; mod < 8; ++mod) {
    if ((keep_control && mod == ControlMapIndex) || mod == LockMapIndex) continue;
    for (int k = 0; k < map->max_keypermod; ++k) {
      const KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
      if (code == 0 || !(keys[code / 8] & (1 << (code % 8)))) continue;
      if (std::find(held.begin(), held.end(), code) == held.end()) held.push_back(code);
    }
  }
  XFreeModifiermap(map);
  return held;
}

support::Result<void> xtest_paste(PasteKeys keys) {
  auto conn = x11::Connection::open();
  if (!conn) return std::unexpected(conn.error());
  Display* d = (*conn)->display();
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    return support::fail("the X server has no XTest extension");
  }
  // Codes from the keymap in use: the same keys have other codes elsewhere.
  std::vector<KeySym> chord;
  switch (keys) {
    case PasteKeys::ControlV: chord = {XK_Control_L, XK_v}; break;
    case PasteKeys::ControlShiftV: chord = {XK_Control_L, XK_Shift_L, XK_v}; break;
    case PasteKeys::ShiftInsert: chord = {XK_Shift_L, XK_Insert}; break;
  }
  std::vector<KeyCode> codes;
  for (KeySym sym : chord) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0) {
      return support::fail("the keyboard map has no " + std::string(XKeysymToString(sym)) + " key for " +
                           std::string(paste_keys_name(keys)));
    }
    codes.push_back(code);
  }
  (*conn)->clear_errors();
  // Held modifiers are let go around the shortcut and pressed again after,
  // so the keyboard is left as the user's fingers have it.
  const std::vector<KeyCode> held = held_modifier_keys(d, keys != PasteKeys::ShiftInsert);
  std::vector<x11::OwnKey> posted;
  for (KeyCode k : held) posted.push_back({k, false});
  for (KeyCode k : codes) posted.push_back({k, true});
  for (auto k = codes.rbegin(); k != codes.rend(); ++k) posted.push_back({*k, false});
  for (auto k = held.rbegin(); k != held.rend(); ++k) posted.push_back({*k, true});
  // The markers around the keys tell the key tap which keys are ours.
  const uint64_t batch = x11::open_own_keys(**conn, posted);
  bool sent = true;
  for (const auto& k : posted) sent = XTestFakeKeyEvent(d, k.code, k.down ? True : False, CurrentTime) && sent;
  x11::close_own_keys(**conn, batch);
  if (!(*conn)->sync_ok() || !sent) return support::fail("the X server refused the paste keys");
  return {};
}

}  // namespace

support::Result<void> x11::post_xtest_paste(PasteKeys keys) { return xtest_paste(keys); }

}  // namespace platform
