// The shell run inside the test process, with the real pages and the real
// page bridge, so the test can be the native side: events sent from worker
// threads, answers given later from other threads, and answers never given.
// (The shell is one per process; ctest runs every test in its own process.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "support/app_config.hpp"
#include "shell/events.hpp"
#include "shell/gtk/internal.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/windows.hpp"
#include "support/app_instance.hpp"
#include "support/inspector.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::array<uint8_t, 3> kDesktop = {0x2e, 0x7d, 0x32};

json ok(const json& v) { return json{{"ok", v}}; }
json err(const std::string& text) { return json{{"error", text}}; }

TEST(ShellInProcess, EventsFromWorkerThreadsAndLateAnswersReachThePages) {
  testsupport::VirtualDisplay desk;
  ASSERT_TRUE(desk.ok()) << desk.error();
  desk.fill_background(kDesktop);
  desk.apply_to_this_process();
  testsupport::AppHome home;
  for (const auto& [k, v] : home.environment()) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
  const int port = testsupport::free_port();
  setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);

  // Everything the driver thread saw, checked after the loop ended.
  struct Seen {
    json main_ticks, overlay_ticks, main_hud, overlay_hud, main_all, overlay_all;
    std::vector<bool> exists;
    std::optional<shell::Rect> monitor;
    bool idle_overlay_mapped = true;
    std::optional<testsupport::WindowInfo> active_overlay;
    double desktop_outside_strip = 0, desktop_at_pill = 1;
    double desktop_in_strip_beside_pill = 0, desktop_in_strip_below_pill = 0;
    bool inactive_overlay_mapped = true;
    std::vector<json> answers;
    std::string failure;
  };
  Seen seen;
  std::thread driver;

  shell::gtk::Hooks hooks;
  hooks.command = [](std::string name, json args, std::string window, shell::gtk::CommandResponder respond) {
    if (name == "echo") {
      respond(nlohmann::ordered_json{{"args", args}, {"window", window}});
    } else if (name == "later") {
      // Answered from another thread, after the call returned.
      std::thread([respond, args] {
        std::this_thread::sleep_for(100ms);
        respond(nlohmann::ordered_json(args.value("n", 0) * 2));
      }).detach();
    } else if (name == "fails_later") {
      std::thread([respond] { respond(std::unexpected(std::string("It failed over there"))); }).detach();
    } else if (name == "forgets") {
      // The responder is dropped without an answer.
    } else {
      respond(std::unexpected("Command " + name + " not found"));
    }
  };
  hooks.setup = [&]() -> support::Result<void> {
    driver = std::thread([&] {
      auto finish = [&](std::string failure) {
        seen.failure = std::move(failure);
        shell::gtk::request_exit(0);
      };
      auto main = testsupport::PageInspector::connect(port, "/index.html", 30s);
      if (!main) return finish("main page: " + main.error());
      auto overlay = testsupport::PageInspector::connect(port, "/overlay.html", 30s);
      if (!overlay) return finish("overlay page: " + overlay.error());
      const std::string subscribe =
          "window.__seen = { tick: [], hud: [], all: [] };"
          "await listen('tick', (p) => window.__seen.tick.push(p));"
          "await listen('hud', (p) => window.__seen.hud.push(p));"
          "await listen('model-download', (p) => window.__seen.all.push(p));"
          "return true;";
      if ((*main)->call(subscribe) != ok(true) || (*overlay)->call(subscribe) != ok(true)) {
        return finish("could not subscribe");
      }
      // Two worker threads at once: one sends numbered ticks to main, the
      // other HUD states to the overlay and one event to every window.
      std::thread ticks([] {
        for (int i = 0; i < 200; ++i) shell::emit("main", "tick", i);
      });
      std::thread hud([] {
        shell::emit("overlay", "hud", json{{"state", "listening"}, {"message", ""}});
        shell::emit(shell::kAllWindows, "model-download", json{{"id", "base"}, {"progress", 0.5}});
        shell::emit("overlay", "hud", json{{"state", "error"}, {"message", "Didn't catch that"}});
        shell::emit("nowhere", "hud", json{{"state", "done"}, {"message", ""}});
      });
      ticks.join();
      hud.join();
      for (int i = 0; i < 100; ++i) {
        auto n = (*main)->evaluate("window.__seen.tick.length");
        if (n && *n == 200) break;
        std::this_thread::sleep_for(50ms);
      }
      std::this_thread::sleep_for(300ms);
      seen.main_ticks = (*main)->evaluate("window.__seen.tick").value_or(json());
      seen.overlay_ticks = (*overlay)->evaluate("window.__seen.tick").value_or(json());
      seen.main_hud = (*main)->evaluate("window.__seen.hud").value_or(json());
      seen.overlay_hud = (*overlay)->evaluate("window.__seen.hud").value_or(json());
      seen.main_all = (*main)->evaluate("window.__seen.all").value_or(json());
      seen.overlay_all = (*overlay)->evaluate("window.__seen.all").value_or(json());

      seen.answers.push_back((*main)->call("return await invoke('echo', { a: [1, 'two'] });"));
      seen.answers.push_back((*overlay)->call("return await invoke('echo');"));
      seen.answers.push_back((*main)->call("return await Promise.all([1, 2, 3].map((n) => invoke('later', { n })));"));
      seen.answers.push_back((*main)->call("return await invoke('fails_later');"));
      seen.answers.push_back((*main)->call("return await invoke('forgets');"));

      // The window requests of the native side, from this (non-main) thread.
      // Without a compositor the idle overlay is unmapped; active, it is a
      // strip at the top centre of the display where the pill is drawn.
      auto backend = shell::window_backend();
      if (!backend) return finish("no window backend");
      seen.exists = {backend->exists("main"), backend->exists("overlay"), backend->exists("nope")};
      seen.monitor = backend->monitor_under_pointer();
      auto mapped = [&] {
        auto w = desk.windows_titled("Quillora Overlay");
        return !w.empty() && w.front().viewable;
      };
      seen.idle_overlay_mapped = mapped();
      backend->set_overlay_active(true);
      (*overlay)->evaluate("window.__QUILLORA__.dispatch('hud', { state: 'listening', message: '' }), 1");
      seen.active_overlay = desk.wait_for_window("Quillora Overlay", 10s);
      std::this_thread::sleep_for(1s);
      auto shot = desk.capture();
      shot.save_png(std::filesystem::path(QUILLORA_BINARY_DIR) / "test-artifacts" / "shell" /
                    "overlay-active-without-compositor.png");
      seen.desktop_outside_strip = shot.share_of(kDesktop, 0, 200, 1280, 600);
      seen.desktop_at_pill = shot.share_of(kDesktop, 600, 48, 80, 32);
      // The strip is shaped to what the page draws: around the pill the
      // desktop shows, no black box.
      seen.desktop_in_strip_beside_pill = std::min(shot.share_of(kDesktop, 240, 0, 300, 190),
                                                   shot.share_of(kDesktop, 740, 0, 300, 190));
      seen.desktop_in_strip_below_pill = shot.share_of(kDesktop, 240, 120, 800, 70);
      backend->set_overlay_active(false);
      for (int i = 0; i < 100 && mapped(); ++i) std::this_thread::sleep_for(50ms);
      seen.inactive_overlay_mapped = mapped();
      finish("");
    });
    return {};
  };

  auto status = shell::gtk::run(support::config(), std::move(hooks));
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 0);
  ASSERT_EQ(seen.failure, "");

  json expected_ticks = json::array();
  for (int i = 0; i < 200; ++i) expected_ticks.push_back(i);
  EXPECT_EQ(seen.main_ticks, expected_ticks) << "every tick, in order";
  EXPECT_EQ(seen.overlay_ticks, json::array());
  EXPECT_EQ(seen.main_hud, json::array());
  EXPECT_EQ(seen.overlay_hud, (json::array({json{{"state", "listening"}, {"message", ""}},
                                            json{{"state", "error"}, {"message", "Didn't catch that"}}})));
  const json download = json::array({json{{"id", "base"}, {"progress", 0.5}}});
  EXPECT_EQ(seen.main_all, download);
  EXPECT_EQ(seen.overlay_all, download);

  EXPECT_EQ(seen.exists, (std::vector<bool>{true, true, false}));
  ASSERT_TRUE(seen.monitor);
  EXPECT_EQ(seen.monitor->width, 1280);
  EXPECT_EQ(seen.monitor->height, 800);
  EXPECT_FALSE(seen.idle_overlay_mapped);
  ASSERT_TRUE(seen.active_overlay);
  EXPECT_EQ(seen.active_overlay->x, 240);
  EXPECT_EQ(seen.active_overlay->y, 0);
  EXPECT_EQ(seen.active_overlay->width, 800);
  EXPECT_EQ(seen.active_overlay->height, 190);
  EXPECT_GT(seen.desktop_outside_strip, 0.999) << "see test-artifacts/shell/overlay-active-without-compositor.png";
  EXPECT_LT(seen.desktop_at_pill, 0.5);
  EXPECT_GT(seen.desktop_in_strip_beside_pill, 0.99);
  EXPECT_GT(seen.desktop_in_strip_below_pill, 0.99);
  EXPECT_FALSE(seen.inactive_overlay_mapped);

  ASSERT_EQ(seen.answers.size(), 5u);
  EXPECT_EQ(seen.answers[0], ok(json{{"args", {{"a", {1, "two"}}}}, {"window", "main"}}));
  EXPECT_EQ(seen.answers[1], ok(json{{"args", json::object()}, {"window", "overlay"}}));
  EXPECT_EQ(seen.answers[2], ok(json::array({2, 4, 6})));
  EXPECT_EQ(seen.answers[3], err("It failed over there"));
  EXPECT_EQ(seen.answers[4], err("The command ended without an answer"));
}

}  // namespace

namespace {

cairo_region_t* rects(std::initializer_list<cairo_rectangle_int_t> list) {
  cairo_region_t* region = cairo_region_create();
  for (const auto& r : list) cairo_region_union_rectangle(region, &r);
  return region;
}

}  // namespace

// Without a compositor the overlay's shape is retaken quickly only until it
// settles; the turning ring's rim must not count as a new shape, or the
// whole strip is rendered ten times a second for the whole recording.
TEST(ShellInProcess, OverlayOutlineIgnoresTheRimButNotANewShape) {
  const cairo_rectangle_int_t pill{340, 44, 124, 40};
  struct Case {
    const char* name;
    std::initializer_list<cairo_rectangle_int_t> after;
    bool same;
  };
  const Case cases[] = {
      {"unchanged", {pill}, true},
      // The rim's top row partly fades out and a bottom row shows.
      {"rim pixels come and go", {{340, 45, 124, 39}, {360, 44, 60, 1}, {350, 84, 90, 1}}, true},
      {"the pill widens for locked", {{340, 44, 146, 40}}, false},
      {"the pill fades away", {}, false},
      {"the live-text bubble appears", {pill, {252, 94, 300, 40}}, false},
  };
  for (const auto& c : cases) {
    cairo_region_t* before = rects({pill});
    cairo_region_t* after = rects(c.after);
    EXPECT_EQ(shell::gtk::same_outline(before, after), c.same) << c.name;
    EXPECT_EQ(shell::gtk::same_outline(after, before), c.same) << c.name << ", the other way";
    cairo_region_destroy(before);
    cairo_region_destroy(after);
  }
}
