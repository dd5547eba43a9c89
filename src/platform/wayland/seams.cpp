#include "platform/wayland/seams.hpp"

#include "platform/wayland/client.hpp"
#include "support/log.hpp"

namespace platform::wayland {

void prepare_paste_keys() {
  if (auto c = wl::Client::get(); !c) support::log("wayland", c.error().message);
}

support::Result<void> post_paste_shortcut() {
  auto c = wl::Client::get();
  if (!c) return std::unexpected(c.error());
  auto client = *c;
  return client->run<support::Result<void>>([client] { return client->paste_keys(); });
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
