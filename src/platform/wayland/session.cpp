#include "platform/session.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/wayland/evdev_key_tap.hpp"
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

GDBusConnection* open_private_bus() {
  if (env("DBUS_SESSION_BUS_ADDRESS").empty()) return nullptr;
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
  g_clear_error(&error);
  return bus;
}

void probe_portals(GDBusConnection* bus, SessionInfo& s, bool may_start) {
  // A running portal answers at once. One that is only installed is started
  // by the first question, with a bound on the wait: a portal whose back
  // ends hang must not hold up the start for long.
  const bool running = name_owned(bus, kPortalName);
  s.portal_global_shortcuts = s.portal_remote_desktop = 0;
  if (running || (may_start && name_activatable(bus, kPortalName))) {
    s.portal_global_shortcuts = portal_version(bus, "org.freedesktop.portal.GlobalShortcuts",
                                               running ? G_DBUS_CALL_FLAGS_NO_AUTO_START : G_DBUS_CALL_FLAGS_NONE,
                                               running ? 1000 : 1500);
    if (running || name_owned(bus, kPortalName)) {
      s.portal_remote_desktop =
          portal_version(bus, "org.freedesktop.portal.RemoteDesktop", G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000);
    }
  }
}

void probe_portals(SessionInfo& s) {
  GDBusConnection* bus = open_private_bus();
  if (!bus) return;
  probe_portals(bus, s, true);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

// ---- Following the portal while the app runs ----

// The session as it is now. Snapshots are never freed: callers hold
// references to them, and a new one comes only when a portal starts, restarts
// or ends.
std::atomic<const SessionInfo*> current_session{nullptr};

struct Watchers {
  std::mutex lock;
  std::map<int, std::function<void()>> calls;
  int next = 1;
};
Watchers& watchers() {
  static Watchers* w = new Watchers;  // outlives every static that unwatches
  return *w;
}

void notify_watchers() {
  // Called under the lock, so that a watcher gone from unwatch_session() is
  // never called after it: the calls only set flags and stop taps.
  auto& w = watchers();
  std::lock_guard lk(w.lock);
  for (auto& [id, call] : w.calls) call();
}

// Asks the portal again whenever its bus name changes hands. A name that
// D-Bus activation has just given an owner may not serve its interfaces yet,
// so the question is asked again a few times over the next seconds; when
// nothing changes hands, nothing runs.
class PortalFollower {
 public:
  static void start() {
    GDBusConnection* bus = open_private_bus();
    if (!bus) return;
    auto* f = new PortalFollower(bus);  // lives as long as the process
    std::thread([f] { f->loop(); }).detach();
  }

 private:
  explicit PortalFollower(GDBusConnection* bus) : bus_(bus), context_(g_main_context_new()) {}

  void loop() {
    g_main_context_push_thread_default(context_);
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kPortalName, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer data) {
          if (g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) static_cast<PortalFollower*>(data)->owner_changed();
        },
        this, nullptr);
    // A portal that came up between the start's probe and this watch.
    {
      SessionInfo probed = *current_session.load();
      probe_portals(bus_, probed, false);
      if (changed(probed)) {
        publish(probed);
        notify_watchers();
      }
      if (name_owned(bus_, kPortalName) && !(probed.portal_global_shortcuts && probed.portal_remote_desktop)) {
        schedule(0);
      }
    }
    while (!g_dbus_connection_is_closed(bus_)) g_main_context_iteration(context_, TRUE);
    support::log("session", "the session bus went away: portals are no longer followed");
  }

  static bool changed(const SessionInfo& probed) {
    const SessionInfo& now = *current_session.load();
    return probed.portal_global_shortcuts != now.portal_global_shortcuts ||
           probed.portal_remote_desktop != now.portal_remote_desktop;
  }

  static void publish(const SessionInfo& probed) {
    current_session.store(new SessionInfo(probed));
    support::log("session", "portals now: portal-global-shortcuts=" +
                                (probed.portal_global_shortcuts ? std::to_string(probed.portal_global_shortcuts)
                                                                : std::string("no")) +
                                " portal-remote-desktop=" +
                                (probed.portal_remote_desktop ? std::to_string(probed.portal_remote_desktop)
                                                              : std::string("no")));
  }

  void owner_changed() {
    attempt_ = 0;
    owner_news_ = true;
    schedule(0);
  }

  void schedule(guint delay_ms) {
    if (timer_) {
      g_source_destroy(timer_);
      g_source_unref(timer_);
    }
    timer_ = g_timeout_source_new(delay_ms);
    g_source_set_callback(
        timer_,
        [](gpointer data) -> gboolean {
          static_cast<PortalFollower*>(data)->ask();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer_, context_);
  }

  void ask() {
    g_source_unref(timer_);
    timer_ = nullptr;
    SessionInfo probed = *current_session.load();
    probe_portals(bus_, probed, false);
    const bool differs = changed(probed);
    if (differs) publish(probed);
    // A new owner is a new portal process even with the same interfaces:
    // sessions made with the old one are gone.
    if (differs || owner_news_) notify_watchers();
    owner_news_ = false;
    static constexpr guint kRetryMs[] = {200, 400, 800, 1600, 3200};
    const bool complete = probed.portal_global_shortcuts && probed.portal_remote_desktop;
    const bool owned = name_owned(bus_, kPortalName);
    if (owned && !complete && attempt_ < std::size(kRetryMs)) schedule(kRetryMs[attempt_++]);
  }

  GDBusConnection* bus_;
  GMainContext* context_;
  GSource* timer_ = nullptr;
  size_t attempt_ = 0;
  bool owner_news_ = false;
};

// ---- Devices ----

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

SessionInfo probe_session() {
  SessionInfo s;
  s.wayland_display = env("WAYLAND_DISPLAY");
  s.x11_display = env("DISPLAY");
  s.desktop = env("XDG_CURRENT_DESKTOP");
  // Compositors started from a console often set no desktop name; their
  // own sockets say which one runs.
  if (s.desktop.empty() && !env("SWAYSOCK").empty()) s.desktop = "sway";
  if (s.desktop.empty() && !env("HYPRLAND_INSTANCE_SIGNATURE").empty()) s.desktop = "Hyprland";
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
  // Only a compositor the session names is one that must answer; a session
  // forced to Wayland without one keeps its X11 windows and asks the rest.
  const bool named = !s.wayland_display.empty();
  if (!named) s.wayland_display = "wayland-0";
  if (!probe_globals(s) && named) {
    s.wayland_unreachable = true;
    return s;
  }
  probe_portals(s);
  s.input_devices_readable = keyboards_readable("/dev/input");
  s.uinput_writable = uinput_writable();
  return s;
}

const SessionInfo& session() {
  static std::once_flag once;
  std::call_once(once, [] {
    SessionInfo s = probe_session();
    // An unreachable compositor ends the start with a line of its own.
    if (!s.wayland_unreachable) support::log("session", describe(s));
    current_session.store(new SessionInfo(s));
    if (s.wayland() && !s.wayland_unreachable) PortalFollower::start();
  });
  return *current_session.load();
}

int watch_session(std::function<void()> changed) {
  auto& w = watchers();
  std::lock_guard lk(w.lock);
  const int id = w.next++;
  w.calls.emplace(id, std::move(changed));
  return id;
}

void unwatch_session(int id) {
  auto& w = watchers();
  std::lock_guard lk(w.lock);
  w.calls.erase(id);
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
