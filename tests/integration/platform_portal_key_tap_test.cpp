// The key tap through the GlobalShortcuts portal: the real xdg-desktop-portal
// frontend on a private bus, with a backend the test plays, presses and
// releases the shortcuts.
#include <gtest/gtest.h>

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
