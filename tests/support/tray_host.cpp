/*
 * Acts as a fake StatusNotifierWatcher on a given D-Bus bus, so tests can see a tray item register
 * and read its properties and dbusmenu. The connection and exported object belong to a private
 * GMainContext whose loop runs on a worker thread. That thread's handlers record the item's bus
 * name and path under a mutex and wake waiters. Test-thread methods copy those under the lock,
 * then make synchronous calls to the item over the same connection. The name is claimed only after
 * the object is exported and the loop runs, so registrations are answered.
 */
#include "support/tray_host.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace testsupport {
namespace {

constexpr const char* kWatcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

}  // namespace

struct FakeTrayHost::Impl {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  // Shared with the loop thread under `mutex`; an empty item_bus means no item has registered yet.
  std::string item_bus;
  std::string item_path;

  // Unregistering and joining the loop thread come first, so no handler still runs when the
  // connection and node info are released.
  ~Impl() {
    if (registration && connection) g_dbus_connection_unregister_object(connection, registration);
    g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Only item registration is recorded; host registration and anything else get an empty reply.
    // A later item replaces an earlier one.
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lk(self->mutex);
      // Items name either their object path (then the sender is the bus
      // name) or their bus name (then the path is the standard one).
      if (service && service[0] == '/') {
        self->item_bus = sender;
        self->item_path = service;
      } else {
        self->item_bus = service ? service : "";
        self->item_path = "/StatusNotifierItem";
      }
      self->changed.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The host is always reported as registered and the version as 0. Other reads return the item
    // list: bus name and path joined, or empty before any registration.
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::lock_guard lk(self->mutex);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    if (!self->item_bus.empty()) g_variant_builder_add(&b, "s", (self->item_bus + self->item_path).c_str());
    return g_variant_builder_end(&b);
  }

  GVariant* call(const std::string& bus, const std::string& path, const char* iface, const char* method,
                 GVariant* params, const char* reply_type) {
    GError* err = nullptr;
    // Blocks for up to 5 s. Errors are dropped and yield null; a null reply_type skips the type
    // check. The caller owns the result.
    GVariant* r = g_dbus_connection_call_sync(connection, bus.c_str(), path.c_str(), iface, method, params,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err) g_error_free(err);
    return r;
  }

  std::optional<std::string> property(const std::string& name) {
    std::string bus, path;
    {
      // Copied under the lock, and the call is made after releasing it, so the loop thread's
      // on_call is not blocked during the round trip.
      std::lock_guard lk(mutex);
      bus = item_bus;
      path = item_path;
    }
    if (bus.empty()) return std::nullopt;
    GVariant* r = call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
    if (!r) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::optional<std::string> out;
    // Only string and object-path values are returned; other types give an empty result.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
      out = g_variant_get_string(v, nullptr);
    }
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }
};

FakeTrayHost::FakeTrayHost(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
  GError* err = nullptr;
  // Creating the connection and registering the object with the private context as thread default
  // ties their callbacks to it, so they run on the loop thread.
  g_main_context_push_thread_default(impl_->context);
  impl_->connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (impl_->connection) {
    impl_->node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {Impl::on_call, Impl::on_get, nullptr, {}};
    impl_->registration = g_dbus_connection_register_object(impl_->connection, "/StatusNotifierWatcher",
                                                            impl_->node->interfaces[0], &vtable, impl_.get(),
                                                            nullptr, &err);
  }
  g_main_context_pop_thread_default(impl_->context);
  if (!impl_->connection || !impl_->registration) {
    error_ = err ? err->message : "no connection to the session bus";
    if (err) g_error_free(err);
    return;
  }
  impl_->thread = std::thread([impl = impl_.get()] {
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
  // Flag 4 means do not queue.
  GVariant* r = impl_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), "(u)");
  guint32 result = 0;
  if (r) {
    g_variant_get(r, "(u)", &result);
    g_variant_unref(r);
  }
  // Reply 1 means primary owner. Anything else, including a failed call that leaves 0, is an
  // error.
  if (result != 1) error_ = "could not own org.kde.StatusNotifierWatcher";
}

FakeTrayHost::~FakeTrayHost() = default;

bool FakeTrayHost::wait_for_item(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mutex);
  // True at once if an item has already registered; false if the timeout passes without one.
  return impl_->changed.wait_for(lk, timeout, [&] { return !impl_->item_bus.empty(); });
}

std::optional<std::string> FakeTrayHost::item_property(const std::string& name) { return impl_->property(name); }

std::vector<TrayMenuEntry> FakeTrayHost::menu() {
  std::vector<TrayMenuEntry> out;
  // With no item or no Menu property, the result is empty.
  auto menu_path = impl_->property("Menu");
  if (!menu_path) return out;
  std::string bus;
  {
    std::lock_guard lk(impl_->mutex);
    bus = impl_->item_bus;
  }
  // AboutToShow on the root (id 0) comes before the layout is read; its reply is ignored.
  if (GVariant* r = impl_->call(bus, *menu_path, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0),
                                nullptr)) {
    g_variant_unref(r);
  }
  const gchar* none[] = {nullptr};
  // From the root, depth 1, no property filter: only top-level entries come back.
  GVariant* r = impl_->call(bus, *menu_path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, 1, none), "(u(ia{sv}av))");
  if (!r) return out;
  // Child 1 of the reply is the root layout; its child 2 holds the entries, each boxed in a
  // variant.
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    TrayMenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(item, "(i@a{sv}av)", &e.id, &props, nullptr);
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    gboolean b = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
    if (g_variant_lookup(props, "visible", "b", &b)) e.visible = b;
    if (GVariant* sc = g_variant_lookup_value(props, "shortcut", nullptr)) {
      // The shortcut is kept as GVariant text, not decoded.
      gchar* text = g_variant_print(sc, FALSE);
      e.shortcut = text;
      g_free(text);
      g_variant_unref(sc);
    }
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
    out.push_back(std::move(e));
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

// Re-reads the menu and clicks the first entry with this label, sending Event "clicked" with int32
// 0 data and timestamp 0. Returns false when no label matches or the call fails.
bool FakeTrayHost::click(const std::string& label) {
  for (const auto& e : menu()) {
    if (e.label != label) continue;
    auto menu_path = impl_->property("Menu");
    std::string bus;
    {
      std::lock_guard lk(impl_->mutex);
      bus = impl_->item_bus;
    }
    GVariant* r = impl_->call(bus, *menu_path, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }
  return false;
}

}  // namespace testsupport
