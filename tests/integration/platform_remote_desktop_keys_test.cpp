// Paste keys through the RemoteDesktop portal: the real xdg-desktop-portal
// frontend on a private bus, a backend the test plays that asks (or not) for
// the user's consent, keeps it in the permission store and records the keys.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dictation/paste.hpp"
#include "platform/wayland/remote_desktop_keys.hpp"
#include "support/dictation_fakes.hpp"
#include "support/files.hpp"
#include "support/portal_bed.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using platform::wayland::RemoteDesktopKeys;
using Key = testsupport::PortalBed::KeysymEvent;

namespace {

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

TEST_F(RemoteDesktopPaste, AsksOnceKeepsTheTokenAndSendsCtrlVAsKeysyms) {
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
  EXPECT_EQ(bed.keysyms().size(), 12u);
}

TEST_F(RemoteDesktopPaste, ARefusalIsAPasteFailureWithTheTextLeftOnTheClipboard) {
  bed.refuse_remote_control(true);
  auto k = keys();
  auto clip = std::make_shared<testsupport::FakeClipboard>();
  clip->user_copies(testsupport::text_contents("what the user had"));
  dictation::PasteDeps deps;
  deps.clipboard = [clip]() -> support::Result<std::shared_ptr<platform::Clipboard>> { return clip; };
  deps.post_paste_keys = [&] { return k->post_paste(); };
  deps.confirm_timeout = 2s;

  auto pasted = dictation::paste_text_task("the dictated words", deps);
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
  EXPECT_EQ(bed.keysyms().size(), 4u);
}

}  // namespace
