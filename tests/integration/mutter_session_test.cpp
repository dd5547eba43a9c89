// The headless Mutter bed itself: it comes up with XWayland, and keys posted
// through Mutter's remote-desktop interface reach a focused native Wayland
// window and an X11 window through XWayland alike, by keysym.
#include <gtest/gtest.h>

#include <vector>

#include "support/gtk_peer.hpp"
#include "support/mutter_session.hpp"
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

}  // namespace
