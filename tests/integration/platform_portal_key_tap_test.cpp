// The key tap through the GlobalShortcuts portal: the real xdg-desktop-portal
// frontend on a private bus, with a backend the test plays, presses and
// releases the shortcuts.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "dictation/hotkey_choice.hpp"
#include "dictation/hotkey_listener.hpp"
#include "platform/wayland/portal_key_tap.hpp"
#include "support/eventually.hpp"
#include "support/portal_bed.hpp"

using namespace std::chrono_literals;
using platform::KeyTapEvent;
using testsupport::eventually;

namespace {

class PortalKeyTap : public testing::Test {
 protected:
  void SetUp() override {
    if (bed.missing_tools()) GTEST_SKIP() << bed.error();
    ASSERT_EQ(bed.error(), "");
  }
  void TearDown() override {
    if (tap) tap->stop();
    if (thread.joinable()) thread.join();
  }

  void start() {
    auto t = platform::install_portal_key_tap({.bus_address = bed.bus_address(), .reply_timeout = 20s});
    ASSERT_TRUE(t) << t.error().chain() << "\n" << bed.log();
    tap = std::move(*t);
    ASSERT_EQ(bed.sessions().size(), 1u);
    session = bed.sessions()[0];
    thread = std::thread([this] {
      auto r = tap->run([this](const KeyTapEvent& ev) {
        std::lock_guard lk(lock);
        events += (ev.down ? " D" : " U") + std::to_string(ev.key_code);
      });
      std::lock_guard lk(lock);
      ended = r ? "ok" : r.error().chain();
    });
  }
  std::string seen() {
    std::lock_guard lk(lock);
    return events;
  }
  std::string end_reason() {
    std::lock_guard lk(lock);
    return ended;
  }
  bool seen_is(const std::string& want) { return eventually([&] { return seen() == want; }, 10s); }

  testsupport::PortalBed bed;
  std::unique_ptr<platform::KeyTap> tap;
  std::thread thread;
  std::mutex lock;
  std::string events, ended, session;
};

}  // namespace

TEST_F(PortalKeyTap, BindsAChordPerKeyAndTurnsActivationsIntoPressAndRelease) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Nothing was bound at creation here: the tap bound its shortcuts itself.
  EXPECT_EQ(bed.bind_calls(), 1);
  const auto bound = bed.bound();
  ASSERT_EQ(bound.size(), 3u);
  EXPECT_EQ(bound[0].id, "right-control");
  EXPECT_EQ(bound[0].trigger, "CTRL+ALT+j");
  EXPECT_EQ(bound[1].id, "right-command");
  EXPECT_EQ(bound[2].id, "right-option");
  EXPECT_EQ(tap->hotkey_key_codes(), (platform::HotkeyKeyCodes{105, 134, 108, 105}));

  bed.activate(session, "right-control");
  bed.activate(session, "right-control");  // key repeat
  bed.activate(session, "right-control");
  bed.deactivate(session, "right-control");
  bed.deactivate(session, "right-control");  // a second release: nothing
  bed.activate(session, "right-option");
  bed.activate(session, "not-ours");
  ASSERT_TRUE(seen_is(" D105 U105 D108")) << seen();
  // The portal goes away while Right Alt's shortcut is held: released, and
  // the run ends so that the listener installs the tap again.
  bed.stop_frontend();
  ASSERT_TRUE(eventually([&] { return !end_reason().empty(); }, 10s));
  EXPECT_EQ(seen(), " D105 U105 D108 U108");
  EXPECT_EQ(end_reason(), "the shortcut portal went away");
}

TEST_F(PortalKeyTap, ShortcutsTakenAtCreationAreNotBoundAgain) {
  bed.take_shortcuts_from_create_session(true);
  ASSERT_NO_FATAL_FAILURE(start());
  const auto keys = bed.create_option_keys();
  if (std::find(keys.begin(), keys.end(), "shortcuts") == keys.end()) {
    GTEST_SKIP() << "this xdg-desktop-portal does not pass CreateSession's shortcuts to its backend";
  }
  EXPECT_EQ(bed.bind_calls(), 0);
  bed.activate(session, "right-command");
  bed.deactivate(session, "right-command");
  EXPECT_TRUE(seen_is(" D134 U134")) << seen();
}

// Through the listener: a hold records; another key cannot cancel (the portal
// shows no other key), so the hold ends with its release.
TEST_F(PortalKeyTap, HoldReachesTheListenerChannel) {
  dictation::HOTKEY_CHOICE = 1;  // right_command
  auto [tx, rx] = dictation::make_hotkey_channel();
  dictation::HotkeyListenerOptions opts;
  opts.install = [&] { return platform::install_portal_key_tap({.bus_address = bed.bus_address()}); };
  dictation::HotkeyListener listener(std::move(tx), opts);
  ASSERT_TRUE(eventually([&] { return listener.listening(); }, 20s)) << bed.log();
  const std::string s = bed.sessions().at(0);
  auto next = [&] {
    auto got = rx.recv_until(std::chrono::steady_clock::now() + testsupport::scaled(10000ms));
    if (!std::holds_alternative<dictation::HotkeyEvent>(got)) return '-';
    return "PHRC"[static_cast<int>(std::get<dictation::HotkeyEvent>(got))];
  };
  bed.activate(s, "right-control");  // not the chosen key
  bed.activate(s, "right-command");
  EXPECT_EQ(next(), 'P');
  bed.activate(s, "right-command");
  bed.deactivate(s, "right-command");
  EXPECT_EQ(next(), 'R');
  dictation::HOTKEY_CHOICE = 0;
}

namespace {

// Another program on the same bus: sends signals with the portal's names,
// broadcast and to every connection by its unique name (a unicast signal
// passes the bus's match rules).
class Stranger {
 public:
  explicit Stranger(const std::string& address) {
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~Stranger() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  bool ok() const { return conn_ != nullptr; }

  void send(const char* path, const char* interface, const char* member, GVariant* params) {
    g_variant_ref_sink(params);
    std::vector<std::string> targets = {""};
    GVariant* names = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  nullptr);
    if (names) {
      GVariantIter* it = nullptr;
      const char* name = nullptr;
      g_variant_get(names, "(as)", &it);
      while (g_variant_iter_next(it, "&s", &name)) {
        if (name[0] == ':' && std::string(name) != g_dbus_connection_get_unique_name(conn_)) targets.push_back(name);
      }
      g_variant_iter_free(it);
      g_variant_unref(names);
    }
    for (const auto& to : targets) {
      g_dbus_connection_emit_signal(conn_, to.empty() ? nullptr : to.c_str(), path, interface, member, params,
                                    nullptr);
    }
    // The bus handles a connection's messages in order: once this answers,
    // the signals above are on their way to every reader.
    GVariant* id = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (id) g_variant_unref(id);
    g_variant_unref(params);
  }

 private:
  GDBusConnection* conn_ = nullptr;
};

}  // namespace

// Signals of the portal's names from another program, of the wrong type or
// of the right one, are neither a crash nor a key; the portal's own still are.
TEST_F(PortalKeyTap, SignalsFromAnotherProgramAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(start());
  Stranger stranger(bed.bus_address());
  ASSERT_TRUE(stranger.ok());
  constexpr const char* kPath = "/org/freedesktop/portal/desktop";
  constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
  GVariantBuilder none;
  auto empty = [&] {
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    return g_variant_builder_end(&none);
  };
  const struct {
    const char* path;
    const char* interface;
    const char* member;
    std::function<GVariant*()> params;
  } cases[] = {
      {kPath, kShortcuts, "Activated", [] { return g_variant_new("(s)", "right-control"); }},
      {kPath, kShortcuts, "Deactivated", [] { return g_variant_new("(u)", 7u); }},
      {kPath, kShortcuts, "Activated", [] { return g_variant_new("()"); }},
      {kPath, kShortcuts, "Activated",
       [&] { return g_variant_new("(ost@a{sv})", session.c_str(), "right-control", guint64(1), empty()); }},
      {"/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
       [] { return g_variant_new("(s)", "org.freedesktop.portal.Desktop"); }},
      {"/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
       [] { return g_variant_new("(sss)", "org.freedesktop.portal.Desktop", ":1.1", ""); }},
      {session.c_str(), "org.freedesktop.portal.Session", "Closed", [&] { return g_variant_new("(@a{sv})", empty()); }},
  };
  for (const auto& c : cases) stranger.send(c.path, c.interface, c.member, c.params());
  // The portal's own press comes after all of them: once it is seen, they
  // were read and dropped.
  bed.activate(session, "right-option");
  ASSERT_TRUE(seen_is(" D108")) << seen();
  EXPECT_EQ(end_reason(), "");
  bed.deactivate(session, "right-option");
  EXPECT_TRUE(seen_is(" D108 U108")) << seen();
}
