// The listener thread: gesture events reach the channel, and a tap that
// cannot be installed or that stops is installed again with one line each.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "dictation/hotkey_choice.hpp"
#include "dictation/hotkey_listener.hpp"
#include "support/time_scale.hpp"

using namespace dictation;
using namespace std::chrono_literals;
using Kind = platform::KeyTapEvent::Kind;

namespace {

// A tap that plays a script of events, then either ends with an error or
// waits for stop().
class ScriptedTap : public platform::KeyTap {
 public:
  std::vector<platform::KeyTapEvent> events;
  bool fail_after = false;
  std::atomic<bool> stopped{false};

  platform::HotkeyKeyCodes hotkey_key_codes() const override { return {105, 134, 108, 105}; }
  support::Result<void> run(const std::function<void(const platform::KeyTapEvent&)>& on_event) override {
    for (const auto& e : events) on_event(e);
    if (fail_after) return support::fail("the X connection closed");
    while (!stopped) std::this_thread::sleep_for(2ms);
    return support::fail("the key tap was stopped");
  }
  void stop() override { stopped = true; }
};

std::string drain(HotkeyReceiver& rx, size_t want, std::chrono::milliseconds limit = 3000ms) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < want) {
    auto got = rx.recv_until(end);
    if (!std::holds_alternative<HotkeyEvent>(got)) break;
    out += "PHRC"[static_cast<int>(std::get<HotkeyEvent>(got))];
  }
  return out;
}

}  // namespace

TEST(DictationHotkeyListener, RetriesAFailedInstallAndReinstallsABrokenTap) {
  HOTKEY_CHOICE = 3;
  auto [tx, rx] = make_hotkey_channel();
  std::atomic<int> attempts{0};
  HotkeyListenerOptions opts;
  opts.retry_delay = 5ms;
  opts.install = [&]() -> support::Result<std::unique_ptr<platform::KeyTap>> {
    const int n = ++attempts;
    if (n <= 3) return support::fail("cannot open the X display :99");
    auto tap = std::make_unique<ScriptedTap>();
    if (n == 4) {
      // Hold Right Control, then the tap breaks.
      tap->events = {{Kind::FlagsChanged, 105, true}};
      tap->fail_after = true;
    } else {
      // After reinstalling, the gesture state is still there: the release
      // ends the hold that began before the break.
      tap->events = {{Kind::FlagsChanged, 105, false}, {Kind::FlagsChanged, 50, true}};
    }
    return std::unique_ptr<platform::KeyTap>(std::move(tap));
  };
  testing::internal::CaptureStderr();
  {
    HotkeyListener listener(std::move(tx), opts);
    EXPECT_EQ(drain(rx, 2), "PR");
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (!listener.listening() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(listener.listening());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(attempts.load(), 5);
  // Three identical failures give one line; each recovery and the break one each.
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t p = err.find(s); p != std::string::npos; p = err.find(s, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[hotkey] Could not install keyboard listener: cannot open the X display :99; retrying"), 1u) << err;
  EXPECT_EQ(count("[hotkey] keyboard listener installed"), 2u) << err;
  EXPECT_EQ(count("[hotkey] keyboard listener stopped: the X connection closed; reinstalling"), 1u) << err;
  HOTKEY_CHOICE = 0;
}

TEST(DictationHotkeyListener, StopEndsAListenerThatNeverGotATap) {
  auto [tx, rx] = make_hotkey_channel();
  HotkeyListenerOptions opts;
  // A stop that waited for the retry would take the whole delay; both
  // stretch with the test time scale, so a slow machine still tells them apart.
  opts.retry_delay = testsupport::scaled(10s);
  opts.install = []() -> support::Result<std::unique_ptr<platform::KeyTap>> { return support::fail("no XInput"); };
  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  { HotkeyListener listener(std::move(tx), opts); }
  testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::scaled(5s));
  // The sender went with the thread: the controller sees the channel close.
  EXPECT_TRUE(std::holds_alternative<support::Closed>(rx.recv_until(std::chrono::steady_clock::now() + 1s)));
}
