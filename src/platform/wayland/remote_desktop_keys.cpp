/*
 * Sends paste key chords through the desktop portal's RemoteDesktop interface, asking the user
 * once for keyboard control and then reusing that grant. State owns a private D-Bus connection and
 * GMainContext. start_session runs CreateSession, watches the session's Closed signal, then runs
 * SelectDevices and Start, each through request(), which waits on that context for the Response
 * signal. connect() decides whether to reuse, rebuild or refuse a session, post_paste presses and
 * releases a chord as keysyms, and portal_changed marks a session lost with its portal process. A
 * restore token kept in a file lets a portal of version 2 or later grant consent without a prompt.
 */
#include "platform/wayland/remote_desktop_keys.hpp"

#include "platform/session.hpp"

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/paths.hpp"
#include "support/app_config.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace platform::wayland {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
// Device-type bit used both in SelectDevices' types and when checking the devices mask that Start
// returns.
constexpr uint32_t kKeyboard = 1;
constexpr uint32_t kPersistUntilRevoked = 2;
// X keysyms sent by NotifyKeyboardKeysym; the portal maps them to keys itself.
constexpr int32_t kControlL = 0xffe3;
constexpr int32_t kShiftL = 0xffe1;
constexpr int32_t kInsert = 0xff63;
constexpr int32_t kV = 0x0076;

// The user may think about the prompt for a while; the other steps answer
// at once.
constexpr guint kConsentWaitMs = 300'000;
// Limit for the CreateSession step; SelectDevices and Start use kConsentWaitMs because a prompt
// may appear.
constexpr guint kStepWaitMs = 30'000;

// Takes ownership of e and frees it after copying its message; a null e yields "unknown error".
std::string error_text(GError* e) {
  std::string text = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

}  // namespace

// Holds everything for one connection and session. Methods other than the signal callbacks expect
// the caller to hold lock.
struct RemoteDesktopKeys::State {
  Options options;
  std::mutex lock;
  // A private context: signal callbacks subscribed while it is the thread default run only when
  // this code iterates it, never on the application's main loop.
  GMainContext* context = g_main_context_new();
  GDBusConnection* conn = nullptr;
  std::string session;  // the portal's session handle, "" when none
  guint closed_watch = 0;
  // Stays set until connect(true), so a refusal does not bring up a new prompt on every paste.
  bool refused = false;
  std::atomic<RemoteConsent> consent_answer{RemoteConsent::NotAsked};  // read without the lock
  bool closed = false;  // the desktop ended the session (consent withdrawn)
  std::atomic<bool> portal_changed{false};  // the session went with the old portal process
  // RemoteDesktop interface version read in open_bus; 0 if the property is not a uint32.
  uint32_t version = 0;
  // Makes each handle token unique within this State, so Response paths of successive requests
  // never collide.
  unsigned counter = 0;

  // drop() runs first because it still needs conn; the context is released last.
  ~State() { drop(); g_main_context_unref(context); }

  // Safe to call repeatedly. Close is sent only for a session the desktop has not already closed.
  // The call has no callback, so flush_sync pushes it out before the connection is unreferenced.
  // closed is reset so the next session starts clean.
  void drop() {
    if (conn) {
      if (closed_watch) g_dbus_connection_signal_unsubscribe(conn, closed_watch);
      if (!session.empty() && !closed) {
        g_dbus_connection_call(conn, kPortal, session.c_str(), "org.freedesktop.portal.Session", "Close",
                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        g_dbus_connection_flush_sync(conn, nullptr, nullptr);
      }
      g_object_unref(conn);
    }
    conn = nullptr;
    closed_watch = 0;
    session.clear();
    closed = false;
  }

  // Signals from the portal arrive on our own context; run what came.
  void dispatch_pending() {
    // Non-blocking iterations until nothing is pending, so a Closed signal that has already
    // arrived sets closed before connect() or connected() reads it.
    while (g_main_context_iteration(context, FALSE)) {
    }
  }

  // Keeps a live connection. Otherwise it drops all state and connects to options.bus_address, or
  // to the session bus when that is empty. It then reads the portal's version property, waiting at
  // most 5 s.
  support::Result<void> open_bus() {
    if (conn && !g_dbus_connection_is_closed(conn)) return {};
    drop();
    GError* e = nullptr;
    std::string address = options.bus_address;
    if (address.empty()) {
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
      if (!a) return support::fail("no session bus: " + error_text(e));
      address = a;
      g_free(a);
    }
    // A connection of our own: the session lives as long as it does.
    conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!conn) return support::fail("the session bus could not be reached: " + error_text(e));
    // Losing the bus then only closes the connection, which later checks notice, rather than
    // ending the process.
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    GVariant* v = g_dbus_connection_call_sync(conn, kPortal, kPath, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!v) return support::fail("the desktop offers no remote-control portal: " + error_text(e));
    GVariant* inner = nullptr;
    g_variant_get(v, "(v)", &inner);
    version = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
    g_variant_unref(inner);
    g_variant_unref(v);
    return {};
  }

  // One portal call whose answer comes later as its request's Response
  // signal: the results, or why there are none (answer 1 is the user's "no").
  support::Result<GVariant*> request(const char* method, const std::function<GVariant*(GVariant*)>& params,
                                     guint wait_ms, GVariantBuilder* extra) {
    // The portal derives the Request object path from this token and the sender name, so the path
    // is known before the call is made.
    const std::string token = "quillora" + std::to_string(++counter);
    // Skips the leading ':' and replaces dots, so ":1.42" becomes "1_42", as the portal's request
    // path uses it.
    std::string sender = g_dbus_connection_get_unique_name(conn) + 1;  // without the ':'
    for (char& c : sender) if (c == '.') c = '_';
    const std::string path = std::string(kPath) + "/request/" + sender + "/" + token;

    struct Answer {
      bool got = false;
      // Any code other than 0 or 1 ends the session; 2 stays in place when no answer is parsed.
      uint32_t code = 2;
      GVariant* results = nullptr;
    } answer;
    // Subscribing while the private context is the thread default makes the Response callback run
    // on it. It is set up before the call so a fast Response is not missed.
    g_main_context_push_thread_default(context);
    const guint watch = g_dbus_connection_signal_subscribe(
        conn, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* p, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          // Only the first Response counts; a second one would leak the stored results.
          if (a->got) return;
          g_variant_get(p, "(u@a{sv})", &a->code, &a->results);
          a->got = true;
        },
        &answer, nullptr);

    // The handle_token goes first and the caller's extra options are copied in after it. Ending
    // extra empties that builder, but the caller still has to unref it.
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (extra) {
      GVariant* more = g_variant_builder_end(extra);
      GVariantIter it;
      g_variant_iter_init(&it, more);
      const char* key;
      GVariant* value;
      while (g_variant_iter_loop(&it, "{&sv}", &key, &value)) g_variant_builder_add(&options, "{sv}", key, value);
      // more came out of the builder floating; ref_sink then unref frees it.
      g_variant_unref(g_variant_ref_sink(more));
    }
    GError* e = nullptr;
    // params wraps the floating options dict into the method's argument tuple. The returned
    // request path is ignored because it was computed above.
    GVariant* reply = g_dbus_connection_call_sync(conn, kPortal, kPath, kInterface, method,
                                                  params(g_variant_builder_end(&options)), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
    bool timed_out = false;
    if (reply) {
      g_variant_unref(reply);
      // Waits only if the call went out. Blocking iterations stop on a Response, on wait_ms
      // passing, or on the connection closing.
      GSource* timer = g_timeout_source_new(wait_ms);
      g_source_set_callback(
          timer, [](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &timed_out,
          nullptr);
      g_source_attach(timer, context);
      while (!answer.got && !timed_out && !g_dbus_connection_is_closed(conn)) g_main_context_iteration(context, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    // Unsubscribes before popping the context, so no late Response can write into answer after it
    // goes out of scope.
    g_dbus_connection_signal_unsubscribe(conn, watch);
    g_main_context_pop_thread_default(context);

    if (!reply) return support::fail(std::string(method) + " failed: " + error_text(e));
    if (!answer.got) return support::fail(std::string("the remote-control portal did not answer ") + method);
    if (answer.code != 0) {
      if (answer.results) g_variant_unref(answer.results);
      // The "refused" wording is what connect() matches to make a refusal stand.
      if (answer.code == 1) return support::fail("the remote-control consent was refused");
      return support::fail(std::string("the remote-control portal ended the session at ") + method);
    }
    // The caller owns the results vardict and must unref it.
    return answer.results;
  }

  // Returns "" when no file is set, the file is missing or it cannot be read. Trailing newlines
  // and spaces are trimmed, so the "\n" added by keep_token does not become part of the token.
  std::string kept_token() const {
    std::error_code ec;
    if (options.token_file.empty() || !std::filesystem::exists(options.token_file, ec)) return "";
    auto text = support::read_text_file(options.token_file, 4096);
    if (!text) return "";
    std::string t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
  }

  // An empty token removes the file. A failed write is only logged, because losing the token just
  // means a prompt next time.
  void keep_token(const std::string& token) {
    if (options.token_file.empty()) return;
    if (token.empty()) {
      std::error_code ec;
      std::filesystem::remove(options.token_file, ec);
      return;
    }
    if (auto w = support::write_file_atomic(options.token_file, token + "\n"); !w) {
      support::log("paste", "the remote-control token could not be kept: " + w.error().message);
    }
  }

  support::Result<void> start_session() {
    if (auto b = open_bus(); !b) return b;
    // Passed to request(), which ends it; it is still unreffed here afterwards.
    GVariantBuilder* create = g_variant_builder_new(G_VARIANT_TYPE_VARDICT);
    const std::string session_token = "quillora" + std::to_string(++counter);
    g_variant_builder_add(create, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    auto created = request(
        "CreateSession", [](GVariant* o) { return g_variant_new("(@a{sv})", o); }, kStepWaitMs, create);
    g_variant_builder_unref(create);
    if (!created) return std::unexpected(created.error());
    const char* handle = nullptr;
    // A string on some portal versions, an object path on others.
    GVariant* h = g_variant_lookup_value(*created, "session_handle", nullptr);
    if (h && (g_variant_is_of_type(h, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(h, G_VARIANT_TYPE_OBJECT_PATH)))
      handle = g_variant_get_string(h, nullptr);
    session = handle ? handle : "";
    if (h) g_variant_unref(h);
    g_variant_unref(*created);
    if (session.empty()) return support::fail("the remote-control portal gave no session");

    closed = false;
    g_main_context_push_thread_default(context);
    // The Closed callback writes through this, which stays valid because drop() unsubscribes
    // before State is destroyed. The callback runs only when the context is iterated.
    closed_watch = g_dbus_connection_signal_subscribe(
        conn, nullptr, "org.freedesktop.portal.Session", "Closed", session.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer data) {
          static_cast<State*>(data)->closed = true;
        },
        this, nullptr);
    g_main_context_pop_thread_default(context);

    GVariantBuilder* select = g_variant_builder_new(G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(select, "{sv}", "types", g_variant_new_uint32(kKeyboard));
    const std::string old_token = kept_token();
    // Version 2 keeps the consent across sessions.
    if (version >= 2) {
      g_variant_builder_add(select, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      if (!old_token.empty()) {
        g_variant_builder_add(select, "{sv}", "restore_token", g_variant_new_string(old_token.c_str()));
      }
    }
    // Copied so the lambdas capture a value that stays fixed while request() runs.
    const std::string s = session;
    auto selected = request(
        "SelectDevices", [s](GVariant* o) { return g_variant_new("(o@a{sv})", s.c_str(), o); }, kConsentWaitMs,
        select);
    g_variant_builder_unref(select);
    if (!selected) return std::unexpected(selected.error());
    g_variant_unref(*selected);

    auto started = request(
        "Start", [s](GVariant* o) { return g_variant_new("(os@a{sv})", s.c_str(), "", o); }, kConsentWaitMs,
        nullptr);
    if (!started) return std::unexpected(started.error());
    uint32_t devices = 0;
    // If devices is absent it stays 0 and fails the keyboard check below.
    g_variant_lookup(*started, "devices", "u", &devices);
    const char* token = nullptr;
    // "&s" borrows from started, so the token is saved before started is unreffed.
    if (g_variant_lookup(*started, "restore_token", "&s", &token)) keep_token(token);
    g_variant_unref(*started);
    if (!(devices & kKeyboard)) return support::fail("the remote-control consent gave no keyboard");
    return {};
  }

  // Sends one keysym press (1) or release (0) on the current session. The call is synchronous,
  // with a 5 s limit.
  support::Result<void> key(int32_t keysym, bool down) {
    GError* e = nullptr;
    GVariantBuilder o;
    g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
    GVariant* r = g_dbus_connection_call_sync(conn, kPortal, kPath, kInterface, "NotifyKeyboardKeysym",
                                              g_variant_new("(oa{sv}iu)", session.c_str(), &o, keysym, down ? 1u : 0u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!r) return support::fail("the remote-control portal refused a key: " + error_text(e));
    g_variant_unref(r);
    return {};
  }
};

RemoteDesktopKeys::RemoteDesktopKeys(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

RemoteDesktopKeys::~RemoteDesktopKeys() = default;

// Order matters: first clear a refusal if asked, then run pending signals, then handle a changed
// portal, then a withdrawn session, then reuse a live one, and only then start a new session.
support::Result<void> RemoteDesktopKeys::connect(bool ask_again) {
  State& s = *state_;
  std::lock_guard lk(s.lock);
  if (ask_again) s.refused = false;
  if (s.refused) return support::fail("the remote-control consent was refused");
  s.dispatch_pending();
  // exchange consumes the flag, so one portal change causes one drop. Setting closed makes drop()
  // skip sending Close to a process that no longer holds the session.
  if (s.portal_changed.exchange(false)) {
    // Not a withdrawn consent: the portal process that held it is gone.
    s.closed = true;  // nothing to close in the new one
    s.drop();
  }
  if (!s.session.empty() && s.closed) {
    // Withdrawn from the desktop's side: not asked again in the middle of a
    // paste, only when the user asks for the prompt.
    s.drop();
    s.refused = true;
    s.consent_answer = RemoteConsent::Refused;
    return support::fail("the remote-control consent was withdrawn");
  }
  // A live session on an open connection is reused with no portal traffic.
  if (!s.session.empty() && s.conn && !g_dbus_connection_is_closed(s.conn)) return {};
  s.drop();
  auto started = s.start_session();
  if (started) s.consent_answer = RemoteConsent::Granted;
  if (!started) {
    // A refusal stands until the user asks for the prompt again; anything
    // else is tried afresh next time.
    if (started.error().message.find("refused") != std::string::npos) {
      s.refused = true;
      s.consent_answer = RemoteConsent::Refused;
      s.keep_token("");  // a kept consent that no longer holds
    }
    s.drop();
    support::log("paste", started.error().message);
  }
  return started;
}

bool RemoteDesktopKeys::connected() {
  State& s = *state_;
  std::lock_guard lk(s.lock);
  s.dispatch_pending();
  // Pending signals are run first so that a Closed signal already received counts.
  return !s.session.empty() && !s.closed && s.conn && !g_dbus_connection_is_closed(s.conn);
}

// Takes no lock; it reads the atomic and, only when nothing was asked yet, the token file.
RemoteConsent RemoteDesktopKeys::consent() const {
  const RemoteConsent a = state_->consent_answer.load();
  if (a != RemoteConsent::NotAsked) return a;
  // A consent kept from an earlier run comes back without a prompt; a token
  // file with no token in it keeps nothing.
  return state_->kept_token().empty() ? RemoteConsent::NotAsked : RemoteConsent::Granted;
}

bool RemoteDesktopKeys::has_kept_consent() {
  State& s = *state_;
  std::lock_guard lk(s.lock);
  return !s.kept_token().empty();
}

// connect() takes and releases the lock itself, so the lock is taken again only afterwards. With
// ShiftInsert: Shift goes down, then Insert; then Insert goes up, then Shift.
support::Result<void> RemoteDesktopKeys::post_paste(PasteKeys keys) {
  if (auto c = connect(); !c) return c;
  State& s = *state_;
  std::lock_guard lk(s.lock);
  std::vector<int32_t> chord;
  switch (keys) {
    case PasteKeys::ControlV: chord = {kControlL, kV}; break;
    case PasteKeys::ControlShiftV: chord = {kControlL, kShiftL, kV}; break;
    case PasteKeys::ShiftInsert: chord = {kShiftL, kInsert}; break;
  }
  support::Result<void> result;
  // Every key that went down goes up whatever happened, so no modifier
  // stays held.
  size_t down = 0;
  // down counts keys whose press was attempted, including a failed one. If Insert's press fails,
  // down is 2 and both keys are still released.
  for (; down < chord.size() && result; ++down) {
    if (auto r = s.key(chord[down], true); !r) result = r;
  }
  while (down > 0) {
    // Releases in reverse order and keeps the first error.
    if (auto r = s.key(chord[--down], false); !r && result) result = r;
  }
  if (!result) s.drop();  // revoked or gone: a new session next time
  return result;
}

// Touches only atomics, so it may be called from whichever thread runs the session watch.
// connect() then acts on the flag under the lock.
void RemoteDesktopKeys::portal_changed() {
  state_->portal_changed.store(true);
  // A consent lived in the portal process that went: the new one holds none
  // until it is asked (or a kept token brings it back). A refusal stands.
  RemoteConsent granted = RemoteConsent::Granted;
  // Only Granted becomes NotAsked; Refused and NotAsked are left as they are.
  state_->consent_answer.compare_exchange_strong(granted, RemoteConsent::NotAsked);
}

RemoteDesktopKeys& remote_desktop_keys() {
  // Leaked on purpose: a paste may still run while statics go at exit.
  static RemoteDesktopKeys& keys = *[] {
    std::filesystem::path token;
    // Without a data directory the path stays empty, so tokens are neither read nor kept.
    if (auto dir = platform::data_dir(support::config().identifier)) token = *dir / "remote-desktop-token";
    // An empty bus_address makes open_bus use the session bus.
    auto* k = new RemoteDesktopKeys({.bus_address = "", .token_file = token});
    watch_session([k] { k->portal_changed(); });
    return k;
  }();
  return keys;
}

}  // namespace platform::wayland
