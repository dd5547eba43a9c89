// Whether the windows run as native Wayland clients: only where the
// compositor can place the overlay as a layer surface (which never takes the
// focus and lets clicks through). Elsewhere, GNOME among them, they stay X11
// windows through XWayland, where keep-above and an empty input shape hold.
#include <wayland-client.h>

#include <cstring>

#include "platform/session.hpp"
#include "shell/gtk/internal.hpp"
#include "support/log.hpp"

namespace shell::gtk {
namespace {

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t version) {
  if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0) *static_cast<uint32_t*>(data) = version;
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

// The compositor's own answer, for when the session probe did not look.
uint32_t ask_for_layer_shell(const std::string& display_name) {
  wl_display* display = wl_display_connect(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return 0;
  uint32_t version = 0;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &version);
  wl_display_roundtrip(display);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return version;
}

}  // namespace

bool native_wayland_windows() {
  static const bool answer = [] {
    const platform::SessionInfo& s = platform::session();
    if (!s.wayland()) return false;
    const uint32_t layer_shell = s.layer_shell ? s.layer_shell : ask_for_layer_shell(s.wayland_display);
    if (!layer_shell) {
      support::log("shell", "the compositor offers no layer-shell: windows run through XWayland");
    }
    return layer_shell != 0;
  }();
  return answer;
}

}  // namespace shell::gtk
