/*
 * Runs a private dbus-daemon from a generated config, an optional permission store and
 * xdg-desktop-portal as child processes, while a Backend thread answers the frontend's
 * GlobalShortcuts and RemoteDesktop calls on the same bus. The Backend owns its own GLib main
 * context and loop, so its D-Bus handlers run on its thread and record what they see under one
 * mutex. PortalBed's accessors copy those records out for the test thread. Setup order matters:
 * the bus socket must exist before the backend connects, and the backend must own its name before
 * the frontend starts. Teardown stops the children that use the bus before the bus itself.
 */
#include "support/portal_bed.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "support/eventually.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPermissionStore = "/usr/libexec/xdg-permission-store";
// The name that start_frontend's .portal file points the frontend to; start() requests it on the
// bus once both interfaces are exported.
constexpr const char* kBackendName = "org.freedesktop.impl.portal.QuilloraTest";
// Written as UseIn in the .portal file and set as XDG_CURRENT_DESKTOP for the frontend, so the two
// match and the frontend picks this backend.
constexpr const char* kDesktop = "quillora-test";
// Path of the backend's exported interfaces and of the frontend's own objects; Activated and
// Deactivated are emitted from it.
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.impl.portal.GlobalShortcuts";

// The backend side of the interface, as xdg-desktop-portal calls it.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="NotifyPointerMotion">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="d" name="dx" direction="in"/>
      <arg type="d" name="dy" direction="in"/>
    </method>
    <method name="NotifyPointerMotionAbsolute">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="stream" direction="in"/>
      <arg type="d" name="x" direction="in"/>
      <arg type="d" name="y" direction="in"/>
    </method>
    <method name="NotifyPointerButton">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="button" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <method name="NotifyPointerAxis">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="d" name="dx" direction="in"/>
      <arg type="d" name="dy" direction="in"/>
    </method>
    <method name="NotifyPointerAxisDiscrete">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="axis" direction="in"/>
      <arg type="i" name="steps" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keycode" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <method name="NotifyTouchDown">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="stream" direction="in"/>
      <arg type="u" name="slot" direction="in"/>
      <arg type="d" name="x" direction="in"/>
      <arg type="d" name="y" direction="in"/>
    </method>
    <method name="NotifyTouchMotion">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="stream" direction="in"/>
      <arg type="u" name="slot" direction="in"/>
      <arg type="d" name="x" direction="in"/>
      <arg type="d" name="y" direction="in"/>
    </method>
    <method name="NotifyTouchUp">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="slot" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

}  // namespace

// State shared between the backend's D-Bus thread and the test thread; the recorded vectors, maps,
// counters, flags and the sink are all read and written under lock.
struct PortalBed::Backend {
  std::mutex lock;
  // Handles from GlobalShortcuts CreateSession, in call order.
  std::vector<std::string> sessions;
  // Every option key of every GlobalShortcuts CreateSession, appended in order, so keys repeat
  // across sessions.
  std::vector<std::string> option_keys;
  std::vector<Shortcut> bound;
  int bind_calls = 0;
  // When true, CreateSession's shortcuts option replaces bound, as BindShortcuts does.
  bool from_create = false;

  // Remote control.
  bool refuse = false;
  // Counts Start calls on sessions without restore data of this backend, whether they were then
  // refused or granted.
  int prompts = 0;
  std::vector<bool> restored;  // per SelectDevices: did restore data come
  std::vector<std::string> remote_sessions;
  std::vector<KeysymEvent> keysyms;
  // Empty until forward_keysyms sets it; keysym_call copies it under the lock and calls the copy
  // outside it.
  KeysymSink sink;
  // Registration ids of the Session objects exported at each RemoteDesktop session path; Close or
  // revoke_remote_control removes entries.
  std::map<std::string, guint> session_objects;
  // Read with operator[], so a Start for a session that never went through SelectDevices reads
  // false here and 0 in session_persist.
  std::map<std::string, bool> session_restored;
  std::map<std::string, uint32_t> session_persist;
  // Set by start(); interfaces[2] is the Session interface, third in the XML, used for the
  // per-session objects.
  GDBusNodeInfo* node = nullptr;

  // A context of its own, so the backend's handlers run on its thread and never depend on the
  // test's default context.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* conn = nullptr;
  std::thread thread;
  std::string error;

  // Turns an a(sa{sv}) shortcut list into id and trigger pairs; an entry without preferred_trigger
  // gets an empty trigger. The &s strings are borrowed from the variant and copied into
  // std::string on push_back.
  static std::vector<Shortcut> read_shortcuts(GVariant* list) {
    std::vector<Shortcut> out;
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const char* id;
    GVariant* props;
    while (g_variant_iter_loop(&it, "(&s@a{sv})", &id, &props)) {
      const char* trigger = "";
      g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
      out.push_back({id, trigger});
    }
    return out;
  }

  // Builds the a(sa{sv}) reply from bound, reporting each stored preferred trigger back as
  // trigger_description; the floating result is taken by the caller's builder.
  GVariant* bound_variant() {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& s : bound) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "trigger_description", g_variant_new_string(s.trigger.c_str()));
      g_variant_builder_add(&list, "(s@a{sv})", s.id.c_str(), g_variant_builder_end(&props));
    }
    return g_variant_builder_end(&list);
  }

  // Answers RemoteDesktop calls. CreateSession exports a Session object, SelectDevices notes
  // restore data and persist mode, and Start grants or refuses. Keysym calls are routed first
  // because keysym_call takes the lock only around its bookkeeping and calls the sink outside it.
  void remote_call(const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
    if (method == "NotifyKeyboardKeysym") return keysym_call(params, inv);
    std::lock_guard lk(lock);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    uint32_t response = 0;
    if (method == "CreateSession") {
      const char *handle, *session, *app_id;
      GVariant* options;
      g_variant_get(params, "(&o&o&s@a{sv})", &handle, &session, &app_id, &options);
      g_variant_unref(options);
      remote_sessions.push_back(session);
      // Close on a session path unregisters that session's object and drops its id; every property
      // read answers 1.
      static const GDBusInterfaceVTable session_vtable = {
          [](GDBusConnection* c, const char*, const char* path, const char*, const char*, GVariant*,
             GDBusMethodInvocation* i, gpointer data) {
            auto* b = static_cast<Backend*>(data);
            {
              std::lock_guard lk(b->lock);
              if (auto it = b->session_objects.find(path); it != b->session_objects.end()) {
                g_dbus_connection_unregister_object(c, it->second);
                b->session_objects.erase(it);
              }
            }
            g_dbus_method_invocation_return_value(i, nullptr);
          },
          [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
             gpointer) -> GVariant* { return g_variant_new_uint32(1); },
          nullptr, {}};
      // Exported at the session handle itself, so Close sent to that path reaches the handler
      // above, and Closed can later be emitted from it.
      const guint id = g_dbus_connection_register_object(conn, session, node->interfaces[2], &session_vtable, this,
                                                         nullptr, nullptr);
      // A failed registration leaves no entry, so revoke_remote_control never signals that
      // session.
      if (id) session_objects[session] = id;
    } else if (method == "SelectDevices") {
      const char *handle, *session, *app_id;
      GVariant* options;
      g_variant_get(params, "(&o&o&s@a{sv})", &handle, &session, &app_id, &options);
      // Only restore_data of type (suv) counts; its first member names who handed it out.
      GVariant* data = g_variant_lookup_value(options, "restore_data", G_VARIANT_TYPE("(suv)"));
      const char* owner = "";
      if (data) g_variant_get(data, "(&suv)", &owner, nullptr, nullptr);
      // Restore data from any other owner counts as not restored, so Start will prompt.
      const bool ours = data && std::string(owner) == "quillora-test";
      if (data) g_variant_unref(data);
      restored.push_back(ours);
      session_restored[session] = ours;
      uint32_t persist = 0;
      // An absent persist_mode leaves 0, which later keeps Start from handing out restore data.
      g_variant_lookup(options, "persist_mode", "u", &persist);
      session_persist[session] = persist;
      g_variant_unref(options);
    } else if (method == "Start") {
      const char *handle, *session, *app_id, *parent;
      GVariant* options;
      g_variant_get(params, "(&o&o&s&s@a{sv})", &handle, &session, &app_id, &parent, &options);
      g_variant_unref(options);
      // A kept consent comes back as the restore data this backend handed
      // out; anything else is a prompt the user answers.
      if (!session_restored[session]) ++prompts;
      // Example: with refuse set and no restore data, prompts rises by one and the reply is
      // response 1 with empty results. A session restored in SelectDevices is granted even while
      // refuse is set.
      if (!session_restored[session] && refuse) {
        response = 1;
      } else {
        // Granted: devices, plus, when persist_mode was above 0, the same mode and restore data
        // that a later SelectDevices recognises as this backend's.
        g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(1));
        if (session_persist[session] > 0) {
          g_variant_builder_add(&results, "{sv}", "persist_mode", g_variant_new_uint32(session_persist[session]));
          g_variant_builder_add(&results, "{sv}", "restore_data",
                                g_variant_new("(suv)", "quillora-test", 1u, g_variant_new_string("granted")));
        }
      }
    } else {
      // Pointer, touch and keycode calls get an empty reply and are not recorded.
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    // CreateSession and SelectDevices reach this with response 0 and empty results.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ua{sv})", response, &results));
  }

  // Records every keysym, down when state is nonzero, then hands it to the sink if one is set. A
  // false from the sink turns the reply into a D-Bus Failed error, so the application's call
  // fails.
  void keysym_call(GVariant* params, GDBusMethodInvocation* inv) {
    const char* session;
    GVariant* options;
    int32_t keysym;
    uint32_t state;
    g_variant_get(params, "(&o@a{sv}iu)", &session, &options, &keysym, &state);
    g_variant_unref(options);
    KeysymSink forward;
    {
      std::lock_guard lk(lock);
      keysyms.push_back({keysym, state != 0});
      forward = sink;
    }
    // Outside the lock: the compositor may take a moment.
    if (forward && !forward(keysym, state != 0)) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed",
                                                 "the compositor did not take the key");
      return;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  // Answers GlobalShortcuts calls, always with response 0. CreateSession records the session and
  // its option keys, BindShortcuts replaces bound and counts the call, and ListShortcuts returns
  // bound. Any other method gets an empty results dictionary.
  void call(const char* method, GVariant* params, GDBusMethodInvocation* inv) {
    std::lock_guard lk(lock);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (std::string(method) == "CreateSession") {
      const char *handle, *session, *app_id;
      GVariant* options;
      g_variant_get(params, "(&o&o&s@a{sv})", &handle, &session, &app_id, &options);
      sessions.push_back(session);
      GVariantIter it;
      g_variant_iter_init(&it, options);
      const char* key;
      GVariant* value;
      // g_variant_iter_loop frees the previous key and value each round, so they are only used
      // inside the loop.
      while (g_variant_iter_loop(&it, "{&sv}", &key, &value)) {
        option_keys.push_back(key);
        if (from_create && std::string(key) == "shortcuts") bound = read_shortcuts(value);
      }
      g_variant_unref(options);
    } else if (std::string(method) == "BindShortcuts") {
      const char *handle, *session, *parent;
      GVariant *shortcuts, *options;
      g_variant_get(params, "(&o&o@a(sa{sv})&s@a{sv})", &handle, &session, &shortcuts, &parent, &options);
      // Replaces rather than merges: a second bind with fewer shortcuts leaves only those.
      bound = read_shortcuts(shortcuts);
      ++bind_calls;
      g_variant_unref(shortcuts);
      g_variant_unref(options);
      g_variant_builder_add(&results, "{sv}", "shortcuts", bound_variant());
    } else if (std::string(method) == "ListShortcuts") {
      g_variant_builder_add(&results, "{sv}", "shortcuts", bound_variant());
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ua{sv})", 0u, &results));
  }

  // A member: the thread publishes it even after a start() that gave up waiting.
  std::atomic<int> started{0};  // 1 ready, -1 failed

  // Connects on a new thread so every handler runs there. Waits up to 10s for the thread to
  // publish started and returns true only on 1. On false, error holds the GLib message if one was
  // set.
  bool start(const std::string& address) {
    thread = std::thread([&, address] {
      // Pushed before connecting, so the connection and its registrations dispatch to this
      // backend's context.
      g_main_context_push_thread_default(context);
      GError* err = nullptr;
      int ready = -1;
      conn = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      // Parsed only once a connection exists; interfaces[0] and [1] follow the XML order,
      // GlobalShortcuts then RemoteDesktop.
      GDBusNodeInfo* node = conn ? g_dbus_node_info_new_for_xml(kIntrospection, &err) : nullptr;
      // Every GlobalShortcuts property read answers 1.
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer data) { static_cast<Backend*>(data)->call(method, params, inv); },
          [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
             gpointer) -> GVariant* { return g_variant_new_uint32(1); },
          nullptr, {}};
      static const GDBusInterfaceVTable remote_vtable = {
          [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer data) {
            static_cast<Backend*>(data)->remote_call(method, params, inv);
          },
          [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
             gpointer) -> GVariant* {
            // Keyboard and pointer; version 2 keeps consents (persist mode).
            return g_variant_new_uint32(std::string(property) == "AvailableDeviceTypes" ? 3u : 2u);
          },
          nullptr, {}};
      this->node = node;
      // Both interfaces share kPath, and the second registration is tried only if the first
      // succeeded.
      if (node && g_dbus_connection_register_object(conn, kPath, node->interfaces[0], &vtable, this, nullptr, &err) &&
          g_dbus_connection_register_object(conn, kPath, node->interfaces[1], &remote_vtable, this, nullptr, &err)) {
        // The name is ours before the frontend looks for it.
        GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kBackendName, 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (r) g_variant_unref(r);
        // A null reply is taken as failure; the reply's code inside r is not inspected.
        ready = r ? 1 : -1;
      }
      if (err) {
        error = err->message;
        g_error_free(err);
      }
      // Published last: start() goes on to read error once this is seen.
      started = ready;
      // Runs until the destructor quits the loop; on failure the thread ends here at once.
      if (ready == 1) g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    eventually([&] { return started != 0; }, 10s);
    return started == 1;
  }

  // Broadcasts Activated or Deactivated from kPath with an empty options dictionary. The flush
  // sends it before returning, so the test's next step comes after the signal on the wire.
  void emit(const char* signal, const std::string& session, const std::string& id) {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    // The timestamp is 0 on some desktops: nothing may depend on it.
    g_dbus_connection_emit_signal(conn, nullptr, kPath, kInterface, signal,
                                  g_variant_new("(osta{sv})", session.c_str(), id.c_str(), guint64{0}, &opts),
                                  nullptr);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  }

  // The loop is quit and the thread joined before the connection closes, so no handler runs on a
  // closing connection. node is freed only after the thread that reads it is gone.
  ~Backend() {
    g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    if (node) g_dbus_node_info_unref(node);
  }
};

// Each failure sets error_ and returns early, leaving later members unset; for example, backend_
// stays null when the tools are missing.
PortalBed::PortalBed(bool start_portal) {
  if (!std::filesystem::exists(kFrontend) || !std::filesystem::exists("/usr/bin/dbus-daemon")) {
    missing_tools_ = true;
    error_ = "xdg-desktop-portal or dbus-daemon is not installed (scripts/deps installs them)";
    return;
  }
  // Socket and config live in this bed's temp folder, so beds running side by side never share a
  // bus.
  const auto socket = dir_.path() / "bus";
  const auto config = dir_.path() / "bus.conf";
  write_all(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" + socket.string() +
                "</listen><auth>EXTERNAL</auth>\n"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // No service folders: nothing on this bus is started by activation.
  bus_ = ChildProcess({"dbus-daemon", "--nofork", "--config-file=" + config.string()}, {}, dir_.path() / "bus.log");
  // The socket file appearing is taken to mean the daemon is listening.
  if (!eventually([&] { return std::filesystem::exists(socket); }, 10s)) {
    error_ = "the private bus did not start: " + bus_.log_text();
    return;
  }
  address_ = "unix:path=" + socket.string();

  backend_ = std::make_unique<Backend>();
  if (!backend_->start(address_)) {
    error_ = "the test backend could not join the bus: " + backend_->error;
    return;
  }

  // Kept remote-control consents live in the permission store.
  const auto data_home = dir_.path() / "data";
  // XDG_DATA_HOME points into the temp folder, so consents kept by one bed never reach another
  // bed.
  std::filesystem::create_directories(data_home);
  // Without the store binary, the bed runs on without one.
  if (std::filesystem::exists(kPermissionStore)) {
    store_ = ChildProcess({kPermissionStore, "--replace"},
                          {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"XDG_DATA_HOME", data_home.string()}},
                          dir_.path() / "store.log");
    // Polls NameHasOwner over the backend's connection. The wait's result is not checked, so a
    // slow store does not set error_.
    eventually(
        [&] {
          GVariant* r = g_dbus_connection_call_sync(
              backend_->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "NameHasOwner", g_variant_new("(s)", "org.freedesktop.impl.portal.PermissionStore"),
              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
          gboolean has = FALSE;
          if (r) {
            g_variant_get(r, "(b)", &has);
            g_variant_unref(r);
          }
          // A failed call leaves has FALSE, and the poll tries again.
          return has == TRUE;
        },
        10s, 20ms);
  }

  if (start_portal) start_frontend();
}

// Writes the .portal file naming this backend for GlobalShortcuts and RemoteDesktop on kDesktop,
// then starts the frontend against the private bus. It can be called again after stop_frontend.
bool PortalBed::start_frontend() {
  const auto portals = dir_.path() / "portals";
  std::filesystem::create_directories(portals);
  write_all(portals / "quillora-test.portal", std::string("[portal]\nDBusName=") + kBackendName +
                                                   "\nInterfaces=" + kInterface +
                                                   ";org.freedesktop.impl.portal.RemoteDesktop;\nUseIn=" + kDesktop + ";\n");
  const auto runtime = dir_.path() / "run";
  std::filesystem::create_directories(runtime);
  // A runtime folder only its owner may use.
  chmod(runtime.c_str(), 0700);
  // The environment names the private bus and the portal folder, sets a desktop matching the
  // .portal file's UseIn, and gives DISPLAY and WAYLAND_DISPLAY no value.
  frontend_ = ChildProcess({kFrontend, "--replace", "--verbose"},
                           {{"DBUS_SESSION_BUS_ADDRESS", address_},
                            {"XDG_DESKTOP_PORTAL_DIR", portals.string()},
                            {"XDG_CURRENT_DESKTOP", kDesktop},
                            {"XDG_RUNTIME_DIR", runtime.string()},
                            {"DISPLAY", std::nullopt},
                            {"WAYLAND_DISPLAY", std::nullopt}},
                           dir_.path() / "portal.log");
  // Ready once it exports the GlobalShortcuts interface on its name.
  const bool up = eventually(
      [&] {
        // NO_AUTO_START: the bus has no service folders, so only a running frontend can answer the
        // property read.
        GVariant* r = g_dbus_connection_call_sync(
            backend_->conn, "org.freedesktop.portal.Desktop", kPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.portal.GlobalShortcuts", "version"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        return r != nullptr;
      },
      20s, 50ms);
  // error_ carries the frontend's log, so a failed start shows why.
  if (!up) error_ = "the portal frontend offers no GlobalShortcuts: " + frontend_.log_text();
  return up;
}

// Children that use the bus stop first, then the backend's connection closes, and the bus stops
// last.
PortalBed::~PortalBed() {
  frontend_.stop();
  store_.stop();
  backend_.reset();
  bus_.stop();
}

// Each accessor copies under the lock, so the test gets a snapshot while the backend thread keeps
// writing.
std::vector<std::string> PortalBed::sessions() {
  std::lock_guard lk(backend_->lock);
  return backend_->sessions;
}
std::vector<std::string> PortalBed::create_option_keys() {
  std::lock_guard lk(backend_->lock);
  return backend_->option_keys;
}
std::vector<PortalBed::Shortcut> PortalBed::bound() {
  std::lock_guard lk(backend_->lock);
  return backend_->bound;
}
int PortalBed::bind_calls() {
  std::lock_guard lk(backend_->lock);
  return backend_->bind_calls;
}
void PortalBed::take_shortcuts_from_create_session(bool yes) {
  std::lock_guard lk(backend_->lock);
  backend_->from_create = yes;
}

// Sends the press as the desktop would; the session and id are passed on unchecked.
void PortalBed::activate(const std::string& session, const std::string& id) { backend_->emit("Activated", session, id); }
void PortalBed::deactivate(const std::string& session, const std::string& id) {
  backend_->emit("Deactivated", session, id);
}

// Applies to Start calls from now on; a session whose kept consent came back is granted anyway.
void PortalBed::refuse_remote_control(bool yes) {
  std::lock_guard lk(backend_->lock);
  backend_->refuse = yes;
}
int PortalBed::remote_control_prompts() {
  std::lock_guard lk(backend_->lock);
  return backend_->prompts;
}
std::vector<bool> PortalBed::remote_control_restored() {
  std::lock_guard lk(backend_->lock);
  return backend_->restored;
}
std::vector<std::string> PortalBed::remote_control_sessions() {
  std::lock_guard lk(backend_->lock);
  return backend_->remote_sessions;
}
// Takes every session object out under the lock, then emits Session.Closed from each path and
// unregisters it outside the lock. The flush sends the signals before returning. Sessions already
// ended by Close are no longer in the map and get no signal.
void PortalBed::revoke_remote_control() {
  std::map<std::string, guint> open;
  {
    std::lock_guard lk(backend_->lock);
    open = std::exchange(backend_->session_objects, {});
  }
  for (const auto& [path, id] : open) {
    g_dbus_connection_emit_signal(backend_->conn, nullptr, path.c_str(), "org.freedesktop.impl.portal.Session", "Closed",
                                  nullptr, nullptr);
    g_dbus_connection_unregister_object(backend_->conn, id);
  }
  g_dbus_connection_flush_sync(backend_->conn, nullptr, nullptr);
}

// Replaces any earlier sink; an empty function stops forwarding.
void PortalBed::forward_keysyms(KeysymSink sink) {
  std::lock_guard lk(backend_->lock);
  backend_->sink = std::move(sink);
}
std::vector<PortalBed::KeysymEvent> PortalBed::keysyms() {
  std::lock_guard lk(backend_->lock);
  return backend_->keysyms;
}

// Stops only the frontend; the bus, backend and store keep running, so start_frontend can bring it
// back.
void PortalBed::stop_frontend() { frontend_.stop(); }

// The log of the frontend, which start_frontend runs with --verbose.
std::string PortalBed::log() const { return frontend_.log_text(); }

}  // namespace testsupport
