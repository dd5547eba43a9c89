// Paste keys through the RemoteDesktop portal: the real xdg-desktop-portal
// frontend on a private bus, a backend the test plays that asks (or not) for
// the user's consent, keeps it in the permission store and records the keys.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "dictation/paste.hpp"
#include "platform/wayland/remote_desktop_keys.hpp"
#include "support/dictation_fakes.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/portal_bed.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using platform::wayland::RemoteDesktopKeys;
using Key = testsupport::PortalBed::KeysymEvent;

namespace {

// The portal's frontend answers each key before its backend has it.
bool keys_arrive(testsupport::PortalBed& bed, size_t n) {
  return testsupport::eventually([&] { return bed.keysyms().size() >= n; }, 5s);
}

constexpr int32_t kControlL = 0xffe3;
constexpr int32_t kV = 0x76;

class RemoteDesktopPaste : public testing::Test {
 protected:
  void SetUp() override {
    if (bed.missing_tools()) GTEST_SKIP() << bed.error();
    ASSERT_EQ(bed.error(), "");
  }
  std::unique_ptr<RemoteDesktopKeys> keys() {
    return std::make_unique<RemoteDesktopKeys>(
        RemoteDesktopKeys::Options{.bus_address = bed.bus_address(), .token_file = token_file});
  }

  // A dictation's paste through `k`, over a clipboard that held the user's
  // copy, which `clip` then holds.
  std::shared_ptr<testsupport::FakeClipboard> clip = std::make_shared<testsupport::FakeClipboard>();
  dictation::PasteResult paste_dictation(RemoteDesktopKeys& k) {
    clip->user_copies(testsupport::text_contents("what the user had"));
    dictation::PasteDeps deps;
    deps.clipboard = [c = clip]() -> support::Result<std::shared_ptr<platform::Clipboard>> { return c; };
    deps.post_paste_keys = [&] { return k.post_paste(); };
    deps.confirm_timeout = 2s;
    return dictation::paste_text_task("the dictated words", deps);
  }

  // The frontend's RemoteDesktop version: 2 and up keep consents.
  uint32_t portal_version() {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bed.bus_address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!c) return 0;
    uint32_t version = 0;
    if (GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.freedesktop.portal.RemoteDesktop", "version"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)) {
      GVariant* v = nullptr;
      g_variant_get(r, "(v)", &v);
      if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(v);
      g_variant_unref(v);
      g_variant_unref(r);
    }
    g_object_unref(c);
    return version;
  }

  testsupport::PortalBed bed;
  testsupport::TempDir dir;
  std::filesystem::path token_file = dir.path() / "data" / "remote-desktop-token";
};

TEST_F(RemoteDesktopPaste, AsksOncePerRunAndSendsCtrlVAsKeysyms) {
  {
    auto k = keys();
    ASSERT_TRUE(k->connect()) << bed.log();
    ASSERT_TRUE(k->post_paste()) << bed.log();
    ASSERT_TRUE(k->post_paste()) << bed.log();
    EXPECT_EQ(bed.remote_control_prompts(), 1);
    EXPECT_EQ(bed.remote_control_sessions().size(), 1u) << "one session serves every paste";
    const std::vector<Key> once = {{kControlL, true}, {kV, true}, {kV, false}, {kControlL, false}};
    std::vector<Key> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_TRUE(keys_arrive(bed, twice.size()));
    EXPECT_EQ(bed.keysyms(), twice);
  }
  if (portal_version() < 2) {
    // Portal 1.16 keeps no consent across sessions: nothing is kept, and the
    // next run asks again (at its first paste or the guide's step).
    EXPECT_FALSE(std::filesystem::exists(token_file));
    auto again = keys();
    ASSERT_TRUE(again->post_paste()) << bed.log();
    EXPECT_EQ(bed.remote_control_prompts(), 2);
    EXPECT_EQ(bed.remote_control_restored(), (std::vector<bool>{false, false}));
    return;
  }
  // The consent's token is ours alone and survives the process.
  struct stat st{};
  ASSERT_EQ(stat(token_file.c_str(), &st), 0) << "no token kept\n" << bed.log();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto token = support::read_text_file(token_file);
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->empty());

  // Next start: the kept consent comes back, nobody is asked.
  auto again = keys();
  ASSERT_TRUE(again->post_paste()) << bed.log();
  EXPECT_EQ(bed.remote_control_prompts(), 1);
  EXPECT_EQ(bed.remote_control_restored(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(keys_arrive(bed, 12));
  EXPECT_EQ(bed.keysyms().size(), 12u);
}

// A terminal's paste keys: every key that went down comes up, in reverse.
TEST_F(RemoteDesktopPaste, TerminalPasteKeysGoAsKeysymsAndNoneStaysDown) {
  constexpr int32_t kShiftL = 0xffe1, kInsert = 0xff63;
  auto k = keys();
  ASSERT_TRUE(k->post_paste(platform::PasteKeys::ControlShiftV)) << bed.log();
  ASSERT_TRUE(k->post_paste(platform::PasteKeys::ShiftInsert)) << bed.log();
  const std::vector<Key> want = {{kControlL, true}, {kShiftL, true},  {kV, true},       {kV, false},
                                 {kShiftL, false},  {kControlL, false}, {kShiftL, true}, {kInsert, true},
                                 {kInsert, false},  {kShiftL, false}};
  EXPECT_TRUE(keys_arrive(bed, want.size()));
  EXPECT_EQ(bed.keysyms(), want);
}

TEST_F(RemoteDesktopPaste, ARefusalIsAPasteFailureWithTheTextLeftOnTheClipboard) {
  bed.refuse_remote_control(true);
  auto k = keys();
  auto pasted = paste_dictation(*k);
  ASSERT_FALSE(pasted);
  EXPECT_TRUE(pasted.error().text_on_clipboard);
  EXPECT_EQ(pasted.error().error.message, dictation::kPasteFailedText);
  EXPECT_EQ(clip->text(), "the dictated words");
  EXPECT_TRUE(bed.keysyms().empty());
  EXPECT_FALSE(std::filesystem::exists(token_file));

  // Not asked again behind the user's back on the next dictation...
  EXPECT_FALSE(k->post_paste());
  EXPECT_EQ(bed.remote_control_prompts(), 1);
  // ...only when the user asks for the prompt.
  bed.refuse_remote_control(false);
  ASSERT_TRUE(k->connect(/*ask_again=*/true)) << bed.log();
  EXPECT_EQ(bed.remote_control_prompts(), 2);
  ASSERT_TRUE(k->post_paste());
  EXPECT_TRUE(keys_arrive(bed, 4));
  EXPECT_EQ(bed.keysyms().size(), 4u);
}

// The desktop withdraws a consent it gave (its "stop sharing" control): the
// next paste leaves the words on the clipboard, the user is not asked again
// in the middle of it, and the prompt comes back when the user asks for it.
TEST_F(RemoteDesktopPaste, AWithdrawnConsentIsAPasteFailureUntilTheUserAsksAgain) {
  auto k = keys();
  ASSERT_TRUE(k->post_paste()) << bed.log();
  ASSERT_TRUE(keys_arrive(bed, 4));
  ASSERT_EQ(bed.keysyms().size(), 4u);
  bed.revoke_remote_control();
  // The frontend passes the session's end on to the application.
  ASSERT_TRUE(testsupport::eventually([&] { return !k->connected(); }, 10s)) << bed.log();

  auto pasted = paste_dictation(*k);
  ASSERT_FALSE(pasted);
  EXPECT_TRUE(pasted.error().text_on_clipboard);
  EXPECT_EQ(pasted.error().error.message, dictation::kPasteFailedText);
  EXPECT_EQ(clip->text(), "the dictated words");
  EXPECT_EQ(k->consent(), platform::RemoteConsent::Refused);
  EXPECT_EQ(bed.remote_control_prompts(), 1);
  EXPECT_EQ(bed.keysyms().size(), 4u);

  ASSERT_TRUE(k->connect(/*ask_again=*/true)) << bed.log();
  EXPECT_EQ(bed.remote_control_prompts(), 2);
  ASSERT_TRUE(k->post_paste());
  EXPECT_TRUE(keys_arrive(bed, 8));
  EXPECT_EQ(bed.keysyms().size(), 8u);
}

// What the paste card is told: a consent counts while the portal process
// that was given it serves us, or where a token brings it back without
// asking; a portal that restarts holds none until it is asked again.
TEST_F(RemoteDesktopPaste, AConsentCountsOnlyWhileThePortalHoldsItOrATokenIsKept) {
  using C = platform::RemoteConsent;
  {
    // A token file with no token in it keeps no consent.
    std::filesystem::create_directories(token_file.parent_path());
    ASSERT_TRUE(support::write_file_atomic(token_file, "\n"));
    EXPECT_EQ(keys()->consent(), C::NotAsked);
    ASSERT_TRUE(support::write_file_atomic(token_file, "token-0\n"));
    EXPECT_EQ(keys()->consent(), C::Granted) << "a kept token counts before it is used";
    std::filesystem::remove(token_file);
  }
  auto k = keys();
  EXPECT_EQ(k->consent(), C::NotAsked);
  ASSERT_TRUE(k->post_paste()) << bed.log();
  EXPECT_EQ(k->consent(), C::Granted);
  const bool kept = !support::read_text_file(token_file).value_or("").empty();

  bed.stop_frontend();
  k->portal_changed();
  ASSERT_TRUE(bed.start_frontend()) << bed.log();
  k->portal_changed();
  EXPECT_EQ(k->consent(), kept ? C::Granted : C::NotAsked) << "the new portal process was given no consent";
  ASSERT_TRUE(k->post_paste()) << bed.log();
  EXPECT_EQ(k->consent(), C::Granted);
  EXPECT_EQ(bed.remote_control_prompts(), kept ? 1 : 2);

  // A refusal stands across a restart: the user is not asked behind their back.
  bed.revoke_remote_control();
  ASSERT_TRUE(testsupport::eventually([&] { return !k->connected(); }, 10s)) << bed.log();
  EXPECT_FALSE(k->post_paste());
  ASSERT_EQ(k->consent(), C::Refused);
  k->portal_changed();
  EXPECT_EQ(k->consent(), C::Refused);
}

}  // namespace

namespace {

// Portals from 1.17 on keep consents (RemoteDesktop version 2), which the
// installed frontend may not: a stand-in speaks that frontend's side of the
// protocol on a bus of its own, hands out a restore token with the first
// consent and takes it back instead of asking.
constexpr const char* kFrontendXml = R"xml(<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

struct PersistingFrontend {
  std::mutex lock;
  int prompts = 0;
  int sessions = 0;
  std::vector<std::string> tokens_given_back;
  std::vector<Key> keys;
  bool restoring = false;  // the current session came with our token

  void call(GDBusConnection* c, const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
    std::lock_guard lk(lock);
    if (method == "NotifyKeyboardKeysym") {
      const char* session;
      GVariant* opts;
      int32_t sym;
      uint32_t state;
      g_variant_get(params, "(&o@a{sv}iu)", &session, &opts, &sym, &state);
      g_variant_unref(opts);
      keys.push_back({sym, state != 0});
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    GVariant* opts = g_variant_get_child_value(params, g_variant_n_children(params) - 1);
    const char* token = "";
    g_variant_lookup(opts, "handle_token", "&s", &token);
    std::string sender = g_dbus_method_invocation_get_sender(inv) + 1;
    for (char& ch : sender) if (ch == '.') ch = '_';
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (method == "CreateSession") {
      ++sessions;
      restoring = false;
      const std::string session = "/org/freedesktop/portal/desktop/session/" + sender + "/s" + std::to_string(sessions);
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
    } else if (method == "SelectDevices") {
      const char* kept = nullptr;
      uint32_t persist = 0;
      g_variant_lookup(opts, "persist_mode", "u", &persist);
      EXPECT_EQ(persist, 2u) << "consents are asked to persist";
      if (g_variant_lookup(opts, "restore_token", "&s", &kept)) {
        tokens_given_back.push_back(kept);
        restoring = std::string(kept) == "token-1";
      }
    } else if (method == "Start") {
      if (!restoring) ++prompts;
      g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(1));
      // A fresh token every time, as the real frontend hands out.
      g_variant_builder_add(&results, "{sv}", "restore_token",
                            g_variant_new_string(restoring ? "token-2" : "token-1"));
    }
    g_variant_unref(opts);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
    g_dbus_connection_emit_signal(c, g_dbus_method_invocation_get_sender(inv), path.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", 0u, &results), nullptr);
  }
};

TEST_F(RemoteDesktopPaste, AKeptConsentComesBackWithoutAskingWherePortalsKeepThem) {
  // The stand-in joins the bed's bus under the frontend's name; the real
  // frontend goes first.
  bed.stop_frontend();
  PersistingFrontend frontend;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::atomic<int> ready{0};
  // Cancels a bus that never answers, so the wait for the stand-in is bounded.
  GCancellable* cancel = g_cancellable_new();
  std::thread thread([&] {
    g_main_context_push_thread_default(context);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bed.bus_address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFrontendXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection* c, const char*, const char*, const char*, const char* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer data) { static_cast<PersistingFrontend*>(data)->call(c, method, params, inv); },
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**, gpointer) -> GVariant* {
          return g_variant_new_uint32(2);
        },
        nullptr, {}};
    bool ok = c && node &&
              g_dbus_connection_register_object(c, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                                &frontend, nullptr, nullptr);
    if (ok) {
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.portal.Desktop", 2u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, cancel, nullptr);
      ok = r != nullptr;
      if (r) g_variant_unref(r);
    }
    ready = ok ? 1 : -1;
    if (ok) g_main_loop_run(loop);
    if (node) g_dbus_node_info_unref(node);
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_main_context_pop_thread_default(context);
  });
  // Ends the stand-in's loop and thread on every way out of the test: a
  // quit sent through the context runs even when the loop starts after it.
  struct StopStandIn {
    GMainContext* context;
    GMainLoop* loop;
    GCancellable* cancel;
    std::thread& thread;
    StopStandIn(GMainContext* c, GMainLoop* l, GCancellable* x, std::thread& t)
        : context(c), loop(l), cancel(x), thread(t) {}
    StopStandIn(const StopStandIn&) = delete;
    ~StopStandIn() {
      g_cancellable_cancel(cancel);
      g_main_context_invoke(
          context, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
      thread.join();
      g_main_loop_unref(loop);
      g_main_context_unref(context);
      g_object_unref(cancel);
    }
  };
  std::optional<StopStandIn> stop;
  stop.emplace(context, loop, cancel, thread);
  ASSERT_TRUE(testsupport::eventually([&] { return ready != 0; }, 15s)) << "the stand-in never joined the bus";
  ASSERT_EQ(ready, 1);

  {
    auto k = keys();
    ASSERT_TRUE(k->post_paste());
  }
  struct stat st{};
  ASSERT_EQ(stat(token_file.c_str(), &st), 0) << "no token kept";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(support::read_text_file(token_file).value_or(""), "token-1\n");
  {
    auto k = keys();
    EXPECT_EQ(k->consent(), platform::RemoteConsent::Granted) << "a kept consent counts before it is used";
    ASSERT_TRUE(k->post_paste());
  }
  EXPECT_EQ(support::read_text_file(token_file).value_or(""), "token-2\n") << "the newest token replaces the old";

  stop.reset();
  std::lock_guard lk(frontend.lock);
  EXPECT_EQ(frontend.prompts, 1);
  EXPECT_EQ(frontend.sessions, 2);
  EXPECT_EQ(frontend.tokens_given_back, (std::vector<std::string>{"token-1"}));
  const std::vector<Key> once = {{kControlL, true}, {kV, true}, {kV, false}, {kControlL, false}};
  std::vector<Key> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(frontend.keys, twice);
}

}  // namespace
