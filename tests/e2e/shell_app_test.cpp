// The built application on a private X display: both windows at start, the
// overlay with and without a compositor (screenshots), close and a second
// start, the commands through the real bridge from the real pages, foreign
// pages, and the tray menu through a tray host on the session bus.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/app_config.hpp"
#include "support/commands.hpp"
#include "store/settings.hpp"
#include "support/app_instance.hpp"
#include "support/eventually.hpp"
#include "support/fake_browser.hpp"
#include "support/json.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"
#include "support/virtual_mic.hpp"
#include "support/xvfb_for_dictation.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::AppHome;
using testsupport::AppInstance;
using testsupport::VirtualDisplay;
using testsupport::WindowInfo;

const std::array<uint8_t, 3> kDesktop = {0x2e, 0x7d, 0x32};

std::filesystem::path artifacts() {
  auto dir = std::filesystem::path(QUILLORA_BINARY_DIR) / "test-artifacts" / "shell";
  std::filesystem::create_directories(dir);
  return dir;
}

// The main window (the tray's fallback icon window may share its title).
std::optional<WindowInfo> main_window(const VirtualDisplay& desk) {
  for (auto& w : desk.windows_titled("Quillora")) {
    if (w.width >= 900) return w;
  }
  return std::nullopt;
}

bool wait_main(const VirtualDisplay& desk, bool viewable, std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto w = main_window(desk);
    if (w && w->viewable == viewable) return true;
    if (!w && !viewable) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::optional<WindowInfo> overlay_window(const VirtualDisplay& desk) {
  auto all = desk.windows_titled("Quillora Overlay");
  if (all.empty()) return std::nullopt;
  return all.front();
}

json ok(const json& v) { return json{{"ok", v}}; }
json err(const std::string& text) { return json{{"error", text}}; }

TEST(DesktopShell, BothWindowsAtStartAndTheIdleOverlayIsSeeThroughWithACompositor) {
  VirtualDisplay desk({.window_manager = true, .compositor = true});
  ASSERT_TRUE(desk.ok()) << desk.error();
  desk.fill_background(kDesktop);
  AppHome home;
  // No sound server: a press of the hotkey ends in the microphone error.
  testsupport::TempDir no_sound;
  testsupport::EnvChanges env;
  for (const auto& [k, v] : testsupport::no_sound_server_environment(no_sound.path())) env[k] = v;
  AppInstance app(desk, home, {.env = env});
  auto main_page = app.page("/index.html");
  ASSERT_TRUE(main_page) << main_page.error() << app.log();
  auto overlay_page = app.page("/overlay.html");
  ASSERT_TRUE(overlay_page) << overlay_page.error() << app.log();

  // A start without --autostart shows main.
  ASSERT_TRUE(wait_main(desk, true)) << app.log();
  auto main = main_window(desk);
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->has_state("_NET_WM_STATE_ABOVE"));
  EXPECT_NE(main->desktop, std::optional<unsigned long>(0xFFFFFFFFUL));
  EXPECT_EQ(main->min_width, 940);
  EXPECT_EQ(main->min_height, 640);
  ASSERT_EQ(main->frame_extents.size(), 4u);
  EXPECT_GT(main->frame_extents[2], 0) << "main has a title bar";

  // Idle, the overlay is not mapped, with a compositor too: it has nothing
  // to draw.
  std::this_thread::sleep_for(500ms);
  auto idle_overlay = overlay_window(desk);
  EXPECT_FALSE(idle_overlay && idle_overlay->viewable) << "the idle overlay is mapped";

  // A double press on a drag region toggles maximize; controls inside do not.
  const std::string press = R"js(
    const region = document.createElement('div');
    region.setAttribute('data-drag-region', '');
    region.style.cssText = 'position:fixed;left:0;top:0;width:50px;height:20px';
    const button = document.createElement('button');
    region.append(button);
    document.body.append(region);
    const fire = (el, detail) => el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail }));
  )js";
  auto r = (*main_page)->evaluate("(() => {" + press + "fire(button, 2); region.remove(); return 1; })()");
  ASSERT_TRUE(r) << r.error();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(main_window(desk)->has_state("_NET_WM_STATE_MAXIMIZED_VERT"));
  r = (*main_page)->evaluate("(() => {" + press + "fire(region, 2); region.remove(); return 1; })()");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(desk.wait_until("Quillora", 5s, [&](const auto&) {
    auto w = main_window(desk);
    return w && w->has_state("_NET_WM_STATE_MAXIMIZED_VERT") && w->has_state("_NET_WM_STATE_MAXIMIZED_HORZ");
  }));
  r = (*main_page)->evaluate("(() => {" + press + "fire(region, 2); region.remove(); return 1; })()");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(desk.wait_until("Quillora", 5s, [&](const auto&) {
    auto w = main_window(desk);
    return w && !w->has_state("_NET_WM_STATE_MAXIMIZED_VERT");
  }));

  // A real drag on a drag region moves the window.
  r = (*main_page)->evaluate(R"js((() => {
    const region = document.createElement('div');
    region.setAttribute('data-drag-region', '');
    region.id = 'test-drag';
    region.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:60px;z-index:99999;background:#0ff';
    document.body.append(region);
    return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() =>
      done(document.elementFromPoint(150, 30).id))));
  })())js");
  ASSERT_EQ(r.value_or(""), "test-drag");
  main = main_window(desk);
  const int before_x = main->x, before_y = main->y;
  desk.drag(main->x + 150, main->y + 30, main->x + 250, main->y + 110);
  EXPECT_TRUE(desk.wait_until("Quillora", 5s, [&](const auto&) {
    auto w = main_window(desk);
    return w && std::abs(w->x - (before_x + 100)) <= 4 && std::abs(w->y - (before_y + 80)) <= 4;
  })) << "from " << before_x << "," << before_y << " to " << main_window(desk)->x << "," << main_window(desk)->y;
  (*main_page)->evaluate("document.getElementById('test-drag').remove(), 1");

  // With main out of the way, the idle overlay shows the desktop behind it.
  ASSERT_TRUE(desk.send_close_request(main->id));
  ASSERT_TRUE(wait_main(desk, false));
  std::this_thread::sleep_for(700ms);
  auto shot = desk.capture();
  shot.save_png(artifacts() / "overlay-idle-with-compositor.png");
  EXPECT_GT(shot.share_of(kDesktop, 0, 0, shot.width, shot.height), 0.99)
      << "see artifacts/overlay-idle-with-compositor.png";

  // A press of the hotkey shows the pill (here, with no microphone, its
  // error) in a strip at the top centre of the display, mapped only while it
  // shows something, over the desktop and only there.
  const unsigned ctrl_r = testsupport::keycode_of(desk.name(), "Control_R");
  ASSERT_NE(ctrl_r, 0u);
  ASSERT_TRUE(testsupport::xtest_key(desk.name(), ctrl_r, true));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(testsupport::xtest_key(desk.name(), ctrl_r, false));
  auto overlay = desk.wait_for_window("Quillora Overlay", 10s);
  ASSERT_TRUE(overlay) << "the overlay is mapped while it shows the pill" << app.log();
  EXPECT_TRUE(overlay->has_state("_NET_WM_STATE_ABOVE"));
  EXPECT_EQ(overlay->desktop, std::optional<unsigned long>(0xFFFFFFFFUL)) << "on every desktop";
  EXPECT_TRUE(overlay->has_state("_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(overlay->has_state("_NET_WM_STATE_SKIP_PAGER"));
  EXPECT_EQ(overlay->input_hint, std::optional<bool>(false)) << "never takes the keyboard focus";
  EXPECT_EQ(overlay->depth, 32) << "an RGBA window";
  ASSERT_EQ(overlay->frame_extents.size(), 4u);
  EXPECT_EQ(overlay->frame_extents, (std::vector<long>{0, 0, 0, 0})) << "undecorated";
  EXPECT_EQ(overlay->x, (1280 - 800) / 2);
  EXPECT_EQ(overlay->y, 0);
  EXPECT_EQ(overlay->width, 800);
  EXPECT_EQ(overlay->height, 190);
  EXPECT_EQ(overlay->min_width, overlay->max_width) << "not resizable by the user";
  // Clicks go through the overlay to whatever lies below, the pill too (once
  // the window manager has framed it and taken the shape over to its frame).
  for (auto [x, y] : {std::pair{640, 60}, std::pair{300, 150}}) {
    unsigned long below = 0;
    testsupport::eventually([&] {
      below = desk.toplevel_at(x, y);
      return below != overlay->toplevel && below != overlay->id;
    }, 5s, 50ms);
    EXPECT_NE(below, overlay->toplevel) << x << "," << y;
    EXPECT_NE(below, overlay->id) << x << "," << y;
  }
  testsupport::eventually([&] {
    shot = desk.capture();
    return shot.share_of(kDesktop, 600, 48, 80, 32) < 0.5;
  }, 10s, 100ms);
  shot.save_png(artifacts() / "overlay-error-with-compositor.png");
  EXPECT_LT(shot.share_of(kDesktop, 600, 48, 80, 32), 0.5) << "see artifacts/overlay-error-with-compositor.png";
  EXPECT_GT(shot.share_of(kDesktop, 0, 200, shot.width, 600), 0.99);
  EXPECT_GT(shot.share_of(kDesktop, 240, 150, 800, 40), 0.99) << "nothing drawn below the pill in its strip";
  // The error pill hides by itself, and the overlay goes with it.
  EXPECT_TRUE(desk.wait_until("Quillora Overlay", 15s, [](const auto& w) { return !w || !w->viewable; }));
  EXPECT_TRUE(app.process().running());
}

TEST(DesktopShell, WithoutACompositorTheIdleOverlayStaysUnmapped) {
  VirtualDisplay desk({.window_manager = true});
  ASSERT_TRUE(desk.ok()) << desk.error();
  desk.fill_background(kDesktop);
  AppHome home;
  AppInstance app(desk, home);
  auto overlay_page = app.page("/overlay.html");
  ASSERT_TRUE(overlay_page) << overlay_page.error() << app.log();
  ASSERT_TRUE(wait_main(desk, true)) << app.log();
  auto overlay = overlay_window(desk);
  EXPECT_FALSE(overlay && overlay->viewable);

  ASSERT_TRUE(desk.send_close_request(main_window(desk)->id));
  ASSERT_TRUE(wait_main(desk, false));
  std::this_thread::sleep_for(500ms);
  auto shot = desk.capture();
  shot.save_png(artifacts() / "overlay-idle-without-compositor.png");
  EXPECT_GT(shot.share_of(kDesktop, 0, 0, shot.width, shot.height), 0.999)
      << "see artifacts/overlay-idle-without-compositor.png";

  // A compositor that comes or goes changes nothing while idle.
  ASSERT_TRUE(desk.start_compositor());
  std::this_thread::sleep_for(1500ms);
  overlay = overlay_window(desk);
  EXPECT_FALSE(overlay && overlay->viewable);
  desk.stop_compositor();
  std::this_thread::sleep_for(500ms);
  shot = desk.capture();
  EXPECT_GT(shot.share_of(kDesktop, 0, 0, shot.width, shot.height), 0.999);
}

// The pill and the live-text bubble show where the page draws them, at the
// scales desktops use and with or without a compositor. Without GL the
// window is shaped to what snapshots of the page show, and a snapshot counts
// device pixels: at 2x they are twice the window's own units.
struct ScaleCase {
  std::string name;
  testsupport::EnvChanges env;
  bool compositor;
};

void expect_pill_and_bubble_shown(const ScaleCase& c) {
  SCOPED_TRACE(c.name);
  VirtualDisplay desk({.window_manager = true, .compositor = c.compositor});
  ASSERT_TRUE(desk.ok()) << desk.error();
  desk.fill_background(kDesktop);
  testsupport::VirtualMic mic;
  ASSERT_TRUE(mic.ok()) << mic.error();
  AppHome home;
  store::Settings settings;
  settings.onboarded = true;
  settings.hotkey = store::Hotkey::RightControl;
  ASSERT_TRUE(store::write_settings_file(home.data_dir() / "settings.json", settings));
  testsupport::EnvChanges env = c.env;
  env["PULSE_SERVER"] = mic.environment().at("PULSE_SERVER");
  AppInstance app(desk, home, {.args = {"--autostart"}, .env = env});
  auto page = app.page("/overlay.html", 60s);
  ASSERT_TRUE(page) << page.error() << app.log();
  if (auto main = main_window(desk); main && main->viewable) {
    ASSERT_TRUE(desk.send_close_request(main->id));
    ASSERT_TRUE(wait_main(desk, false));
  }

  // Held, the hotkey records and the pill listens; live text fills the bubble.
  const unsigned ctrl_r = testsupport::keycode_of(desk.name(), "Control_R");
  ASSERT_NE(ctrl_r, 0u);
  ASSERT_TRUE(testsupport::xtest_key(desk.name(), ctrl_r, true));
  struct Release {
    const VirtualDisplay& desk;
    unsigned key;
    ~Release() { testsupport::xtest_key(desk.name(), key, false); }
  } release{desk, ctrl_r};
  auto overlay = desk.wait_for_window("Quillora Overlay", 20s);
  ASSERT_TRUE(overlay) << app.log();
  ASSERT_TRUE(testsupport::eventually([&] {
    return (*page)->evaluate("document.getElementById('pill').dataset.state").value_or(json()) == "listening";
  }, 20s, 50ms)) << app.log();
  ASSERT_TRUE((*page)->evaluate("window.__QUILLORA__.dispatch('live-text', 'hello from the test'), 1"));

  // Where the page draws them, in screen pixels: the window's place plus the
  // page's boxes times the window's pixels per page pixel.
  auto boxes = (*page)->evaluate(R"js(new Promise((done) => setTimeout(() => {
      const box = (id) => { const r = document.getElementById(id).getBoundingClientRect();
                            return [r.left, r.top, r.width, r.height]; };
      done({ pill: box('pill'), bubble: box('bubble'), width: window.innerWidth,
             bubble_shown: !document.getElementById('bubble').classList.contains('hidden') });
    }, 800)))js");
  ASSERT_TRUE(boxes) << boxes.error();
  ASSERT_TRUE(boxes->value("bubble_shown", false)) << boxes->dump();
  overlay = desk.wait_for_window("Quillora Overlay", 5s);
  ASSERT_TRUE(overlay);
  const double per = static_cast<double>(overlay->width) / boxes->value("width", 1.0);
  struct Area {
    int x, y, w, h;
  };
  // The middle half of a box, clear of rounded ends and soft edges.
  auto inner = [&](const json& b) {
    const double x = overlay->x + b[0].get<double>() * per, y = overlay->y + b[1].get<double>() * per;
    const double w = b[2].get<double>() * per, h = b[3].get<double>() * per;
    return Area{static_cast<int>(x + w / 4), static_cast<int>(y + h / 4), static_cast<int>(w / 2),
                static_cast<int>(h / 2)};
  };
  const Area pill = inner((*boxes)["pill"]);
  const Area bubble = inner((*boxes)["bubble"]);
  const auto& b = (*boxes)["bubble"];
  const int below = overlay->y + static_cast<int>((b[1].get<double>() + b[3].get<double>() + 40) * per);
  double pill_desktop = 1, bubble_desktop = 1, below_desktop = 0;
  testsupport::Image shot;
  testsupport::eventually([&] {
    shot = desk.capture();
    pill_desktop = shot.share_of(kDesktop, pill.x, pill.y, pill.w, pill.h, 24);
    bubble_desktop = shot.share_of(kDesktop, bubble.x, bubble.y, bubble.w, bubble.h, 24);
    below_desktop = below < shot.height ? shot.share_of(kDesktop, 0, below, shot.width, shot.height - below) : 1.0;
    return pill_desktop < 0.05 && bubble_desktop < 0.05;
  }, 10s, 100ms);
  const auto png = "overlay-listening-" + c.name + ".png";
  shot.save_png(artifacts() / png);
  EXPECT_LT(pill_desktop, 0.05) << "the pill does not show at " << pill.x << "," << pill.y << "; see " << png;
  EXPECT_LT(bubble_desktop, 0.05) << "the bubble does not show at " << bubble.x << "," << bubble.y << "; see " << png;
  EXPECT_GT(below_desktop, 0.99) << "drawn where the page draws nothing; see " << png;

  // Around the pill the desktop shows through its soft shadow and glow, and
  // nothing builds up there while the pill animates: in every shot over a
  // few seconds, each pixel of a margin around the pill keeps most of the
  // desktop's green (the shadow takes at most about a third). The bubble
  // under the pill is left out.
  const auto& p = (*boxes)["pill"];
  const int px0 = overlay->x + static_cast<int>(std::floor(p[0].get<double>() * per)) - 1;
  const int py0 = overlay->y + static_cast<int>(std::floor(p[1].get<double>() * per)) - 1;
  const int px1 = overlay->x + static_cast<int>(std::ceil((p[0].get<double>() + p[2].get<double>()) * per)) + 1;
  const int py1 = overlay->y + static_cast<int>(std::ceil((p[1].get<double>() + p[3].get<double>()) * per)) + 1;
  const int bx0 = overlay->x + static_cast<int>(std::floor(b[0].get<double>() * per)) - 1;
  const int by0 = overlay->y + static_cast<int>(std::floor(b[1].get<double>() * per)) - 1;
  const int bx1 = overlay->x + static_cast<int>(std::ceil((b[0].get<double>() + b[2].get<double>()) * per)) + 1;
  const int by1 = overlay->y + static_cast<int>(std::ceil((b[1].get<double>() + b[3].get<double>()) * per)) + 1;
  const int margin = 16;
  const int least_green = kDesktop[1] * 6 / 10;
  int darkest = 255, dark_x = 0, dark_y = 0;
  testsupport::Image dark_shot;
  for (int i = 0; i < 20; ++i) {
    shot = desk.capture();
    int shot_darkest = 255, sx = 0, sy = 0;
    for (int y = std::max(0, py0 - margin); y < std::min(shot.height, py1 + margin); ++y) {
      for (int x = std::max(0, px0 - margin); x < std::min(shot.width, px1 + margin); ++x) {
        if (x >= px0 && x < px1 && y >= py0 && y < py1) continue;
        if (x >= bx0 && x < bx1 && y >= by0 && y < by1) continue;
        if (const int g = shot.at(x, y)[1]; g < shot_darkest) shot_darkest = g, sx = x, sy = y;
      }
    }
    if (shot_darkest < darkest) darkest = shot_darkest, dark_x = sx, dark_y = sy, dark_shot = shot;
    std::this_thread::sleep_for(150ms);
  }
  const auto band_png = "overlay-around-pill-" + c.name + ".png";
  dark_shot.save_png(artifacts() / band_png);
  EXPECT_GE(darkest, least_green) << "a dark band around the pill at " << dark_x << "," << dark_y
                                  << " (pill " << px0 << "," << py0 << " to " << px1 << "," << py1 << "); see "
                                  << band_png;

  // Spoken to and released, the recording ends in a long error (no model is
  // downloaded): the pill turns red and grows to two lines at once, and its
  // very first frames show it whole, not cut to the smaller outline it had.
  // The strip is taken as fast as the display gives it; in every frame that
  // shows the red face, the face spans what it spans once settled (less only
  // by the pill's entrance, which starts it at 0.86 of its size).
  testsupport::TempDir speech;
  const auto wav = testsupport::speech_wav("please write this down", speech.path());
  ASSERT_FALSE(wav.empty());
  ASSERT_TRUE(mic.play(wav));
  ASSERT_TRUE(testsupport::xtest_key(desk.name(), ctrl_r, false));
  struct Frame {
    testsupport::Image image;
    int left = 0, right = -1;  // the red face's columns
  };
  // The error face's dark reds, apart from the desktop's green, the other
  // states' violet faces and the ring's peach.
  auto red_face = [](const std::array<uint8_t, 3>& c) {
    return c[0] >= 0x20 && c[0] <= 0x70 && c[1] * 2 < c[0] && c[2] * 2 < c[0];
  };
  const int strip_x = overlay->x, strip_y = overlay->y, strip_w = overlay->width, strip_h = overlay->height;
  auto face_of = [&](testsupport::Image image) {
    Frame f{std::move(image)};
    int count = 0;
    f.left = f.image.width;
    for (int y = 0; y < f.image.height; ++y) {
      for (int x = 0; x < f.image.width; ++x) {
        if (!red_face(f.image.at(x, y))) continue;
        ++count;
        f.left = std::min(f.left, x);
        f.right = std::max(f.right, x);
      }
    }
    if (count < 50) f.right = -1;  // no face: a stray pixel at most
    return f;
  };
  std::vector<Frame> red_frames;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  std::optional<std::chrono::steady_clock::time_point> first_red;
  while (std::chrono::steady_clock::now() < give_up &&
         (!first_red || std::chrono::steady_clock::now() < *first_red + 1500ms)) {
    Frame f = face_of(desk.capture(strip_x, strip_y, strip_w, strip_h));
    if (f.right < 0) continue;
    if (!first_red) first_red = std::chrono::steady_clock::now();
    red_frames.push_back(std::move(f));
  }
  ASSERT_FALSE(red_frames.empty()) << "the error pill never showed\n" << app.log();
  auto state = (*page)->evaluate(R"js(({ state: document.getElementById('pill').dataset.state,
      text: document.getElementById('pill-text').textContent,
      height: document.getElementById('pill').getBoundingClientRect().height }))js");
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->value("state", ""), "error") << state->dump();
  EXPECT_GT(state->value("height", 0.0), 44.0) << "the error wraps to two lines: " << state->dump();
  const Frame& settled = red_frames.back();
  const int settled_width = settled.right - settled.left;
  settled.image.save_png(artifacts() / ("overlay-long-error-" + c.name + ".png"));
  for (size_t i = 0; i < red_frames.size(); ++i) {
    const Frame& f = red_frames[i];
    if (f.right - f.left >= settled_width * 0.85) continue;
    const auto png = "overlay-long-error-cut-" + c.name + ".png";
    f.image.save_png(artifacts() / png);
    ADD_FAILURE() << "frame " << i + 1 << " of " << red_frames.size() << " shows the error pill " << f.left << ".."
                  << f.right << " wide, settled " << settled.left << ".." << settled.right << "; see " << png;
    break;
  }
  EXPECT_TRUE(app.process().running()) << app.log();
}

TEST(DesktopShell, ThePillAndBubbleShowAtTwiceTheScaleWithAndWithoutACompositor) {
  for (bool compositor : {false, true}) {
    expect_pill_and_bubble_shown({compositor ? "2x-composited" : "2x", {{"GDK_SCALE", "2"}},
                                  compositor});
  }
}

TEST(DesktopShell, ThePillAndBubbleShowAtOneAndAQuarterAndAtOne) {
  for (bool compositor : {false, true}) {
    expect_pill_and_bubble_shown({compositor ? "1.25x-composited" : "1.25x", {{"GDK_DPI_SCALE", "1.25"}}, compositor});
    expect_pill_and_bubble_shown({compositor ? "1x-composited" : "1x", {}, compositor});
  }
}

TEST(DesktopShell, ClosingMainHidesItAndASecondStartShowsIt) {
  VirtualDisplay desk({.window_manager = true, .compositor = true});
  ASSERT_TRUE(desk.ok()) << desk.error();
  AppHome home;
  AppInstance app(desk, home);
  auto main_page = app.page("/index.html");
  ASSERT_TRUE(main_page) << main_page.error() << app.log();
  ASSERT_TRUE(wait_main(desk, true)) << app.log();

  ASSERT_TRUE(desk.send_close_request(main_window(desk)->id));
  ASSERT_TRUE(wait_main(desk, false));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app.process().running());
  // The hidden page still answers.
  EXPECT_EQ((*main_page)->call("return await invoke('platform_name');"), ok("linux"));

  // Another start hands over to this one and ends; main comes back, focused.
  AppInstance second(desk, home, {.inspector = false});
  EXPECT_EQ(second.process().wait(20s), std::optional<int>(0)) << second.log();
  EXPECT_TRUE(wait_main(desk, true)) << app.log();
  EXPECT_TRUE(app.process().running());
  EXPECT_TRUE(desk.wait_until("Quillora", 5s, [&](const auto&) {
    auto w = main_window(desk);
    return w && desk.active_window() == w->id;
  }));

  // Minimized, it comes back unminimized.
  ASSERT_TRUE(desk.iconify(main_window(desk)->id));
  ASSERT_TRUE(wait_main(desk, false));
  AppInstance again(desk, home, {.inspector = false});
  EXPECT_EQ(again.process().wait(20s), std::optional<int>(0)) << again.log();
  EXPECT_TRUE(wait_main(desk, true));
  EXPECT_FALSE(main_window(desk)->has_state("_NET_WM_STATE_HIDDEN"));

  // Also when started as at login, while it runs already.
  ASSERT_TRUE(desk.send_close_request(main_window(desk)->id));
  ASSERT_TRUE(wait_main(desk, false));
  AppInstance third(desk, home, {.args = {"--autostart"}, .inspector = false});
  EXPECT_EQ(third.process().wait(20s), std::optional<int>(0)) << third.log();
  EXPECT_TRUE(wait_main(desk, true));

  // A close request on the overlay is the window's own business: it closes,
  // and the application runs on. (Idle it is unmapped: a press of the hotkey
  // shows it.)
  const unsigned ctrl_r = testsupport::keycode_of(desk.name(), "Control_R");
  ASSERT_TRUE(testsupport::xtest_key(desk.name(), ctrl_r, true));
  auto overlay = desk.wait_for_window("Quillora Overlay", 10s);
  ASSERT_TRUE(testsupport::xtest_key(desk.name(), ctrl_r, false));
  ASSERT_TRUE(overlay) << app.log();
  ASSERT_TRUE(desk.send_close_request(overlay->id));
  EXPECT_TRUE(desk.wait_until("Quillora Overlay", 10s, [](const auto& w) { return !w; }));
  EXPECT_TRUE(app.process().running());
  EXPECT_EQ((*main_page)->call("return await invoke('platform_name');"), ok("linux"));
}

TEST(DesktopShell, PagesReachTheCommandsThroughTheBridge) {
  VirtualDisplay desk;
  ASSERT_TRUE(desk.ok()) << desk.error();
  AppHome home;
  AppInstance app(desk, home);
  auto page = app.page("/index.html");
  ASSERT_TRUE(page) << page.error() << app.log();
  auto overlay = app.page("/overlay.html");
  ASSERT_TRUE(overlay) << overlay.error() << app.log();
  const auto data = home.data_dir();
  const auto settings_file = data / "settings.json";

  nlohmann::ordered_json defaults = store::settings_to_json(store::Settings{});
  nlohmann::ordered_json changed = defaults;
  changed["user_name"] = "Zo\xc3\xab \xf0\x9f\x8e\xa4 \"quoted\"";
  changed["max_recording_mins"] = 7;
  const std::string bad_at_reason = support::read_u64(json("x")).error().message;

  struct Case {
    std::string body;
    json expected;
  };
  const Case cases[] = {
      {"return await invoke('platform_name');", ok("linux")},
      {"return await invoke('app_info');",
       ok(json{{"version", support::config().version}, {"data_dir", data.string()}})},
      {"return await invoke('get_settings');", ok(json(defaults))},
      {"return await invoke('get_history');", ok(json::array())},
      {"return await invoke('get_launch_at_login');", ok(false)},
      {"return await invoke('no_such_command', {});", err(support::not_found_text("no_such_command"))},
      {"return await invoke('Platform_Name');", err(support::not_found_text("Platform_Name"))},
      {"return await invoke('delete_dictation', {});", err(support::missing_key_text("delete_dictation", "at"))},
      {"return await invoke('delete_dictation', { at: 'x' });",
       err(support::invalid_args_text("delete_dictation", "at", bad_at_reason))},
      {"return await invoke('delete_dictation', { at: 5 });", err("That dictation was already deleted")},
      {"return await invoke('save_settings', { settings: " + json(changed).dump() + " });", ok(nullptr)},
      {"return await invoke('get_settings');", ok(json(changed))},
      {"return await invoke('clear_history');", ok(nullptr)},
      {"return await invoke('set_launch_at_login', { enabled: true });", ok(nullptr)},
      {"return await invoke('get_launch_at_login');", ok(true)},
      {"return await invoke('set_launch_at_login', { enabled: false });", ok(nullptr)},
      {"return await invoke('request_permission', { kind: 'microphone' });", ok(nullptr)},
      {"const p = await invoke('get_permissions'); return Object.keys(p).join(',') + ':' + "
       "Object.values(p).map((v) => typeof v).join(',');",
       ok("accessibility,input_monitoring,microphone:boolean,boolean,boolean")},
      // Answered from a worker of the blocking pool.
      {"return typeof (await invoke('request_microphone'));", ok("boolean")},
      {"return typeof (await invoke('machine_info')).ram_gb;", ok("number")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ((*page)->call(c.body), c.expected);
  }
  // What the commands did is on disk.
  auto saved = support::parse_strict(testsupport::read_all(settings_file));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["user_name"], changed["user_name"]);
  EXPECT_EQ(testsupport::file_mode(settings_file), 0600u);
  EXPECT_EQ(testsupport::read_all(data / "history.json"), "[]");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".config/autostart/com.vantorel.app.desktop"));

  // The overlay's page reaches the same commands.
  EXPECT_EQ((*overlay)->call("return await invoke('platform_name');"), ok("linux"));
  EXPECT_EQ((*overlay)->call("return await invoke('nope');"), err(support::not_found_text("nope")));

  // Many calls at once each get their own answer.
  EXPECT_EQ((*page)->call("const names = await Promise.all(Array.from({ length: 50 }, (_, i) => "
                          "invoke(i % 2 ? 'platform_name' : 'get_history'))); "
                          "return names.map((n) => JSON.stringify(n)).join('');"),
            ok([] {
              std::string s;
              for (int i = 0; i < 50; ++i) s += i % 2 ? "\"linux\"" : "[]";
              return s;
            }()));
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return hex;
}

TEST(DesktopShell, TheSchemeServesEveryAssetAsBuiltAndNothingElse) {
  ASSERT_GE(sodium_init(), 0);
  VirtualDisplay desk;
  ASSERT_TRUE(desk.ok()) << desk.error();
  AppHome home;
  AppInstance app(desk, home);
  auto page = app.page("/index.html");
  ASSERT_TRUE(page) << page.error() << app.log();

  const auto built = std::filesystem::path(QUILLORA_BINARY_DIR) / "generated" / "ui_dist";
  json expected = json::object();
  for (const auto& e : std::filesystem::recursive_directory_iterator(built)) {
    if (!e.is_regular_file()) continue;
    const auto key = "/" + std::filesystem::relative(e.path(), built).generic_string();
    expected[key] = sha256_hex(testsupport::read_all(e.path()));
  }
  ASSERT_GE(expected.size(), 2u);
  const std::string fetch_all = R"js(
    const keys = )js" + json(json::array()).dump() + R"js(;
    const out = {};
    for (const key of KEYS) {
      const res = await fetch(key);
      const digest = await crypto.subtle.digest('SHA-256', await res.arrayBuffer());
      out[key] = Array.from(new Uint8Array(digest)).map((b) => b.toString(16).padStart(2, '0')).join('');
    }
    return out;)js";
  json keys = json::array();
  for (const auto& [k, v] : expected.items()) keys.push_back(k);
  std::string body = fetch_all;
  body.replace(body.find("KEYS"), 4, keys.dump());
  EXPECT_EQ((*page)->call(body), ok(expected));

  // The PNG signature survives, with its content type.
  EXPECT_EQ((*page)->call(R"js(
    const link = [...document.styleSheets].flatMap((s) => [...s.cssRules]).map((r) => r.cssText)
      .join(' ').match(/\/assets\/logo-[^)"']+\.png/);
    if (!link) return 'no logo in the style sheet';
    const res = await fetch(link[0]);
    const head = new Uint8Array(await res.arrayBuffer()).slice(0, 8);
    return res.headers.get('content-type') + ' ' + Array.from(head).join(',');)js"),
            ok("image/png 137,80,78,71,13,10,26,10"));

  // Anything else is not found.
  EXPECT_EQ((*page)->call(R"js(
    const paths = ['/nope.js', '/INDEX.HTML', '/assets/', '/index.html/', '/index.html.map', '/assets/../index.htm'];
    const out = [];
    for (const p of paths) out.push((await fetch(p)).status);
    return out;)js"),
            ok(json::array({404, 404, 404, 404, 404, 404})));
  // Only the host "localhost" is served: the same file elsewhere is not.
  EXPECT_EQ((*page)->call(R"js(
    const logo = [...document.styleSheets].flatMap((s) => [...s.cssRules]).map((r) => r.cssText)
      .join(' ').match(/\/assets\/logo-[^)"']+\.png/)[0];
    const load = (url) => new Promise((done) => {
      const img = new Image();
      img.onload = () => done('load');
      img.onerror = () => done('error');
      img.src = url;
    });
    const hosts = ['quillora://localhost', 'quillora://elsewhere', 'quillora://localhost:8080',
                   'quillora://user@localhost', 'quillora://127.0.0.1'];
    const out = [];
    for (const h of hosts) out.push(await load(h + logo));
    return out;)js"),
            ok(json::array({"load", "error", "error", "error", "error"})));
}

TEST(DesktopShell, BothPagesShareOneWebProcessAndComeBackWhenItDies) {
  VirtualDisplay desk;
  ASSERT_TRUE(desk.ok()) << desk.error();
  AppHome home;
  AppInstance app(desk, home);
  {
    auto main_page = app.page("/index.html");
    ASSERT_TRUE(main_page) << main_page.error() << app.log();
    auto overlay_page = app.page("/overlay.html");
    ASSERT_TRUE(overlay_page) << overlay_page.error() << app.log();
  }
  const auto web = testsupport::running_children_named(app.process().pid(), "WebKitWebProc");
  ASSERT_EQ(web.size(), 1u) << "one web process for both pages";

  kill(web.front(), SIGKILL);
  // Both pages are loaded again in a new web process and answer as before.
  std::this_thread::sleep_for(1s);
  for (const char* page_url : {"/index.html", "/overlay.html"}) {
    json answer;
    for (int i = 0; i < 40 && answer != ok("linux"); ++i) {
      if (auto page = app.page(page_url, 5s)) answer = (*page)->call("return await invoke('platform_name');", 5s);
      if (answer != ok("linux")) std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(answer, ok("linux")) << page_url << app.log();
  }
  const auto again = testsupport::running_children_named(app.process().pid(), "WebKitWebProc");
  EXPECT_EQ(again.size(), 1u);
  EXPECT_NE(again, web);
  EXPECT_TRUE(app.process().running());
  EXPECT_NE(app.log().find("[shell] the page of main crashed; loading it again"), std::string::npos) << app.log();
  EXPECT_NE(app.log().find("[shell] the page of overlay crashed; loading it again"), std::string::npos) << app.log();
}

// A loopback web server that counts what reaches it.
class CountingServer {
 public:
  CountingServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(lock_);
      paths_.push_back(req.path);
      res.set_content("<!doctype html><p>foreign</p>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~CountingServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() {
    std::lock_guard lk(lock_);
    return paths_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> paths_;
};

TEST(DesktopShell, ForeignPagesNeverLoadAndFollowedLinksGoToTheSystemOpener) {
  VirtualDisplay desk;
  ASSERT_TRUE(desk.ok()) << desk.error();
  AppHome home;
  testsupport::FakeBrowser browser(home);
  CountingServer foreign;
  AppInstance app(desk, home);
  auto page = app.page("/index.html");
  ASSERT_TRUE(page) << page.error() << app.log();

  const std::string base = foreign.base();
  const std::string steps[] = {
      // Followed links: plain, to a new window, mail.
      "const a = document.createElement('a'); a.href = '" + base + "/followed'; document.body.append(a); a.click();",
      // Clicked for real (a script may not open windows).
      "const a = document.createElement('a'); a.href = '" + base + "/new-window'; a.target = '_blank';"
      "a.textContent = 'link'; a.id = 'real-click';"
      "a.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:200px;z-index:99999;display:block;"
      "background:#f0f';"
      "document.body.append(a);",
      "const a = document.createElement('a'); a.href = 'mailto:help@example.com'; document.body.append(a); a.click();",
      "const a = document.createElement('a'); a.href = 'file:///etc/passwd'; document.body.append(a); a.click();",
      // Not followed by the user: nowhere.
      "location.href = '" + base + "/script-navigation';",
      "const f = document.createElement('iframe'); f.src = '" + base + "/frame'; document.body.append(f);",
      "window.open('" + base + "/popup');",
      "const f = document.createElement('iframe'); f.src = 'data:text/html,<p>x</p>'; document.body.append(f);",
  };
  auto main = desk.wait_for_window("Quillora", 20s);
  ASSERT_TRUE(main);
  for (const auto& step : steps) {
    auto r = (*page)->evaluate("(() => { " + step + " return 1; })()");
    EXPECT_TRUE(r) << step << ": " << r.error();
    if (step.find("real-click") != std::string::npos) {
      // Click once the link is drawn where the pointer will be.
      auto drawn = (*page)->evaluate(
          "new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => "
          "done(document.elementFromPoint(100, 100).id))))");
      EXPECT_EQ(drawn.value_or(""), "real-click");
      for (const auto& w : desk.windows_titled("Quillora")) {
        if (w.width >= 900) main = w;
      }
      desk.click(main->x + 100, main->y + 100);
    }
    std::this_thread::sleep_for(200ms);
  }
  // Each link starts its own handler process: they may finish in any order.
  const auto opened_links = [&] {
    auto lines = browser.opened();
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  testsupport::eventually([&] { return opened_links().size() >= 3; }, 15s, 100ms);
  std::this_thread::sleep_for(1s);  // and nothing more comes

  EXPECT_TRUE(foreign.paths().empty()) << "a foreign page was requested: " << foreign.paths().front();
  EXPECT_EQ(opened_links(),
            (std::vector<std::string>{base + "/followed", base + "/new-window", "mailto:help@example.com"}));
  // Still our page, still connected.
  EXPECT_EQ((*page)->evaluate("location.href").value_or(""), "quillora://localhost/index.html");
  EXPECT_EQ((*page)->call("return await invoke('platform_name');"), ok("linux"));
  // Frames of other origins never got the interface or a page.
  EXPECT_EQ((*page)->evaluate("Array.from(document.querySelectorAll('iframe')).map((f) => {"
                              "  try { return String(f.contentWindow.__QUILLORA__); } catch (e) { return 'no access'; }"
                              "}).join(',')")
                .value_or("?"),
            "undefined,undefined");
}

TEST(DesktopShell, TrayMenuShowsUpdatesAndQuits) {
  VirtualDisplay desk;
  ASSERT_TRUE(desk.ok()) << desk.error();
  testsupport::FakeTrayHost tray(desk.bus_address());
  ASSERT_TRUE(tray.ok()) << tray.error();
  AppHome home;
  AppInstance app(desk, home);
  auto page = app.page("/index.html");
  ASSERT_TRUE(page) << page.error() << app.log();
  ASSERT_TRUE(tray.wait_for_item(20s)) << app.log();
  EXPECT_EQ(tray.item_property("Title"), std::optional<std::string>("Quillora"));

  const auto entries = tray.menu();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].label, "Settings\u2026");
  EXPECT_EQ(entries[1].label, "Check for Updates\u2026");
  EXPECT_EQ(entries[2].type, "separator");
  EXPECT_EQ(entries[3].label, "Quit");
  for (const auto& e : entries) {
    EXPECT_TRUE(e.enabled) << e.label;
    EXPECT_TRUE(e.visible) << e.label;
    EXPECT_TRUE(e.shortcut.empty()) << e.label;
  }

  ASSERT_TRUE(wait_main(desk, true));
  EXPECT_EQ((*page)->call("window.__checks = []; await listen('check-updates', (p) => window.__checks.push(p));"
                          "return true;"),
            ok(true));
  // Settings… brings a hidden main back.
  ASSERT_TRUE(desk.send_close_request(main_window(desk)->id));
  ASSERT_TRUE(wait_main(desk, false));
  ASSERT_TRUE(tray.click("Settings\u2026"));
  EXPECT_TRUE(wait_main(desk, true));
  EXPECT_EQ((*page)->evaluate("window.__checks.length").value_or(-1), 0);

  // Check for Updates… shows main and tells its page, with a null payload.
  ASSERT_TRUE(desk.send_close_request(main_window(desk)->id));
  ASSERT_TRUE(wait_main(desk, false));
  ASSERT_TRUE(tray.click("Check for Updates\u2026"));
  EXPECT_TRUE(wait_main(desk, true));
  json checks;
  for (int i = 0; i < 100 && checks != json::array({nullptr}); ++i) {
    checks = (*page)->evaluate("window.__checks").value_or(json());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(checks, json::array({nullptr}));

  // With the icon shown, the window does not offer the tray's Quit.
  EXPECT_EQ((*page)->call("return document.getElementById('quit-app').hidden;"), ok(true));

  ASSERT_TRUE(tray.click("Quit"));
  EXPECT_EQ(app.process().wait(20s), std::optional<int>(0)) << app.log();
}

TEST(DesktopShell, WithoutATrayTheWindowOffersQuitAndATrayThatComesTakesItAway) {
  // No StatusNotifier watcher on the bus and no X11 system tray: closing
  // the window would leave no way to quit.
  VirtualDisplay desk({.window_manager = true});
  ASSERT_TRUE(desk.ok()) << desk.error();
  AppHome home;
  AppInstance app(desk, home);
  auto page = app.page("/index.html");
  ASSERT_TRUE(page) << page.error() << app.log();
  ASSERT_TRUE(wait_main(desk, true));
  // The screen shown (here the guide) offers it.
  const std::string shown_quit =
      "[...document.querySelectorAll('[id$=\"quit-app\"]')].find((b) => !b.hidden && !b.closest('[hidden]')"
      " && b.getBoundingClientRect().width > 0)";
  const auto offered = [&] { return (*page)->call("return !!" + shown_quit + ";") == ok(true); };
  ASSERT_TRUE(testsupport::eventually(offered, 10s, 50ms))
      << (*page)->call("return await invoke('tray_shown');").dump() << app.log();

  // A tray host that starts later takes the place of the window's Quit,
  // and once it is gone the window offers it again.
  {
    testsupport::FakeTrayHost tray(desk.bus_address());
    ASSERT_TRUE(tray.ok()) << tray.error();
    EXPECT_TRUE(testsupport::eventually([&] { return !offered(); }, 10s, 50ms)) << app.log();
  }
  ASSERT_TRUE(testsupport::eventually(offered, 10s, 50ms)) << app.log();

  // A real click on it ends the application with status 0.
  auto at = (*page)->evaluate("(() => { const r = " + shown_quit + ".getBoundingClientRect();"
                              " return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }; })()");
  ASSERT_TRUE(at) << at.error();
  auto w = main_window(desk);
  ASSERT_TRUE(w);
  ASSERT_TRUE(desk.click(w->x + (*at)["x"].get<int>(), w->y + (*at)["y"].get<int>()));
  EXPECT_EQ(app.process().wait(20s), std::optional<int>(0)) << app.log();
}

TEST(DesktopShell, HelpAndVersionPrintAndEndWithoutAWindow) {
  VirtualDisplay desk({.window_manager = true});
  ASSERT_TRUE(desk.ok()) << desk.error();
  AppHome home;
  testsupport::EnvChanges env = desk.environment();
  for (const auto& [k, v] : home.environment()) env[k] = v;
  struct Case {
    const char* arg;
    std::string expected;
  };
  const Case cases[] = {
      {"--help", "Usage: quillora"},
      {"-h", "Usage: quillora"},
      {"--version", support::config().product_name + " " + support::config().version + "\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    const auto status =
        testsupport::run_command({testsupport::quillora_binary().string(), c.arg}, env, 20s, &out);
    EXPECT_EQ(status, std::optional<int>(0)) << c.arg << "\n" << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.arg << "\n" << out;
    EXPECT_TRUE(desk.windows_titled("Quillora").empty()) << c.arg;
    // Nothing was started that keeps data: no data folder.
    EXPECT_FALSE(std::filesystem::exists(home.data_dir())) << c.arg;
  }
}

}  // namespace
