// The headless Mutter bed itself: it comes up with XWayland, and keys posted
// through Mutter's remote-desktop interface reach a focused native Wayland
// window and an X11 window through XWayland alike, by keysym. With the portal
// bed's keys forwarded to it, the RemoteDesktop portal pastes for real.
#include <gtest/gtest.h>

#include <vector>

#include "support/gtk_peer.hpp"
#include "platform/wayland/remote_desktop_keys.hpp"
#include "support/eventually.hpp"
#include "support/mutter_session.hpp"
#include "support/portal_bed.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(MutterSession, KeysReachNativeAndXWaylandWindows) {
  SKIP_WITHOUT_MUTTER();
  testsupport::MutterSession gnome;
  ASSERT_TRUE(gnome.ok()) << gnome.error();
  EXPECT_FALSE(gnome.x11_display().empty()) << gnome.log_text();
  testsupport::TempDir dir;

  struct Row {
    const char* backend;
    std::vector<const char*> keysyms;
    const char* text;
  };
  for (const Row& r : {Row{"wayland", {"h", "i"}, "hi"}, Row{"x11", {"o", "k"}, "ok"}}) {
    SCOPED_TRACE(r.backend);
    auto env = testsupport::extra_env(gnome.environment());
    env["GDK_BACKEND"] = r.backend;
    testsupport::GtkPeer peer({.entry = true}, env, dir / (std::string(r.backend) + ".log"));
    ASSERT_TRUE(peer.wait_ready(30s)) << peer.log_text() << gnome.log_text();
    for (const char* k : r.keysyms) ASSERT_TRUE(gnome.tap(k)) << k;
    EXPECT_TRUE(peer.wait_for_entry(r.text, 15s)) << peer.log_text();
    peer.kill_now();
  }
}

// The application's side speaks the real portal protocol; the test backend
// hands each key on to Mutter, where it reaches the focused native app: its
// own clipboard text is pasted into its field.
TEST(MutterSession, RemoteDesktopPortalKeysPasteIntoTheFocusedNativeApp) {
  SKIP_WITHOUT_MUTTER();
  testsupport::MutterSession gnome;
  // Declared after Mutter, so it goes first: no key is forwarded to a bed
  // that is gone.
  testsupport::PortalBed portal;
  if (portal.missing_tools()) GTEST_SKIP() << portal.error();
  ASSERT_EQ(portal.error(), "");
  ASSERT_TRUE(gnome.ok()) << gnome.error();
  portal.forward_keysyms([&](int32_t keysym, bool down) { return gnome.keysym(keysym, down); });
  testsupport::TempDir dir;
  auto env = testsupport::extra_env(gnome.environment());
  env["GDK_BACKEND"] = "wayland";
  testsupport::GtkPeer peer({.copy_text = "from the clipboard"}, env, dir / "peer.log");
  ASSERT_TRUE(peer.wait_ready(30s)) << peer.log_text() << gnome.log_text();

  platform::wayland::RemoteDesktopKeys keys({.bus_address = portal.bus_address()});
  ASSERT_TRUE(keys.post_paste()) << portal.log();
  EXPECT_TRUE(peer.wait_for_entry("from the clipboard", 15s)) << peer.log_text();
  // The frontend answers a key before its backend has it: the last one
  // (Control up) may still be on its way.
  EXPECT_TRUE(testsupport::eventually([&] { return portal.keysyms().size() == 4u; }, 5s)) << portal.keysyms().size();
  EXPECT_EQ(portal.remote_control_prompts(), 1);
}

}  // namespace
