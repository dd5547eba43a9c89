// The gesture rules, driven by scripted key events on a fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/gestures.hpp"
#include "dictation/hotkey_choice.hpp"

using namespace dictation;
using Kind = platform::KeyTapEvent::Kind;

namespace {

// now() returns the field t, which run() moves before each step, so the gesture code sees only
// scripted time and no real time passes.
struct FakeClock : support::Clock {
  support::Instant t{};
  support::Instant now() const override { return t; }
};

// The first and last slots of kCodes both hold kCtrlR. So a choice of 3 (right_control) and a
// choice that reads as fn both listen to Right Control here, while kShiftL and kKeyA are never a
// hotkey.
constexpr uint32_t kCtrlR = 105, kAltR = 108, kSuperR = 134, kShiftL = 50, kKeyA = 38;
const platform::HotkeyKeyCodes kCodes{kCtrlR, kSuperR, kAltR, kCtrlR};

// One step: at `ms`, an action. D/U = hotkey down/up, K = a letter key down,
// S/s = Shift down/up, X = the recording limit sets the reset flag,
// 1..4 = choose hotkey 0..3, 9 = an out-of-range choice.
struct Step {
  int ms;
  char action;
};

// Drains the channel without blocking and stops at the first result that is not a HotkeyEvent.
// Each event becomes one letter, picked by its enum value from "PHRC"; for example, value 2 gives
// 'R'.
std::string events_text(HotkeyReceiver& rx) {
  std::string out;
  while (true) {
    auto got = rx.try_recv();
    if (!std::holds_alternative<HotkeyEvent>(got)) break;
    out += "PHRC"[static_cast<int>(std::get<HotkeyEvent>(got))];
  }
  return out;
}

// Runs the steps; returns the events sent after each step, joined by '|'.
std::string run(const std::vector<Step>& steps, uint32_t hotkey_code = kCtrlR) {
  // Each run gets a new channel, clock and GestureState, so no hold or hands-free state carries
  // over from one case to the next.
  auto [tx, rx] = make_hotkey_channel();
  FakeClock clock;
  const support::Instant start{};
  GestureState st(std::move(tx), clock);
  std::string out;
  for (size_t i = 0; i < steps.size(); ++i) {
    // Step times are absolute offsets from start, not gaps. So {0,'D'},{299,'U'},{699,'D'}
    // releases 299 ms after the press and presses again 400 ms after that release.
    clock.t = start + std::chrono::milliseconds(steps[i].ms);
    switch (steps[i].action) {
      // D and U send FlagsChanged events for hotkey_code. That is Right Control by default, but a
      // caller can pass another key to check that only the chosen key counts.
      case 'D': on_hotkey_tap(st, {Kind::FlagsChanged, hotkey_code, true}, kCodes); break;
      case 'U': on_hotkey_tap(st, {Kind::FlagsChanged, hotkey_code, false}, kCodes); break;
      case 'K': on_hotkey_tap(st, {Kind::KeyDown, kKeyA, true}, kCodes); break;
      case 'S': on_hotkey_tap(st, {Kind::FlagsChanged, kShiftL, true}, kCodes); break;
      case 's': on_hotkey_tap(st, {Kind::FlagsChanged, kShiftL, false}, kCodes); break;
      // 'X' only sets the global flag; no key event is sent on this step, so its slot in the
      // output stays empty unless the flag itself causes an event.
      case 'X': HANDS_FREE_RESET = true; break;
      // '1'..'4' minus '1' gives choices 0..3. For example, '3' selects choice 2, whose kCodes
      // slot is kAltR.
      case '1': case '2': case '3': case '4': HOTKEY_CHOICE = static_cast<uint8_t>(steps[i].action - '1'); break;
      case '9': HOTKEY_CHOICE = 9; break;
    }
    // A separator goes before every step but the first, so n steps give n-1 bars. For example,
    // "P||R|" reads as press, nothing, release, nothing.
    if (i) out += '|';
    out += events_text(rx);
  }
  return out;
}

class DictationGestures : public testing::Test {
 protected:
  // HOTKEY_CHOICE and HANDS_FREE_RESET are globals that the gesture code reads at each event, so
  // every test starts from right_control and a cleared flag.
  void SetUp() override {
    HOTKEY_CHOICE = 3;  // right_control
    HANDS_FREE_RESET = false;
  }
  // Puts the globals back so that other tests in the same process do not inherit this suite's
  // choice or a set flag.
  void TearDown() override {
    HOTKEY_CHOICE = 0;
    HANDS_FREE_RESET = false;
  }
};

}  // namespace

TEST_F(DictationGestures, Table) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* want;
  };
  const Case cases[] = {
      {"hold and release", {{0, 'D'}, {1000, 'U'}}, "P|R"},
      {"repeated down while held is nothing", {{0, 'D'}, {50, 'D'}, {900, 'U'}, {950, 'U'}}, "P||R|"},
      {"299 ms tap then press 400 ms after its release starts hands-free",
       {{0, 'D'}, {299, 'U'}, {699, 'D'}}, "P|R|PH"},
      {"a hold of exactly 300 ms is not a tap", {{0, 'D'}, {300, 'U'}, {400, 'D'}}, "P|R|P"},
      {"a gap of 401 ms is too slow", {{0, 'D'}, {100, 'U'}, {501, 'D'}}, "P|R|P"},
      {"the gap runs from the release, not between presses",
       {{0, 'D'}, {250, 'U'}, {600, 'D'}}, "P|R|PH"},
      {"hands-free: release does nothing, next press ends it, its release is swallowed",
       {{0, 'D'}, {100, 'U'}, {200, 'D'}, {300, 'U'}, {5000, 'D'}, {5100, 'U'}}, "P|R|PH||R|"},
      {"after hands-free a quick press does not start hands-free again",
       {{0, 'D'}, {100, 'U'}, {200, 'D'}, {300, 'U'}, {5000, 'D'}, {5100, 'U'}, {5200, 'D'}}, "P|R|PH||R||P"},
      {"typing during hands-free with the key up sends nothing",
       {{0, 'D'}, {100, 'U'}, {200, 'D'}, {300, 'U'}, {400, 'K'}, {500, 'K'}}, "P|R|PH|||"},
      {"keys while hands-free key still down send nothing",
       {{0, 'D'}, {100, 'U'}, {200, 'D'}, {250, 'K'}}, "P|R|PH|"},
      {"keys while ending hands-free send nothing",
       {{0, 'D'}, {100, 'U'}, {200, 'D'}, {300, 'U'}, {900, 'D'}, {950, 'K'}, {1000, 'U'}}, "P|R|PH||R||"},
      {"Shift while holding is no chord", {{0, 'D'}, {100, 'S'}, {200, 's'}, {900, 'U'}}, "P|||R"},
      {"a letter while holding chords once; its release and later keys send nothing",
       {{0, 'D'}, {100, 'K'}, {150, 'K'}, {900, 'U'}, {950, 'K'}}, "P|C|||"},
      {"after a chord the next press is a normal press", {{0, 'D'}, {50, 'K'}, {100, 'U'}, {2000, 'D'}}, "P|C||P"},
      {"a chorded short hold is not a tap", {{0, 'D'}, {50, 'K'}, {100, 'U'}, {200, 'D'}}, "P|C||P"},
      {"keys with the hotkey up send nothing", {{0, 'K'}, {10, 'S'}}, "|"},
      {"hotkey up without down sends nothing", {{0, 'U'}}, ""},
      {"limit reset: the next press starts a new recording",
       {{0, 'D'}, {100, 'U'}, {200, 'D'}, {300, 'U'}, {60000, 'X'}, {61000, 'D'}, {62000, 'U'}}, "P|R|PH|||P|R"},
      {"limit reset while the key is still down: its release ends nothing new",
       {{0, 'D'}, {100, 'U'}, {200, 'D'}, {60000, 'X'}, {61000, 'U'}}, "P|R|PH||R"},
  };
  for (const auto& c : cases) {
    // Steps such as 'X' or a digit change the globals in the middle of a case, so they are reset
    // before each case, not just once per test.
    HOTKEY_CHOICE = 3;
    HANDS_FREE_RESET = false;
    EXPECT_EQ(run(c.steps), c.want) << c.name;
  }
}

TEST_F(DictationGestures, TheChosenKeyIsReadAtEveryEvent) {
  // Right Control chosen; Right Alt presses are modifiers like Shift.
  EXPECT_EQ(run({{0, 'D'}, {900, 'U'}}, kAltR), "|");
  // Switching to right_option takes effect with the next event, state kept.
  EXPECT_EQ(run({{0, '3'}, {10, 'D'}, {900, 'U'}}, kAltR), "|P|R");
  // 4 or more reads as fn, which listens to Right Control.
  EXPECT_EQ(run({{0, '9'}, {10, 'D'}, {900, 'U'}}, kCtrlR), "|P|R");
  // '2' selects choice 1, whose kCodes slot is kSuperR, so the Right Super press and release now
  // produce P and R.
  EXPECT_EQ(run({{0, '2'}, {10, 'D'}, {900, 'U'}}, kSuperR), "|P|R");
}

TEST_F(DictationGestures, ChangingTheHotkeyDoesNotResetTheState) {
  // Held with Right Control, switched to Right Alt mid-hold: Right Control's
  // release no longer matches, Right Alt's down is "down while held".
  auto [tx, rx] = make_hotkey_channel();
  FakeClock clock;
  GestureState st(std::move(tx), clock);
  on_hotkey_tap(st, {Kind::FlagsChanged, kCtrlR, true}, kCodes);
  // Choice 2 is the kAltR slot. The hold that Right Control started stays in st after the switch.
  HOTKEY_CHOICE = 2;
  // Right Control no longer matches, so its release is ignored and the hold goes on.
  on_hotkey_tap(st, {Kind::FlagsChanged, kCtrlR, false}, kCodes);
  on_hotkey_tap(st, {Kind::FlagsChanged, kAltR, true}, kCodes);
  EXPECT_TRUE(st.held);
  // The gap of one second keeps the Alt release from counting as a short tap that would arm
  // hands-free.
  clock.t += std::chrono::seconds(1);
  on_hotkey_tap(st, {Kind::FlagsChanged, kAltR, false}, kCodes);
  EXPECT_EQ(events_text(rx), "PR");
}

TEST_F(DictationGestures, AGoneControllerDoesNotStopTheRules) {
  auto [tx, rx] = make_hotkey_channel();
  FakeClock clock;
  GestureState st(std::move(tx), clock);
  // The receiver is closed before any event, so the send fails. The test checks that st is still
  // updated anyway.
  rx.close();
  on_hotkey_tap(st, {Kind::FlagsChanged, kCtrlR, true}, kCodes);
  EXPECT_TRUE(st.held);
}
