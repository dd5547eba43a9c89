#include "platform/session.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "support/log.hpp"

namespace platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- Wayland globals: one connection, one roundtrip ----

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t version) {
  note_global(*static_cast<SessionInfo*>(data), interface, version);
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

// False when the compositor cannot be reached at all.
bool probe_globals(SessionInfo& s) {
  wl_display* display = wl_display_connect(s.wayland_display.empty() ? nullptr : s.wayland_display.c_str());
  if (!display) return false;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &s);
  wl_display_roundtrip(display);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return true;
}

// ---- Portals: interface versions on the session bus ----

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

uint32_t portal_version(GDBusConnection* bus, const char* interface, GDBusCallFlags flags, int timeout_ms) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                                flags, timeout_ms, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return 0;
  }
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  uint32_t version = g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(boxed) : 0;
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return version;
}

bool name_activatable(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const char* n = nullptr;
  bool found = false;
  while (!found && g_variant_iter_next(names, "&s", &n)) found = std::strcmp(n, name) == 0;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

bool name_owned(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

void probe_portals(SessionInfo& s) {
  if (env("DBUS_SESSION_BUS_ADDRESS").empty()) return;
  GError* error = nullptr;
  // A private connection: the shared one would stay open for good.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* bus =
      address ? g_dbus_connection_new_for_address_sync(
                    address,
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error)
              : nullptr;
  g_free(address);
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  // A running portal answers at once. One that is only installed is started
  // by the first question, with a bound on the wait: a portal whose back
  // ends hang must not hold up the start for long.
  const bool running = name_owned(bus, kPortalName);
  if (running || name_activatable(bus, kPortalName)) {
    s.portal_global_shortcuts = portal_version(bus, "org.freedesktop.portal.GlobalShortcuts",
                                               running ? G_DBUS_CALL_FLAGS_NO_AUTO_START : G_DBUS_CALL_FLAGS_NONE,
                                               running ? 1000 : 1500);
    if (running || name_owned(bus, kPortalName)) {
      s.portal_remote_desktop =
          portal_version(bus, "org.freedesktop.portal.RemoteDesktop", G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000);
    }
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

// ---- Devices ----

bool is_keyboard(int fd) {
  unsigned long types = 0;
  if (ioctl(fd, EVIOCGBIT(0, sizeof(types)), &types) < 0 || !(types & (1ul << EV_KEY))) return false;
  unsigned char keys[KEY_MAX / 8 + 1] = {};
  if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof(keys)), keys) < 0) return false;
  auto has = [&](int code) { return (keys[code / 8] >> (code % 8)) & 1; };
  // Letters and the space bar: a keyboard, not a power button or a mouse.
  return has(KEY_A) && has(KEY_Z) && has(KEY_SPACE) && has(KEY_LEFTCTRL);
}

bool uinput_writable() {
  const int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

void note_global(SessionInfo& s, std::string_view interface, uint32_t version) {
  static constexpr std::pair<std::string_view, uint32_t SessionInfo::*> kKnown[] = {
      {"zwlr_layer_shell_v1", &SessionInfo::layer_shell},
      {"zwlr_data_control_manager_v1", &SessionInfo::wlr_data_control},
      {"ext_data_control_manager_v1", &SessionInfo::ext_data_control},
      {"zwp_virtual_keyboard_manager_v1", &SessionInfo::virtual_keyboard},
      {"zwlr_foreign_toplevel_manager_v1", &SessionInfo::foreign_toplevel},
      {"org_kde_kwin_fake_input", &SessionInfo::kde_fake_input},
  };
  for (const auto& [name, field] : kKnown) {
    if (interface == name && version > s.*field) s.*field = version;
  }
}

bool keyboards_readable(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().filename().string().rfind("event", 0) != 0) continue;
    const int fd = open(e.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const bool keyboard = is_keyboard(fd);
    close(fd);
    if (keyboard) return true;
  }
  return false;
}

SessionInfo probe_session() {
  SessionInfo s;
  s.wayland_display = env("WAYLAND_DISPLAY");
  s.x11_display = env("DISPLAY");
  s.desktop = env("XDG_CURRENT_DESKTOP");
  const std::string forced = env("QUILLORA_SESSION");
  if (forced == "wayland") {
    s.server = DisplayServer::Wayland;
  } else if (forced == "x11") {
    s.server = DisplayServer::X11;
  } else if (!s.wayland_display.empty() || env("XDG_SESSION_TYPE") == "wayland") {
    s.server = DisplayServer::Wayland;
  }
  if (!s.wayland()) {
    // An X11 session keeps its own mechanisms: nothing more to ask.
    s.wayland_display.clear();
    return s;
  }
  if (s.wayland_display.empty()) s.wayland_display = "wayland-0";
  probe_globals(s);
  probe_portals(s);
  s.input_devices_readable = keyboards_readable("/dev/input");
  s.uinput_writable = uinput_writable();
  return s;
}

const SessionInfo& session() {
  static const SessionInfo info = [] {
    SessionInfo s = probe_session();
    support::log("session", describe(s));
    return s;
  }();
  return info;
}

std::string describe(const SessionInfo& s) {
  if (!s.wayland()) return "x11 " + s.x11_display;
  std::string out = "wayland " + s.wayland_display;
  auto add = [&](std::string_view name, uint32_t version) {
    out += " ";
    out += name;
    out += version ? "=" + std::to_string(version) : "=no";
  };
  add("layer-shell", s.layer_shell);
  add("wlr-data-control", s.wlr_data_control);
  add("ext-data-control", s.ext_data_control);
  add("virtual-keyboard", s.virtual_keyboard);
  add("foreign-toplevel", s.foreign_toplevel);
  add("kde-fake-input", s.kde_fake_input);
  add("portal-global-shortcuts", s.portal_global_shortcuts);
  add("portal-remote-desktop", s.portal_remote_desktop);
  out += s.input_devices_readable ? " input-devices=readable" : " input-devices=no";
  out += s.uinput_writable ? " uinput=writable" : " uinput=no";
  if (!s.x11_display.empty()) out += " xwayland " + s.x11_display;
  if (!s.desktop.empty()) out += " desktop " + s.desktop;
  return out;
}

}  // namespace platform
