/*
 * Hears the hotkey through the desktop's GlobalShortcuts portal on a private D-Bus connection and
 * turns the portal's Activated and Deactivated signals into FlagsChanged key events.
 * install_portal_key_tap builds the tap and runs setup. On the tap's own main context, setup
 * connects, learns the portal's unique name, creates a session, subscribes to the signals, then
 * lists the shortcuts and binds them unless all are bound already. run then iterates that context
 * until stop() or end() halts it, and releases any key still held. The file-level shortcuts_bound
 * flag carries the binding outcome to portal_shortcuts_bound(); the destructor clears it and
 * closes the portal session.
 */
#include "platform/wayland/portal_key_tap.hpp"

#include <gio/gio.h>
#include <linux/input-event-codes.h>

#include <atomic>
#include <cstring>
#include <set>

#include "support/log.hpp"

namespace platform {
namespace {

// Whether the running portal tap's shortcuts are all bound to a trigger.
std::atomic<bool> shortcuts_bound{false};

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

// One portal shortcut per hotkey key; key_code is the evdev code plus 8, the offset X11 key codes
// carry.
struct Shortcut {
  const char* id;
  const char* trigger;      // the portal's trigger syntax
  const char* chord;        // the same as the user reads it
  const char* description;  // shown by the desktop's shortcut settings
  uint32_t key_code;        // X11 key code the gestures know it by
};

// fn and right_control both mean Right Control, as on X11.
constexpr Shortcut kShortcuts[] = {
    {"right-control", "CTRL+ALT+j", "Ctrl+Alt+J", "Hold to talk (for Right Control or Fn)", KEY_RIGHTCTRL + 8},
    {"right-command", "CTRL+ALT+k", "Ctrl+Alt+K", "Hold to talk (for Right Super)", KEY_RIGHTMETA + 8},
    {"right-option", "CTRL+ALT+h", "Ctrl+Alt+H", "Hold to talk (for Right Alt)", KEY_RIGHTALT + 8},
};
// Maps a hotkey choice (0 to 3) to its index in kShortcuts; the last choice maps to shortcut 0
// like the first, so those two share one shortcut.
constexpr size_t kShortcutOfChoice[4] = {0, 1, 2, 0};

// Sole owner of a C pointer, freed with Free on destruction when non-null; copying is deleted so
// the pointer is never freed twice.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* v) : p(v) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) Free(p);
  }
};
using Variant = Owned<GVariant, g_variant_unref>;

// Returns the error's message and frees the error, so each caller passes the GError filled by a
// failed call exactly once; a null error reads "unknown error".
std::string take_message(GError* e) {
  std::string m = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return m;
}

// Builds a fresh a(sa{sv}) list on each call, with description and preferred_trigger for every
// entry of kShortcuts, because each use (CreateSession, BindShortcuts) consumes the floating value
// it is given.
GVariant* shortcuts_variant() {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& s : kShortcuts) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(s.description));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(s.trigger));
    g_variant_builder_add(&list, "(s@a{sv})", s.id, g_variant_builder_end(&props));
  }
  return g_variant_builder_end(&list);
}

class PortalKeyTap final : public KeyTap {
 public:
  // The private context gets every signal and timeout of this tap, so nothing is dispatched by the
  // application's default main loop.
  explicit PortalKeyTap(PortalTapOptions options) : options_(std::move(options)), context_(g_main_context_new()) {}
  // Clears the shared flag first so portal_shortcuts_bound() stops reporting this tap;
  // unsubscribing also frees each Subscription through its destroy notify.
  ~PortalKeyTap() override {
    shortcuts_bound = false;
    if (conn_) {
      g_signal_handlers_disconnect_by_data(conn_, this);
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(conn_, id);
      if (!session_.empty()) {
        // Ends the desktop's side of the session (its grabs) at once.
        g_dbus_connection_call(conn_, kPortalName, session_.c_str(), "org.freedesktop.portal.Session", "Close",
                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        // Close is sent without waiting for a reply; the flush pushes it out before the connection
        // is closed below, or it could be lost.
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
      }
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_context_unref(context_);
  }

  // One code per hotkey choice through kShortcutOfChoice, e.g. choice 1 gives KEY_RIGHTMETA + 8.
  HotkeyKeyCodes hotkey_key_codes() const override {
    HotkeyKeyCodes codes{};
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = kShortcuts[kShortcutOfChoice[i]].key_code;
    return codes;
  }

  // May come from another thread: the atomic flag plus the wakeup make a blocking iteration in run
  // or request return and see it.
  void stop() override {
    stopping_ = true;
    g_main_context_wakeup(context_);
  }

  // The context is made thread default while connecting so the connection and its signal
  // subscriptions deliver to context_; must precede run.
  support::Result<void> setup() {
    g_main_context_push_thread_default(context_);
    auto r = connect_and_bind();
    g_main_context_pop_thread_default(context_);
    return r;
  }

  // Blocks until stop() or end(); on_event_ points at the caller's callback only for this call,
  // which shortcut() reads.
  support::Result<void> run(const std::function<void(const KeyTapEvent&)>& on_event) override {
    on_event_ = &on_event;
    g_main_context_push_thread_default(context_);
    while (!stopping_ && ended_.empty()) g_main_context_iteration(context_, TRUE);
    g_main_context_pop_thread_default(context_);
    // Nothing will say the held shortcut came up: the next tap starts clean.
    for (uint32_t code : down_) on_event({KeyTapEvent::Kind::FlagsChanged, code, false});
    down_.clear();
    on_event_ = nullptr;
    // Always a failure: the reason end() kept, or the stop.
    return support::fail(ended_.empty() ? "the key tap was stopped" : ended_);
  }

 private:
  // Order matters: the owner watch comes before reading the owner, so a portal that changes hands
  // later still ends the tap, and the signal subscriptions need owner_ and session_ set first.
  support::Result<void> connect_and_bind() {
    GError* err = nullptr;
    std::string address = options_.bus_address;
    // An empty bus_address means the session bus.
    if (address.empty()) {
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      if (!a) return support::fail("no session bus: " + take_message(err));
      address = a;
      g_free(a);
    }
    // A connection of our own: its signals come to this tap's context only.
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) return support::fail("cannot connect to the session bus: " + take_message(err));
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    // The portal's request object paths use the unique name without ':' and with '.' as '_', e.g.
    // ":1.42" becomes "1_42".
    sender_ = g_dbus_connection_get_unique_name(conn_) + 1;  // without ':'
    for (char& c : sender_) {
      if (c == '.') c = '_';
    }
    watch_portal();
    // Signals count only from the portal that serves us: any program on the
    // bus can send one with our interfaces' names.
    if (auto owner = portal_owner(); owner) {
      owner_ = *owner;
    } else {
      return std::unexpected(owner.error());
    }

    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    // A random token names the session; the portal derives the session's path from it.
    const std::string token = "quillora" + std::to_string(g_random_int());
    g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
    // Some desktops take the shortcuts from here and bind nothing later.
    g_variant_builder_add(&opts, "{sv}", "shortcuts", shortcuts_variant());
    auto created = request("CreateSession", [&](const char* handle_token) {
      g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(handle_token));
      return g_variant_new("(a{sv})", &opts);
    });
    if (!created) return std::unexpected(created.error());
    // A string on some portal versions, an object path on others.
    if (GVariant* handle = g_variant_lookup_value((*created)->p, "session_handle", nullptr)) {
      if (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH))
        session_ = g_variant_get_string(handle, nullptr);
      g_variant_unref(handle);
    }
    if (session_.empty()) return support::fail("the shortcut portal made no session");
    // Filtering on the portal's unique name, not its well-known name, keeps other peers' forged
    // signals out; Closed is watched on our session's path only.
    subscribe(owner_.c_str(), kShortcutsInterface, "Activated", kPortalPath, "(osta{sv})", &PortalKeyTap::on_activated);
    subscribe(owner_.c_str(), kShortcutsInterface, "Deactivated", kPortalPath, "(osta{sv})",
              &PortalKeyTap::on_deactivated);
    subscribe(owner_.c_str(), "org.freedesktop.portal.Session", "Closed", session_.c_str(), "r",
              &PortalKeyTap::on_closed);

    auto listed = request("ListShortcuts", [&](const char* handle_token) {
      GVariantBuilder o;
      g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(handle_token));
      return g_variant_new("(oa{sv})", session_.c_str(), &o);
    });
    if (!listed) return std::unexpected(listed.error());
    // All bound means every id of kShortcuts appears in the portal's list; a partial binding
    // leaves the flag false and binds again.
    shortcuts_bound = bound_count((*listed)->p) >= std::size(kShortcuts);
    if (!shortcuts_bound) {
      auto bound = request("BindShortcuts", [&](const char* handle_token) {
        GVariantBuilder o;
        g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(handle_token));
        return g_variant_new("(o@a(sa{sv})sa{sv})", session_.c_str(), shortcuts_variant(), "", &o);
      });
      // The user may have dismissed the desktop's dialog: the session stays,
      // and shortcuts assigned later in the desktop's settings still arrive.
      if (!bound) support::log("hotkey", "the shortcut portal did not bind the shortcuts: " + bound.error().chain());
      // A failed or partial binding still returns success: the session keeps serving whatever
      // shortcuts the desktop binds later.
      shortcuts_bound = bound && bound_count((*bound)->p) >= std::size(kShortcuts);
    }
    return {};
  }

  // Synchronous GetNameOwner with a 10 s timeout; an unowned portal name comes back as an error.
  support::Result<std::string> portal_owner() {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!reply) return support::fail("the shortcut portal is not running: " + take_message(err));
    const char* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner;
    g_variant_unref(reply);
    return out;
  }

  // Counts distinct ids of kShortcuts present in the results' shortcuts list; unknown ids and
  // repeats add nothing, and a missing or mistyped list gives 0. E.g. a list of right-control
  // twice and foo counts 1.
  static size_t bound_count(GVariant* results) {
    GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (!list) return 0;
    std::set<std::string> ids;
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const char* id;
    GVariant* props;
    while (g_variant_iter_loop(&it, "(&s@a{sv})", &id, &props)) ids.insert(id);
    g_variant_unref(list);
    size_t n = 0;
    for (const auto& s : kShortcuts) n += ids.contains(s.id);
    return n;
  }

  // A portal request: calls `method` and waits for the Response on the
  // request object, subscribed before the call so it cannot be missed.
  template <class MakeArgs>
  support::Result<std::unique_ptr<Variant>> request(const char* method, MakeArgs make_args) {
    // The path is the one the portal gives a request with this handle_token, e.g.
    // .../request/1_42/quillora123, which lets the subscription exist before the call.
    const std::string token = "quillora" + std::to_string(g_random_int());
    const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
    struct Wait {
      bool done = false;
      // Only the first Response of the right type fills this; code stays non-zero until then.
      guint32 code = 2;
      GVariant* results = nullptr;
    } wait;
    const guint sub = g_dbus_connection_signal_subscribe(
        conn_, owner_.c_str(), "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          if (w->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
          w->done = true;
          g_variant_get(params, "(u@a{sv})", &w->code, &w->results);
        },
        &wait, nullptr);
    GError* err = nullptr;
    // NO_AUTO_START keeps the call from launching a portal that is not running.
    GVariant* reply = g_dbus_connection_call_sync(conn_, kPortalName, kPortalPath, kShortcutsInterface, method,
                                                  make_args(token.c_str()), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &err);
    // A refused call has no Response to wait for, so the subscription is dropped here.
    if (!reply) {
      g_dbus_connection_signal_unsubscribe(conn_, sub);
      return support::fail(std::string("the shortcut portal refused ") + method + ": " + take_message(err));
    }
    g_variant_unref(reply);
    bool timed_out = false;
    // The timer lives on context_, so its callback runs inside the loop below; the loop also ends
    // on stop or on end().
    GSource* timer = g_timeout_source_new(static_cast<guint>(options_.reply_timeout.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context_);
    while (!wait.done && !timed_out && !stopping_ && ended_.empty()) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_connection_signal_unsubscribe(conn_, sub);
    // Wrapped before the checks so the results reference is released on every return path; a null
    // results (no Response) is fine for Owned.
    auto results = std::make_unique<Variant>(wait.results);
    if (!wait.done) {
      return support::fail(std::string("the shortcut portal did not answer ") + method +
                           (ended_.empty() ? "" : ": " + ended_));
    }
    // Response code 1 means the user cancelled; any other non-zero code is a failure.
    if (wait.code != 0) {
      return support::fail(std::string("the shortcut portal answered ") + method +
                           (wait.code == 1 ? " with a cancel" : " with a failure"));
    }
    return results;
  }

  using Handler = void (PortalKeyTap::*)(GVariant*);
  // Heap-allocated user data for one signal subscription, freed by the destroy notify when it is
  // unsubscribed.
  struct Subscription {
    PortalKeyTap* tap;
    Handler handler;
    const GVariantType* type;
  };

  // `sender` must be a unique name or the bus itself: GDBus checks those on
  // every signal, while a well-known name would let a unicast signal from
  // any peer through. Signals of another type are dropped unread.
  void subscribe(const char* sender, const char* interface, const char* member, const char* path,
                 const char* type, Handler handler, const char* arg0 = nullptr) {
    auto* sub = new Subscription{this, handler, G_VARIANT_TYPE(type)};
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        conn_, sender, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer data) {
          auto* s = static_cast<Subscription*>(data);
          // Wrongly typed parameters never reach a handler, so each handler's g_variant_get can
          // assume the format.
          if (!params || !g_variant_is_of_type(params, s->type)) return;
          (s->tap->*(s->handler))(params);
        },
        sub, [](gpointer data) { delete static_cast<Subscription*>(data); }));
  }

  // NameOwnerChanged is narrowed by arg0 to the portal's name; a closed connection ends the tap
  // since no signal can arrive.
  void watch_portal() {
    subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", "(sss)",
              &PortalKeyTap::on_owner_changed, kPortalName);
    g_signal_connect(conn_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                       static_cast<PortalKeyTap*>(data)->end("the session bus connection closed");
                     }),
                     this);
  }

  // Keeps the first reason only; the wakeup lets a blocking iteration see it.
  void end(std::string why) {
    if (ended_.empty()) ended_ = std::move(why);
    g_main_context_wakeup(context_);
  }

  void on_owner_changed(GVariant* params) {
    const char *name, *from, *to;
    g_variant_get(params, "(&s&s&s)", &name, &from, &to);
    // A new owner is another portal process: our session died with the old.
    if (std::strcmp(name, kPortalName) == 0 && owner_ != to) end("the shortcut portal went away");
  }

  // The parameters are unused: any Closed on our session's path ends the tap.
  void on_closed(GVariant*) { end("the desktop closed the shortcut session"); }

  void on_activated(GVariant* params) { shortcut(params, true); }
  void on_deactivated(GVariant* params) { shortcut(params, false); }

  // Signals for another session and ids outside kShortcuts are ignored; down_ turns a repeated
  // Activated or a stray Deactivated into nothing.
  void shortcut(GVariant* params, bool down) {
    const char *session, *id;
    guint64 timestamp;
    GVariant* opts = nullptr;
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, &timestamp, &opts);
    if (opts) g_variant_unref(opts);
    if (session_ != session) return;
    for (const auto& s : kShortcuts) {
      if (std::strcmp(s.id, id) != 0) continue;
      // Key repeat sends Activated again during one hold.
      if (down ? !down_.insert(s.key_code).second : down_.erase(s.key_code) == 0) return;
      // Outside run on_event_ is null, so a press during setup only marks the key held; run
      // releases it at its end.
      if (on_event_) (*on_event_)({KeyTapEvent::Kind::FlagsChanged, s.key_code, down});
      return;
    }
  }

  PortalTapOptions options_;
  GMainContext* context_;
  GDBusConnection* conn_ = nullptr;
  std::string sender_;
  std::string owner_;  // the portal's unique name
  std::string session_;
  std::vector<guint> subscriptions_;
  // Atomic because stop() can come from another thread.
  std::atomic<bool> stopping_{false};
  // Empty while the tap is alive; set once by end().
  std::string ended_;
  // Key codes whose shortcut is activated and not yet deactivated.
  std::set<uint32_t> down_;
  const std::function<void(const KeyTapEvent&)>* on_event_ = nullptr;
};

}  // namespace

// Reflects the live tap's last binding result; false before any tap and after its destruction.
bool portal_shortcuts_bound() { return shortcuts_bound.load(); }

// A choice of 4 or more falls back to choice 0, as do portal_chord and portal_trigger.
const char* portal_shortcut_id(size_t choice) { return kShortcuts[kShortcutOfChoice[choice < 4 ? choice : 0]].id; }

const char* portal_chord(size_t choice) { return kShortcuts[kShortcutOfChoice[choice < 4 ? choice : 0]].chord; }

const char* portal_trigger(size_t choice) { return kShortcuts[kShortcutOfChoice[choice < 4 ? choice : 0]].trigger; }

// A setup failure destroys the tap here, and its destructor closes any session already made.
support::Result<std::unique_ptr<KeyTap>> install_portal_key_tap(PortalTapOptions options) {
  auto tap = std::make_unique<PortalKeyTap>(std::move(options));
  if (auto r = tap->setup(); !r) return std::unexpected(r.error());
  return std::unique_ptr<KeyTap>(std::move(tap));
}

}  // namespace platform
