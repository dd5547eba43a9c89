// The key tap on X11: XInput2 raw key events selected on the root window.
// Raw events arrive for every key of every client (also keys injected with
// XTest and while another client holds a grab) and are not consumed.
#include "platform/key_tap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "platform/x11/x11_util.hpp"
#include "platform/x11/seams.hpp"

namespace platform {
namespace {

class XKeyTap final : public KeyTap {
 public:
  XKeyTap(std::unique_ptr<x11::Connection> conn, int xi_opcode) : conn_(std::move(conn)), xi_opcode_(xi_opcode) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    refresh_keymap();
    refresh_xtest_devices();
    // Never mapped: it only receives the paste's markers.
    Display* d = conn_->display();
    marker_window_ = XCreateWindow(d, conn_->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                   0, nullptr);
    XSync(d, False);
    x11::set_own_key_window(marker_window_);
  }
  ~XKeyTap() override {
    x11::drop_own_key_window(marker_window_);
    if (conn_->alive()) XDestroyWindow(conn_->display(), marker_window_);
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }

  HotkeyKeyCodes hotkey_key_codes() const override {
    std::lock_guard lk(lock_);
    return codes_;
  }

  void stop() override {
    stopping_ = true;
    if (wake_[1] >= 0) {
      const char c = 1;
      [[maybe_unused]] auto n = write(wake_[1], &c, 1);
    }
  }

  support::Result<void> run(const std::function<void(const KeyTapEvent&)>& on_event) override {
    Display* d = conn_->display();
    const int fd = ConnectionNumber(d);
    while (!stopping_) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MappingNotify) {
          XRefreshKeyboardMapping(&ev.xmapping);
          refresh_keymap();
          continue;
        }
        if (x11::take_own_key_marker(ev)) continue;
        if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) continue;
        if (!XGetEventData(d, &ev.xcookie)) continue;
        const int type = ev.xcookie.evtype;
        if (type == XI_HierarchyChanged) refresh_xtest_devices();
        if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
          const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
          const auto code = static_cast<uint32_t>(raw->detail);
          const bool down = type == XI_RawKeyPress;
          // Without a source (an old server), the markers alone decide.
          const bool from_xtest = raw->sourceid == 0 || xtest_devices_.contains(raw->sourceid);
          if (x11::take_own_key(code, down, from_xtest)) {
            XFreeEventData(d, &ev.xcookie);
            continue;
          }
          bool modifier;
          {
            std::lock_guard lk(lock_);
            modifier = modifiers_.contains(code);
          }
          if (modifier) {
            on_event({KeyTapEvent::Kind::FlagsChanged, code, down});
          } else if (down) {
            on_event({KeyTapEvent::Kind::KeyDown, code, true});
          }
        }
        XFreeEventData(d, &ev.xcookie);
      }
      if (!conn_->alive()) return support::fail("the X connection closed");
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int n = poll(fds, wake_[0] >= 0 ? 2 : 1, 1000);
      if (n < 0 && errno != EINTR) return support::fail("waiting for key events failed");
      if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR))) return support::fail("the X connection closed");
    }
    return support::fail("the key tap was stopped");
  }

 private:
  // Key codes come from the keymap in use, never from fixed numbers: the
  // same key has other codes on other servers and layouts.
  void refresh_keymap() {
    Display* d = conn_->display();
    auto code = [&](KeySym sym) -> uint32_t { return XKeysymToKeycode(d, sym); };
    HotkeyKeyCodes codes{};
    const uint32_t ctrl_r = code(XK_Control_R);
    // X11 has no Fn key: fn listens to Right Control.
    codes[0] = ctrl_r;
    codes[1] = code(XK_Super_R);
    // Right Alt is AltGr (ISO_Level3_Shift) on many layouts: the key's code
    // is what counts.
    codes[2] = code(XK_Alt_R);
    if (codes[2] == 0) codes[2] = code(XK_ISO_Level3_Shift);
    codes[3] = ctrl_r;

    std::set<uint32_t> mods;
    if (XModifierKeymap* map = XGetModifierMapping(d)) {
      for (int i = 0; i < 8 * map->max_keypermod; ++i) {
        if (map->modifiermap[i]) mods.insert(map->modifiermap[i]);
      }
      XFreeModifiermap(map);
    }
    // The hotkeys are modifiers even where the keymap binds them to none.
    for (uint32_t c : codes) {
      if (c) mods.insert(c);
    }
    std::lock_guard lk(lock_);
    codes_ = codes;
    modifiers_ = std::move(mods);
  }

  // The devices through which synthetic keys come (the paste's among them):
  // a key from any other device is the user's.
  void refresh_xtest_devices() {
    Display* d = conn_->display();
    xtest_devices_.clear();
    const Atom xtest = XInternAtom(d, "XTEST Device", True);
    if (xtest == None) return;
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
    if (!info) return;
    for (int i = 0; i < n; ++i) {
      if (info[i].use != XISlaveKeyboard) continue;
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      const int rc = XIGetProperty(d, info[i].deviceid, xtest, 0, 1, False, AnyPropertyType, &type, &format, &count,
                                   &after, &data);
      if (rc == Success && format == 8 && count == 1 && data && data[0]) xtest_devices_.insert(info[i].deviceid);
      if (data) XFree(data);
    }
    XIFreeDeviceInfo(info);
  }

  std::unique_ptr<x11::Connection> conn_;
  int xi_opcode_;
  Window marker_window_ = None;
  std::set<int> xtest_devices_;  // the tap's thread only (and before it runs)
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  HotkeyKeyCodes codes_{};
  std::set<uint32_t> modifiers_;
};

}  // namespace

support::Result<std::unique_ptr<KeyTap>> x11::install_key_tap() {
  auto conn = x11::Connection::open();
  if (!conn) return std::unexpected(conn.error());
  Display* d = (*conn)->display();
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
    return support::fail("the X server has no XInput extension");
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
    return support::fail("the X server has no XInput 2.2");
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  unsigned char hierarchy_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hierarchy_bits, XI_HierarchyChanged);
  XIEventMask masks[2] = {{XIAllMasterDevices, sizeof bits, bits},
                          {XIAllDevices, sizeof hierarchy_bits, hierarchy_bits}};
  (*conn)->clear_errors();
  XISelectEvents(d, (*conn)->root(), masks, 2);
  if (!(*conn)->sync_ok()) return support::fail("the X server refused the key event selection");
  return std::unique_ptr<KeyTap>(std::make_unique<XKeyTap>(std::move(*conn), opcode));
}

}  // namespace platform
