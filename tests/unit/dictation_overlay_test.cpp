// The overlay's placement, HUD and level events.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "dictation/overlay.hpp"
#include "platform/display_choice.hpp"
#include "shell/events.hpp"
#include "shell/windows.hpp"
#include "support/dictation_fakes.hpp"

using namespace dictation;
using namespace std::chrono_literals;
using platform::DisplayInfo;
using platform::WholeRect;

TEST(DictationDisplayChoice, Table) {
  // Each DisplayInfo is a rect (x, y, width, height) plus an active flag. right_off shares right's
  // rect but is inactive, which lets the cases test the fallback.
  const DisplayInfo main{{0, 0, 1440, 900}, true};
  const DisplayInfo right{{1440, -200, 2560, 1440}, true};
  const DisplayInfo right_off{{1440, -200, 2560, 1440}, false};
  // Truncation toward zero maps -1919.6 to -1919 and 1079.5 to 1079, not to the floor values -1920
  // and 1079.
  const DisplayInfo fractional{{-1919.6, 10.9, 1919.9, 1079.5}, true};
  struct Case {
    const char* name;
    std::optional<platform::DisplayRect> pointer;
    std::vector<DisplayInfo> displays;
    std::optional<WholeRect> want;
  };
  const Case cases[] = {
      {"pointer on the main display", platform::DisplayRect{100, 100}, {main, right}, WholeRect{0, 0, 1440, 900}},
      {"pointer on a secondary display: its origin and size", platform::DisplayRect{2000.7, 5}, {main, right},
       WholeRect{1440, -200, 2560, 1440}},
      {"pointer outside every display: the first active one", platform::DisplayRect{-5000, 0}, {right, main},
       WholeRect{1440, -200, 2560, 1440}},
      {"the display under the pointer is not active: the first active one", platform::DisplayRect{2000, 0},
       {right_off, main}, WholeRect{0, 0, 1440, 900}},
      {"no pointer position counts as (0, 0)", std::nullopt, {right, main}, WholeRect{0, 0, 1440, 900}},
      {"fractions are truncated toward zero", platform::DisplayRect{-100.5, 100}, {fractional},
       WholeRect{-1919, 10, 1919, 1079}},
      {"an edge belongs to the next display", platform::DisplayRect{1440, 0}, {main, right},
       WholeRect{1440, -200, 2560, 1440}},
      {"no display at all", platform::DisplayRect{0, 0}, {}, std::nullopt},
      {"no active display", platform::DisplayRect{0, 0}, {right_off}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The result is either a WholeRect or an error. The error text is the same for an empty list
    // and for a list with no active display.
    auto got = platform::choose_display(c.pointer, c.displays);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), "Could not find a display: no monitors") << c.name;
    }
  }
  // Negative sizes become 0.
  auto odd = platform::choose_display(platform::DisplayRect{0, 0}, {{{0, 0, -5, 10}, true}});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->width, 0);
}

TEST(DictationOverlay, PlacementCoversTheMonitorUnderThePointer) {
  testsupport::FakeWindowBackend backend;
  // The fake backend reports this rect as the monitor under the pointer. place_overlay is expected
  // to record it as the overlay's geometry unchanged.
  backend.monitor = shell::Rect{1280, 0, 1920, 1080};
  place_overlay(&backend);
  ASSERT_EQ(backend.geometries().size(), 1u);
  EXPECT_EQ(backend.geometries()[0].x, 1280);
  EXPECT_EQ(backend.geometries()[0].width, 1920);
  EXPECT_EQ(backend.geometries()[0].height, 1080);
  // No monitor, or no overlay window: nothing moves and nothing fails.
  backend.monitor.reset();
  place_overlay(&backend);
  backend.monitor = shell::Rect{0, 0, 10, 10};
  backend.has_overlay = false;
  place_overlay(&backend);
  place_overlay(nullptr);
  EXPECT_EQ(backend.geometries().size(), 1u);
}

TEST(DictationOverlay, LevelPayloadIsTheShortestFloatTextOrNull) {
  // Each float is written as the shortest text that reads back as the same float. That is why 1/3
  // gives "0.33333334" and not the longer text of the double value.
  EXPECT_EQ(level_payload(0.0f).dump(), "0.0");
  EXPECT_EQ(level_payload(0.1f).dump(), "0.1");
  EXPECT_EQ(level_payload(0.25f).dump(), "0.25");
  EXPECT_EQ(level_payload(1.0f / 3.0f).dump(), "0.33333334");
  // JSON has no literal for infinity or NaN, so those levels become null instead of invalid JSON.
  EXPECT_TRUE(level_payload(std::numeric_limits<float>::infinity()).is_null());
  EXPECT_TRUE(level_payload(std::nanf("")).is_null());
  // Read back as a float, it is the same value.
  EXPECT_EQ(static_cast<float>(level_payload(0.123456789f).get<double>()), 0.123456789f);
}

TEST(DictationOverlay, HudEventsCarryStateAndMessageAndKeepTheShellInformed) {
  testsupport::EventRecorder events;
  auto backend = std::make_shared<testsupport::FakeWindowBackend>();
  shell::set_window_backend(backend);
  emit_hud("listening");
  emit_hud("locked", "20");
  emit_hud("hidden");
  emit_hud("done");
  const auto all = events.events();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].target, "overlay");
  EXPECT_EQ(all[1].name, "hud");
  EXPECT_EQ(all[1].payload, (nlohmann::json{{"state", "locked"}, {"message", "20"}}));
  EXPECT_EQ(all[0].payload.at("message"), "");
  // "hidden" is the only state that deactivates the overlay; "listening", "locked" and "done" each
  // activate it, so four calls give four changes.
  EXPECT_EQ(backend->active_changes(), (std::vector<bool>{true, true, false, true}));
  // After "done" the page hides the pill by itself; then the overlay is idle.
  EXPECT_TRUE(events.wait_for([&](auto&) { return backend->active_changes().size() == 5; }, 3000ms));
  EXPECT_FALSE(backend->active_changes().back());
  // A newer state keeps it active.
  emit_hud("done");
  emit_hud("listening");
  // The sleep is long enough for a hide timer started by the second "done" to have fired. The
  // newer "listening" must still leave the overlay active.
  std::this_thread::sleep_for(1300ms);
  EXPECT_TRUE(backend->active_changes().back());
  shell::set_window_backend(nullptr);
}

TEST(DictationOverlay, TheLevelMeterSendsAtOnceAndStopsWithItsFlag) {
  testsupport::EventRecorder events;
  auto level = std::make_shared<LevelCell>();
  level->store(0.5f);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread meter([&] { level_meter_thread(level, stop); });
  // Waits for three level events so the test knows the meter has sent more than once before it is
  // stopped.
  EXPECT_TRUE(events.wait_for([](const auto& r) { return r.count("level") >= 3; }));
  stop->store(true);
  meter.join();
  for (const auto& e : events.events()) {
    EXPECT_EQ(e.target, "overlay");
    EXPECT_EQ(e.payload.get<double>(), 0.5);
  }
  // Stopped before it starts: no event at all.
  events.clear();
  // Runs on this thread with the flag already set, so it must return before sending anything.
  level_meter_thread(level, stop);
  EXPECT_EQ(events.count("level"), 0u);
}

namespace {

// A main thread of the test's own, like the shell's: work posted from other
// threads runs there one item at a time, in order; work posted on it runs at
// once.
class SerialMainThread {
 public:
  // id_ is set before the runner is registered, because post() compares against id_ and may be
  // called from another thread as soon as set_main_thread_runner returns.
  SerialMainThread() {
    thread_ = std::thread([this] { run(); });
    id_ = thread_.get_id();
    shell::set_main_thread_runner([this](std::function<void()> fn) { post(std::move(fn)); });
  }
  // The runner is removed first so no new work is posted. run() returns only once ending_ is set
  // and the queue is empty, so items already queued still run before the join.
  ~SerialMainThread() {
    shell::set_main_thread_runner(nullptr);
    {
      std::lock_guard lk(lock_);
      ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // Waits until nothing is queued or running.
  void drain() {
    std::unique_lock lk(lock_);
    // busy_ matters because an item has already left the queue while it runs; without it, drain
    // could return in the middle of an item.
    changed_.wait(lk, [&] { return queue_.empty() && !busy_; });
  }

 private:
  void post(std::function<void()> fn) {
    // Work posted from the main thread itself runs inline. Queuing it would leave a running item
    // waiting on work that can start only after that item ends.
    if (std::this_thread::get_id() == id_) {
      fn();
      return;
    }
    {
      std::lock_guard lk(lock_);
      queue_.push_back(std::move(fn));
    }
    changed_.notify_all();
  }
  void run() {
    std::unique_lock lk(lock_);
    while (true) {
      changed_.wait(lk, [&] { return ending_ || !queue_.empty(); });
      // The wait ends on ending_ or on work, so an empty queue here means ending_ is set and
      // nothing is left to run.
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // The lock is released while fn runs, so other threads can keep posting and fn can post too,
      // without deadlock.
      lk.unlock();
      fn();
      lk.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool ending_ = false;
  std::thread thread_;
  std::thread::id id_;
};

// Applies the overlay's activity on the main thread, as the GTK shell does,
// and can run something just before a deactivation is handed over.
class MainThreadWindowBackend : public testsupport::FakeWindowBackend {
 public:
  // std::exchange clears the hook before calling it, so it runs for at most one deactivation, even
  // if the hook triggers another one.
  std::function<void()> before_deactivate;  // runs once
  void set_overlay_active(bool active) override {
    if (!active && before_deactivate) std::exchange(before_deactivate, {})();
    // The base class records the change only when the queued item runs. active_changes therefore
    // follows main-thread order, not the order in which callers asked.
    shell::on_main_thread([this, active] { FakeWindowBackend::set_overlay_active(active); });
  }
};

}  // namespace

TEST(DictationOverlay, TheAutoHideAfterDoneNeverHidesARecordingThatStartedMeanwhile) {
  testsupport::EventRecorder events;
  SerialMainThread main_thread;
  auto backend = std::make_shared<MainThreadWindowBackend>();
  shell::set_window_backend(backend);
  // The next recording's "listening" comes from its own thread just as the
  // old hide timer has decided to hide. Set before the timer starts: the
  // timer's thread reads it.
  std::atomic<bool> listened{false};
  backend->before_deactivate = [&] {
    // The new "listening" is sent from a separate thread and joined before this deactivation is
    // handed to the main thread, so it overlaps the moment the timer has already chosen to hide.
    std::thread([] { emit_hud("listening"); }).join();
    listened = true;
  };
  emit_hud("done");
  ASSERT_TRUE(events.wait_for([&](auto&) { return listened.load(); }, 3000ms));
  // Drain, wait, then drain again, so that work posted late by the timer or emit threads is also
  // applied before active_changes is read.
  main_thread.drain();
  std::this_thread::sleep_for(100ms);
  main_thread.drain();
  const auto changes = backend->active_changes();
  ASSERT_GE(changes.size(), 3u);
  EXPECT_TRUE(changes.back()) << "the overlay of the new recording stays shown";
  // The auto-hide must not add a HUD event of its own; only the two emitted states appear.
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"done", "listening"}));
  shell::set_window_backend(nullptr);
}

TEST(DictationOverlay, LevelEventsAreSpacedToTwentyASecond) {
  testsupport::ManualClock clock;
  LevelPacer pacer(clock);
  // One attempt every millisecond for two seconds: 20 a second at most.
  int sent = 0;
  // There are 2000 attempts 1 ms apart. At twenty a second over two seconds the cap is 40, and the
  // lower bound of 38 allows for where the windows fall.
  for (int ms = 0; ms < 2000; ++ms) {
    if (pacer.try_send()) ++sent;
    clock.advance(1ms);
  }
  EXPECT_GE(sent, 38);
  EXPECT_LE(sent, 40);

  struct Step {
    std::chrono::milliseconds advance;
    bool sends;
    std::chrono::milliseconds wait;  // until_next after the attempt
  };
  LevelPacer fresh(clock);
  EXPECT_EQ(fresh.until_next(), 0ns) << "the first event may leave at once";
  // Trace: the first attempt sends and must wait a full period. After 10 ms, 10 ms less is left.
  // After period-11 more, 1 ms is left. One more ms reaches exactly one period, so it sends. After
  // a 200 ms pause it sends at once and waits a full period again, with no burst.
  const Step steps[] = {
      {0ms, true, kLevelPeriod},
      {10ms, false, kLevelPeriod - 10ms},
      {kLevelPeriod - 11ms, false, 1ms},
      {1ms, true, kLevelPeriod},
      {200ms, true, kLevelPeriod},  // after a pause, at once again
  };
  for (const auto& step : steps) {
    clock.advance(step.advance);
    EXPECT_EQ(fresh.try_send(), step.sends) << step.advance.count();
    EXPECT_EQ(fresh.until_next(), step.wait) << step.advance.count();
  }
}

TEST(DictationOverlay, OverlappingMetersTogetherKeepTheRate) {
  testsupport::EventRecorder events;
  auto level = std::make_shared<LevelCell>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // A meter still running while the next recording's starts.
  const auto started = std::chrono::steady_clock::now();
  // Both meters share one level and one stop flag, as when an old recording's meter is still
  // running while the next one starts.
  std::thread a([&] { level_meter_thread(level, stop); });
  std::thread b([&] { level_meter_thread(level, stop); });
  std::this_thread::sleep_for(1000ms);
  stop->store(true);
  a.join();
  b.join();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // This is integer division of durations; with the 50 ms period of twenty a second, an elapsed
  // time of 1003 ms allows 1 + 20 = 21 events. The two meters together must stay under that, not
  // one such limit each.
  const auto most = 1 + elapsed / kLevelPeriod;
  EXPECT_GE(events.count("level"), 5u);
  EXPECT_LE(static_cast<int64_t>(events.count("level")), most);
}
