// The headless Sway test bed itself: a native GTK3 window takes the focus
// and names its app_id, keys of the session keyboard land in it in the
// configured layout, config bindings fire on press and release, and grim
// sees the output.
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/gtk_peer.hpp"
#include "support/sway_session.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

TEST(SwaySession, KeysOfAGermanKeyboardLandInANativeGtkEntry) {
  SKIP_WITHOUT_SWAY();
  testsupport::TempDir dir;
  testsupport::SwaySession sway({.layout = "de"});
  ASSERT_TRUE(sway.ok()) << sway.error();
  testsupport::GtkPeer peer({.app_id = "quillora.peer"}, testsupport::extra_env(sway.environment()),
                            dir / "peer.log");
  ASSERT_TRUE(peer.wait_ready()) << peer.log_text() << sway.log_text();
  EXPECT_TRUE(sway.wait_for_focus("quillora.peer", 5s)) << sway.tree_json();
  // Z and Y sit on each other's keys in a German layout: a key looked up in
  // a US map would type the other letter.
  ASSERT_TRUE(sway.tap("z"));
  ASSERT_TRUE(sway.tap("y"));
  ASSERT_TRUE(sway.key_down("Shift_L"));
  ASSERT_TRUE(sway.tap("a"));
  ASSERT_TRUE(sway.key_up("Shift_L"));
  EXPECT_TRUE(peer.wait_for_entry("zyA")) << peer.log_text();
}

TEST(SwaySession, ConfigBindingsFireOnPressAndOnRelease) {
  SKIP_WITHOUT_SWAY();
  testsupport::TempDir dir;
  const auto pressed = dir / "pressed", released = dir / "released";
  testsupport::SwaySession sway({.config_lines = {"bindsym --no-repeat Control_R exec touch " + pressed.string(),
                                                  "bindsym --release Control_R exec touch " + released.string()}});
  ASSERT_TRUE(sway.ok()) << sway.error();
  ASSERT_TRUE(sway.key_down("Control_R"));
  EXPECT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(pressed); }, 5s));
  EXPECT_FALSE(std::filesystem::exists(released));
  ASSERT_TRUE(sway.key_up("Control_R"));
  EXPECT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(released); }, 5s));
}

TEST(SwaySession, GrimSeesTheOutput) {
  SKIP_WITHOUT_SWAY();
  testsupport::TempDir dir;
  testsupport::SwaySession sway({.width = 640, .height = 480});
  ASSERT_TRUE(sway.ok()) << sway.error();
  ASSERT_TRUE(sway.screenshot(dir / "shot.png"));
  std::string size;
  testsupport::run_to_end({"identify", "-format", "%wx%h", (dir / "shot.png").string()}, {}, 20s, &size);
  EXPECT_EQ(size, "640x480");
}

}  // namespace
