#include "platform/wayland/seams.hpp"

#include <filesystem>
#include <mutex>

#include "platform/wayland/client.hpp"
#include "platform/wayland/remote_desktop_keys.hpp"
#include "platform/wayland/uinput_keyboard.hpp"
#include "support/log.hpp"
#include "support/os_thread.hpp"

namespace platform::wayland {

void prepare_paste_keys() {
  if (auto c = wl::Client::get(); !c) support::log("wayland", c.error().message);
}

support::Result<void> post_paste_shortcut(PasteKeys keys) {
  auto c = wl::Client::get();
  if (!c) return std::unexpected(c.error());
  auto client = *c;
  return client->run<support::Result<void>>([client, keys] { return client->paste_keys(keys); });
}

void prepare_remote_desktop_keys() {
  // Only a kept consent is taken up at start: it asks nobody. A first
  // consent is asked at the guide's permission step or the first paste.
  support::spawn_detached([] {
    if (remote_desktop_keys().has_kept_consent()) (void)remote_desktop_keys().connect();
  });
}

support::Result<void> post_remote_desktop_paste(PasteKeys keys) { return remote_desktop_keys().post_paste(keys); }

void ask_remote_desktop_consent() {
  support::spawn_detached([] { (void)remote_desktop_keys().connect(/*ask_again=*/true); });
}

namespace {

struct UinputPaste {
  std::mutex lock;
  std::unique_ptr<UinputKeyboard> keyboard;
  std::string error;
  bool tried = false;
};
UinputPaste& uinput_paste() {
  static UinputPaste& u = *new UinputPaste;  // leaked: a paste may run at exit
  return u;
}

// Made once (a desktop needs a moment to take a new device in); a failure
// is kept so every paste says why.
void open_uinput_locked(UinputPaste& u) {
  if (u.tried) return;
  u.tried = true;
  auto kb = open_uinput_keyboard();
  if (kb) {
    u.keyboard = std::move(*kb);
  } else {
    u.error = kb.error().message;
    support::log("paste", "no uinput keyboard: " + u.error);
  }
}

std::string seat_keymap() {
  auto c = wl::Client::get();
  if (!c) return "";
  auto client = *c;
  return client->run<std::string>([client] { return client->seat_keymap(); });
}

}  // namespace

void prepare_uinput_keys() {
  auto& u = uinput_paste();
  std::lock_guard lk(u.lock);
  open_uinput_locked(u);
}

support::Result<void> post_uinput_paste(PasteKeys keys) {
  // The layout may have changed since start: V is looked up every time.
  const uint32_t v = v_key_code(seat_keymap());
  auto& u = uinput_paste();
  std::lock_guard lk(u.lock);
  open_uinput_locked(u);
  if (!u.keyboard) return support::fail("no uinput keyboard: " + u.error);
  return u.keyboard->post_paste(v, keys);
}

std::string frontmost_app_name() {
  // Without a toplevel list there is no honest answer: no name, rather than
  // XWayland's idea of an active window.
  auto c = wl::Client::get();
  if (!c) return "";
  auto client = *c;
  return client->run<std::string>([client] {
    if (wl_display_roundtrip(client->display()) < 0) return std::string();
    return client->active_app_id().value_or("");
  });
}

}  // namespace platform::wayland
