// The overlay's placement, HUD and level events.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "dictation/overlay.hpp"
#include "platform/display_choice.hpp"
#include "shell/windows.hpp"
#include "support/dictation_fakes.hpp"

using namespace dictation;
using namespace std::chrono_literals;
using platform::DisplayInfo;
using platform::WholeRect;

TEST(DictationDisplayChoice, Table) {
  const DisplayInfo main{{0, 0, 1440, 900}, true};
  const DisplayInfo right{{1440, -200, 2560, 1440}, true};
  const DisplayInfo right_off{{1440, -200, 2560, 1440}, false};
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
  EXPECT_EQ(level_payload(0.0f).dump(), "0.0");
  EXPECT_EQ(level_payload(0.1f).dump(), "0.1");
  EXPECT_EQ(level_payload(0.25f).dump(), "0.25");
  EXPECT_EQ(level_payload(1.0f / 3.0f).dump(), "0.33333334");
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
  EXPECT_EQ(backend->active_changes(), (std::vector<bool>{true, true, false, true}));
  // After "done" the page hides the pill by itself; then the overlay is idle.
  EXPECT_TRUE(events.wait_for([&](auto&) { return backend->active_changes().size() == 5; }, 3000ms));
  EXPECT_FALSE(backend->active_changes().back());
  // A newer state keeps it active.
  emit_hud("done");
  emit_hud("listening");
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
  EXPECT_TRUE(events.wait_for([](const auto& r) { return r.count("level") >= 3; }));
  stop->store(true);
  meter.join();
  for (const auto& e : events.events()) {
    EXPECT_EQ(e.target, "overlay");
    EXPECT_EQ(e.payload.get<double>(), 0.5);
  }
  // Stopped before it starts: no event at all.
  events.clear();
  level_meter_thread(level, stop);
  EXPECT_EQ(events.count("level"), 0u);
}
