// The compositor's key bindings as the hotkey: `quillora-hotkey press` and
// `release` arrive late and sometimes twice; the gestures must come out as
// they would from the key itself.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "dictation/gestures.hpp"
#include "dictation/hotkey_choice.hpp"
#include "platform/wayland/key_tap.hpp"
#include "support/eventually.hpp"

using namespace std::chrono_literals;

namespace {

struct FakeClock : support::Clock {
  std::atomic<int64_t> ms{0};
  support::Instant now() const override { return support::Instant{} + std::chrono::milliseconds(ms.load()); }
};

std::string drain(dictation::HotkeyReceiver& rx) {
  std::string out;
  while (true) {
    auto got = rx.try_recv();
    if (!std::holds_alternative<dictation::HotkeyEvent>(got)) break;
    out += "PHRC"[static_cast<int>(std::get<dictation::HotkeyEvent>(got))];
  }
  return out;
}

// A command at a time: `ms` on the gestures' clock, D press, U release, and
// whether the tap should pass it on (a repeated press or release must not).
struct Step {
  int ms;
  char what;
  bool passed;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  const char* events;
};

}  // namespace

TEST(PlatformCommandKeyTap, RepeatedCommandsKeepEveryGestureRight) {
  const std::vector<Case> cases = {
      {"hold, each command twice", {{0, 'D', true}, {5, 'D', false}, {1500, 'U', true}, {1520, 'U', false}}, "PR"},
      {"a release first, from a press that was lost", {{0, 'U', false}, {10, 'D', true}, {900, 'U', true}}, "PR"},
      {"double tap, late repeats between",
       {{0, 'D', true}, {120, 'U', true}, {130, 'U', false}, {350, 'D', true}, {360, 'D', false}, {420, 'U', true},
        {2000, 'D', true}, {2001, 'D', false}, {2100, 'U', true}},
       // The second press starts hands-free; the next press ends it, and
       // its release is swallowed.
       "PRPHR"},
      {"too short, then a hold", {{0, 'D', true}, {40, 'U', true}, {1000, 'D', true}, {3000, 'U', true}},
       // 960 ms after a tap: no double tap.
       "PRPR"},
  };
  dictation::HOTKEY_CHOICE = 2;  // every choice is the compositor's key here
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tap = platform::install_command_key_tap();
    ASSERT_TRUE(tap);
    auto [tx, rx] = dictation::make_hotkey_channel();
    FakeClock clock;
    dictation::GestureState state(std::move(tx), clock);
    std::atomic<int> passed{0};
    std::thread runner([&] {
      (void)(*tap)->run([&](const platform::KeyTapEvent& ev) {
        EXPECT_EQ(ev.kind, platform::KeyTapEvent::Kind::FlagsChanged);
        dictation::on_hotkey_tap(state, ev, (*tap)->hotkey_key_codes());
        ++passed;
      });
    });
    int want = 0;
    for (const auto& s : c.steps) {
      clock.ms = s.ms;
      platform::deliver_hotkey_command(s.what == 'D' ? platform::HotkeyCommand::Press
                                                     : platform::HotkeyCommand::Release);
      if (s.passed) {
        ++want;
        // The next step's clock must not run ahead of this one's handling.
        ASSERT_TRUE(testsupport::eventually([&] { return passed == want; }, 5000ms));
      }
    }
    (*tap)->stop();
    runner.join();
    EXPECT_EQ(passed.load(), want);
    EXPECT_EQ(drain(rx), c.events);
  }
  dictation::HOTKEY_CHOICE = 0;
}

// A desktop shortcut that fires on press only (GNOME's custom shortcuts) runs
// `quillora-hotkey toggle`: every toggle counts, each starting hands-free
// or ending it, mixed with the key's own press and release as they come.
TEST(PlatformCommandKeyTap, TogglesStartAndEndHandsFreeInTurn) {
  struct ToggleCase {
    const char* name;
    std::string commands;  // T toggle, D press, U release, L the recording limit ended the recording
    const char* events;
  };
  const ToggleCase cases[] = {
      {"one toggle starts hands-free, the next ends it", "TT", "PHR"},
      {"toggles taken in turn, never merged", "TTTTT", "PHRPHRPH"},
      {"the key's press ends a toggled hands-free, its release swallowed", "TDU", "PHR"},
      {"a toggle ends a double-tapped hands-free", "DUDUT", "PRPHR"},
      {"a toggle while the key is held changes nothing; the release ends the hold", "DTU", "PR"},
      {"after the recording limit a toggle starts anew", "TLT", "PHPH"},
  };
  dictation::HOTKEY_CHOICE = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dictation::HANDS_FREE_RESET = false;
    auto tap = platform::install_command_key_tap();
    ASSERT_TRUE(tap);
    auto [tx, rx] = dictation::make_hotkey_channel();
    FakeClock clock;
    dictation::GestureState state(std::move(tx), clock);
    std::atomic<int> passed{0};
    std::string kinds;  // what reached the gestures: T toggle, F key
    std::thread runner([&] {
      (void)(*tap)->run([&](const platform::KeyTapEvent& ev) {
        kinds += ev.kind == platform::KeyTapEvent::Kind::Toggle ? 'T' : 'F';
        dictation::on_hotkey_tap(state, ev, (*tap)->hotkey_key_codes());
        ++passed;
      });
    });
    int want = 0;
    std::string want_kinds;
    for (char what : c.commands) {
      clock.ms += 100;  // each step 100 ms after the last: taps, and quick enough for a double tap
      if (what == 'L') {
        dictation::HANDS_FREE_RESET = true;
        continue;
      }
      platform::deliver_hotkey_command(what == 'T'   ? platform::HotkeyCommand::Toggle
                                       : what == 'D' ? platform::HotkeyCommand::Press
                                                     : platform::HotkeyCommand::Release);
      ++want;
      want_kinds += what == 'T' ? 'T' : 'F';
      ASSERT_TRUE(testsupport::eventually([&] { return passed == want; }, 5000ms));
    }
    (*tap)->stop();
    runner.join();
    EXPECT_EQ(kinds, want_kinds);
    EXPECT_EQ(drain(rx), c.events);
  }
  dictation::HOTKEY_CHOICE = 0;
  dictation::HANDS_FREE_RESET = false;
}

TEST(PlatformCommandKeyTap, TheCommandWordsAreExactlyPressReleaseAndToggle) {
  EXPECT_EQ(platform::parse_hotkey_command("press"), platform::HotkeyCommand::Press);
  EXPECT_EQ(platform::parse_hotkey_command("release"), platform::HotkeyCommand::Release);
  EXPECT_EQ(platform::parse_hotkey_command("toggle"), platform::HotkeyCommand::Toggle);
  for (const char* wrong : {"", "Toggle", "hold", "toggle ", "press\n"}) {
    EXPECT_FALSE(platform::parse_hotkey_command(wrong)) << wrong;
  }
}

TEST(PlatformCommandKeyTap, StoppingWhileHeldReleasesAndCommandsWithoutATapAreDropped) {
  platform::deliver_hotkey_command(platform::HotkeyCommand::Press);  // nobody listens yet: dropped
  auto tap = platform::install_command_key_tap();
  ASSERT_TRUE(tap);
  std::mutex lock;
  std::string seen;
  std::thread runner([&] {
    auto r = (*tap)->run([&](const platform::KeyTapEvent& ev) {
      std::lock_guard lk(lock);
      seen += ev.down ? 'D' : 'U';
    });
    EXPECT_FALSE(r);
  });
  platform::deliver_hotkey_command(platform::HotkeyCommand::Press);
  ASSERT_TRUE(testsupport::eventually([&] { std::lock_guard lk(lock); return seen == "D"; }, 5000ms));
  (*tap)->stop();
  runner.join();
  EXPECT_EQ(seen, "DU");
  tap->reset();
  platform::deliver_hotkey_command(platform::HotkeyCommand::Release);  // the tap is gone: nothing breaks
}

// Which route a session gets, by what it offers (never by the desktop's
// name); the settings page words each route.
TEST(PlatformHotkeyRoute, TheBestOfferedRouteWinsAndSaysWhatIsMissing) {
  struct Case {
    const char* name;
    bool wayland, devices;
    uint32_t portal;
    platform::HotkeyRoute route;
  };
  const Case cases[] = {
      {"x11, whatever else is there", false, true, 1, platform::HotkeyRoute::X11},
      {"readable keyboards beat the portal", true, true, 1, platform::HotkeyRoute::Devices},
      {"the portal", true, false, 1, platform::HotkeyRoute::Portal},
      {"nothing: the compositor's bindings", true, false, 0, platform::HotkeyRoute::Command},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SessionInfo s;
    s.server = c.wayland ? platform::DisplayServer::Wayland : platform::DisplayServer::X11;
    s.desktop = "KDE";  // wording only: it never picks the route
    s.input_devices_readable = c.devices;
    s.portal_global_shortcuts = c.portal;
    const auto info = platform::hotkey_route_for(s);
    EXPECT_EQ(info.route, c.route);
    EXPECT_FALSE(info.press_only) << "KDE's shortcuts fire on release too";
    // Only the portal needs chords, and says which one stands for each key.
    const bool portal = c.route == platform::HotkeyRoute::Portal;
    EXPECT_EQ(info.chords[3], portal ? "Ctrl+Alt+J" : "");
    EXPECT_EQ(info.chords[2], portal ? "Ctrl+Alt+H" : "");
  }
}
