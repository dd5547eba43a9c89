// The windows on Wayland desktops that offer layer-shell, under real headless
// compositors with no X server: the shell runs natively, the overlay is a
// layer surface at the top centre that never takes the keyboard from the
// application the user works in and lets every click through to it; the
// application itself comes up without X. Plus the headless KWin test bed:
// a native window gets the keys its fake input sends, and its portal answers.
#include <atomic>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <thread>

#include "shell/events.hpp"
#include "shell/gtk/internal.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/windows.hpp"
#include "support/app_config.hpp"
#include "support/app_instance.hpp"
#include "support/eventually.hpp"
#include "support/inspector.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#if __has_include("support/sway_session.hpp")
#include "support/sway_session.hpp"
#include "support/virtual_pointer.hpp"
#define QUILLORA_HAVE_SWAY_BED 1
#endif
#ifdef QUILLORA_HAVE_KWIN_BED
#include "support/kwin_session.hpp"
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::filesystem::path artifacts() {
  auto dir = std::filesystem::path(QUILLORA_BINARY_DIR) / "test-artifacts" / "wayland";
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path target_binary() { return std::filesystem::path(QUILLORA_BINARY_DIR) / "tests" / "wayland_target"; }

// The native application the user works in (tests/support/peers/wayland_target).
class Target {
 public:
  Target(const testsupport::EnvChanges& env, const std::filesystem::path& log)
      : process_({target_binary().string(), "--app-id", "quillora-target"}, env, log) {}
  bool wait_ready() { return wait_line("ready", 30s); }
  bool wait_line(const std::string& line, std::chrono::milliseconds timeout) {
    return testsupport::eventually([&] { return has_line(line); }, timeout, 50ms);
  }
  bool has_line(const std::string& line) const { return lines_starting(line).size() > 0; }
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    std::stringstream in(process_.log_text());
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::string log() const { return process_.log_text(); }

 private:
  testsupport::ChildProcess process_;
};

// A compositor as the overlay checks use it.
struct Bed {
  std::string name;
  testsupport::EnvChanges env;
  std::function<testsupport::Image()> screenshot;
  std::function<bool(int, int)> click;
  std::function<bool(const std::string&)> tap;
  // Whether the overlay is absent from the compositor's list of windows
  // (toplevels); none where the compositor lists none for tests.
  std::function<std::optional<bool>()> overlay_not_a_toplevel;
};

void apply(const testsupport::EnvChanges& env) {
  for (const auto& [k, v] : env) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
}

// Share of the pixels in the rectangle that differ between two screenshots.
double changed_share(const testsupport::Image& a, const testsupport::Image& b, int x, int y, int w, int h) {
  if (a.width != b.width || a.height != b.height || w <= 0 || h <= 0) return -1;
  int changed = 0;
  for (int yy = y; yy < y + h; ++yy) {
    for (int xx = x; xx < x + w; ++xx) {
      const auto p = a.at(xx, yy), q = b.at(xx, yy);
      if (std::abs(p[0] - q[0]) > 24 || std::abs(p[1] - q[1]) > 24 || std::abs(p[2] - q[2]) > 24) ++changed;
    }
  }
  return static_cast<double>(changed) / (static_cast<double>(w) * h);
}

// The box around every pixel that differs.
struct Box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  bool empty() const { return right < 0; }
};
Box changed_box(const testsupport::Image& a, const testsupport::Image& b) {
  Box box;
  if (a.width != b.width || a.height != b.height) return box;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const auto p = a.at(x, y), q = b.at(x, y);
      if (std::abs(p[0] - q[0]) > 24 || std::abs(p[1] - q[1]) > 24 || std::abs(p[2] - q[2]) > 24) {
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, x);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y);
      }
    }
  }
  return box;
}

// The overlay of the real shell, in this process, over the target: what the
// driver saw, checked after the shell's loop ended.
struct OverlaySeen {
  std::string failure;
  bool layer_window = false;
  bool mapped_while_active = false;
  std::optional<bool> not_a_toplevel;
  testsupport::Image before, during, after;
  // The pill's box in the page ([x, y, width, height, corner radius]) and the
  // page's width, and the screen once the ring has turned a while longer.
  json pill;
  testsupport::Image later;
  bool key_reached_target_during = false;
  bool target_lost_focus = true;  // while the overlay showed and let clicks through
  bool click_reached_target = false;
  bool click_reached_target_when_catching = false;
  bool unmapped_when_idle = false;
};

// A screenshot once the screen has stopped changing: two shots in a row
// alike. Bounded; the last shot is returned either way.
testsupport::Image settled_screenshot(const Bed& bed) {
  testsupport::Image last = bed.screenshot();
  testsupport::eventually(
      [&] {
        testsupport::Image next = bed.screenshot();
        const bool same = next.width > 0 && changed_share(last, next, 0, 0, next.width, next.height) == 0;
        last = std::move(next);
        return same;
      },
      10s, 100ms);
  return last;
}

// Runs the shell in this process on the bed's compositor, with the target
// focused beneath, shows the overlay and looks.
OverlaySeen show_overlay_over_target(Bed& bed, Target& target) {
  OverlaySeen seen;
  testsupport::AppHome home;
  auto env = home.environment();
  env.erase("XDG_RUNTIME_DIR");  // the compositor's
  apply(env);
  apply(bed.env);
  const int port = testsupport::free_port();
  setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);

  std::thread driver;
  shell::gtk::Hooks hooks;
  hooks.command = [](std::string name, json, std::string, shell::gtk::CommandResponder respond) {
    respond(std::unexpected("Command " + name + " not found"));
  };
  hooks.setup = [&]() -> support::Result<void> {
    driver = std::thread([&] {
      auto finish = [&](std::string failure) {
        seen.failure = std::move(failure);
        shell::gtk::request_exit(0);
      };
      auto overlay = testsupport::PageInspector::connect(port, "/overlay.html", 60s);
      if (!overlay) return finish("overlay page: " + overlay.error());
      auto backend = shell::window_backend();
      if (!backend) return finish("no window backend");
      auto on_main = [](auto fn) { return shell::gtk::call_on_main<bool>(fn, false); };
      auto overlay_mapped = [&] {
        return on_main([] {
          auto* w = shell::gtk::find_window("overlay");
          return w && gtk_widget_get_mapped(GTK_WIDGET(w->window));
        });
      };
      // As the setup step does at start.
      backend->set_ignore_cursor("overlay", true);
      if (auto r = backend->monitor_under_pointer()) backend->set_geometry("overlay", *r);
      seen.before = settled_screenshot(bed);

      backend->set_overlay_active(true);
      (*overlay)->evaluate("window.__QUILLORA__.dispatch('hud', { state: 'listening', message: '' }), 1");
      seen.mapped_while_active = testsupport::eventually(overlay_mapped, 10s, 50ms);
      seen.layer_window = on_main([] {
        auto* w = shell::gtk::find_window("overlay");
        return w && gtk_layer_is_layer_window(w->window);
      });
      // The pill's entrance is over: no transition runs, and the screen holds.
      const bool entered = testsupport::eventually(
          [&] {
            auto running = (*overlay)->evaluate(
                "document.getAnimations().some((a) => a instanceof CSSTransition && a.playState === 'running')");
            return running && *running == false;
          },
          10s, 50ms);
      if (!entered) return finish("the pill's show transitions never ended");
      seen.during = settled_screenshot(bed);
      seen.during.save_png(artifacts() / (bed.name + "-overlay-shown.png"));
      auto pill = (*overlay)->evaluate(R"js((() => {
          const p = document.getElementById('pill');
          const r = p.getBoundingClientRect();
          return { box: [r.left, r.top, r.width, r.height, parseFloat(getComputedStyle(p).borderTopLeftRadius)],
                   width: window.innerWidth,
                   turn: parseFloat(p.querySelector('.ring').style.getPropertyValue('--turn')) || 0 };
        })())js");
      if (!pill) return finish("the pill's box: " + pill.error());
      seen.pill = *pill;
      // Every frame repaints the turning ring over what the last one left:
      // half a turn more, and whatever builds up there has built up.
      const double turn0 = pill->value("turn", 0.0);
      const bool turned = testsupport::eventually(
          [&] {
            auto t = (*overlay)->evaluate(
                "parseFloat(document.querySelector('#pill .ring').style.getPropertyValue('--turn')) || 0");
            return t && t->is_number() && std::fmod(t->get<double>() - turn0 + 360.0, 360.0) >= 180.0;
          },
          10s, 50ms);
      if (!turned) return finish("the pill's ring did not turn");
      seen.later = bed.screenshot();
      seen.later.save_png(artifacts() / (bed.name + "-overlay-later.png"));
      if (bed.overlay_not_a_toplevel) seen.not_a_toplevel = bed.overlay_not_a_toplevel();

      // Keys go to the target while the overlay shows, and a click on the
      // pill reaches the target beneath it.
      const size_t keys_before = target.lines_starting("key:q").size();
      bed.tap("q");
      seen.key_reached_target_during = testsupport::eventually(
          [&] { return target.lines_starting("key:q").size() > keys_before; }, 10s, 50ms);
      const size_t clicks_before = target.lines_starting("click:").size();
      bed.click(640, 62);
      seen.click_reached_target = testsupport::eventually(
          [&] { return target.lines_starting("click:").size() > clicks_before; }, 5s, 50ms);

      seen.target_lost_focus = target.has_line("focus-out");

      // The control: an overlay that catches the pointer takes that click
      // (KWin then takes the focus from the target for a moment). A new
      // input region reaches the compositor with the window's next commit:
      // wait for a frame painted after the change.
      backend->set_ignore_cursor("overlay", false);
      auto painted = std::make_shared<std::atomic<bool>>(false);
      on_main([painted] {
        auto* w = shell::gtk::find_window("overlay");
        GdkFrameClock* clock = w ? gtk_widget_get_frame_clock(GTK_WIDGET(w->window)) : nullptr;
        if (!clock) return false;
        auto* flag = new std::shared_ptr<std::atomic<bool>>(painted);
        g_signal_connect_data(
            clock, "after-paint",
            G_CALLBACK(+[](GdkFrameClock*, gpointer f) { (*static_cast<std::shared_ptr<std::atomic<bool>>*>(f))->store(true); }),
            flag, [](gpointer f, GClosure*) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(f); },
            GConnectFlags(0));
        gtk_widget_queue_draw(GTK_WIDGET(w->window));
        return true;
      });
      if (!testsupport::eventually([&] { return painted->load(); }, 5s, 20ms)) {
        return finish("the overlay painted no frame after its input region changed");
      }
      const size_t clicks_then = target.lines_starting("click:").size();
      bed.click(640, 62);
      // A click well below the pill always reaches the target, and pointer
      // events arrive in order: once it is there, the pill's click would be too.
      auto clicks_since = [&](bool below) {
        size_t n = 0;
        const auto clicks = target.lines_starting("click:");
        for (size_t i = clicks_then; i < clicks.size(); ++i) {
          const auto comma = clicks[i].find(',');
          const int y = comma == std::string::npos ? -1 : std::atoi(clicks[i].c_str() + comma + 1);
          if ((y > 300) == below) ++n;
        }
        return n;
      };
      const bool marker_seen =
          bed.click(640, 600) && testsupport::eventually([&] { return clicks_since(true) > 0; }, 10s, 50ms);
      if (!marker_seen) return finish("a click below the pill never reached the target:\n" + target.log());
      const size_t pill_clicks = clicks_since(false);
      seen.click_reached_target_when_catching = pill_clicks > 0;
      backend->set_ignore_cursor("overlay", true);

      backend->set_overlay_active(false);
      seen.unmapped_when_idle = testsupport::eventually([&] { return !overlay_mapped(); }, 10s, 50ms);
      seen.after = settled_screenshot(bed);
      finish("");
    });
    return {};
  };
  auto status = shell::gtk::run(support::config(), std::move(hooks));
  if (driver.joinable()) driver.join();
  if (!status) seen.failure = "the shell did not run: " + status.error().message;
  return seen;
}

void expect_overlay_as_a_layer_surface(const Bed& bed, const OverlaySeen& seen, Target& target) {
  ASSERT_EQ(seen.failure, "");
  EXPECT_TRUE(seen.layer_window) << "the overlay is a layer surface";
  EXPECT_TRUE(seen.mapped_while_active);
  if (seen.not_a_toplevel) {
    EXPECT_TRUE(*seen.not_a_toplevel) << "the compositor lists the overlay as a window";
  }
  ASSERT_GT(seen.before.width, 0) << "no screenshot";
  ASSERT_EQ(seen.during.width, seen.before.width);
  // The pill shows at the top centre, and nothing else on the screen changed.
  const Box box = changed_box(seen.before, seen.during);
  ASSERT_FALSE(box.empty()) << "the overlay is not seen: see " << (artifacts() / (bed.name + "-overlay-shown.png"));
  const int centre = (box.left + box.right) / 2;
  EXPECT_LE(std::abs(centre - seen.before.width / 2), 12) << box.left << ".." << box.right;
  EXPECT_LT(box.top, 60);
  EXPECT_LT(box.bottom, 190);
  EXPECT_GT(changed_share(seen.before, seen.during, 600, 48, 80, 28), 0.5) << "the pill's middle";
  // Around the pill the strip stays see-through on every compositor: a
  // surface taken as opaque shows its clear pixels as a dark box.
  EXPECT_LT(box.right - box.left, 360) << box.left << ".." << box.right << "; see " << bed.name
                                       << "-overlay-shown.png";
  EXPECT_LT(changed_share(seen.before, seen.during, seen.before.width / 2 - 390, 140, 120, 45), 0.01)
      << "the strip's corner; see " << bed.name << "-overlay-shown.png";
  // Right around the pill, in the corners outside its rounded outline and
  // under its soft shadow, what lies behind shows through: every pixel there
  // keeps most of its lightness (the shadow takes at most about a third).
  // Nothing builds up there while the ring turns.
  ASSERT_TRUE(seen.pill.contains("box")) << seen.pill.dump();
  const auto& b = seen.pill["box"];
  const double per = 800.0 / seen.pill.value("width", 800.0);
  const double left = (seen.before.width - 800) / 2 + b[0].get<double>() * per, top = b[1].get<double>() * per;
  const double w = b[2].get<double>() * per, h = b[3].get<double>() * per;
  const double r = std::min({b[4].get<double>() * per, w / 2, h / 2});
  // How far a point lies outside the rounded box (negative inside).
  auto outside_by = [&](double x, double y) {
    const double dx = std::max(std::abs(x - (left + w / 2)) - (w / 2 - r), 0.0);
    const double dy = std::max(std::abs(y - (top + h / 2)) - (h / 2 - r), 0.0);
    return std::hypot(dx, dy) - r;
  };
  auto lightness = [](const std::array<uint8_t, 3>& p) { return (p[0] + p[1] + p[2]) / 3.0; };
  for (const auto* shot : {&seen.during, &seen.later}) {
    ASSERT_EQ(shot->width, seen.before.width);
    const char* png = shot == &seen.during ? "-overlay-shown.png" : "-overlay-later.png";
    double worst = 1;
    int worst_x = 0, worst_y = 0;
    const int margin = 16;
    const int x0 = std::max(0, static_cast<int>(left) - margin);
    const int x1 = std::min(shot->width, static_cast<int>(left + w) + margin);
    const int y0 = std::max(0, static_cast<int>(top) - margin);
    const int y1 = std::min(shot->height, static_cast<int>(top + h) + margin);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (outside_by(x + 0.5, y + 0.5) < 1.5) continue;  // the pill and its edge
        const double behind = lightness(seen.before.at(x, y));
        if (behind < 64) continue;  // too dark to tell a shadow by
        const double share = lightness(shot->at(x, y)) / behind;
        if (share < worst) worst = share, worst_x = x, worst_y = y;
      }
    }
    EXPECT_GE(worst, 0.6) << "a dark box around the pill at " << worst_x << "," << worst_y << " (pill " << left
                          << "," << top << " " << w << "x" << h << "); see " << bed.name << png;
  }
  // No focus change ever reached the target, and its keys kept coming.
  EXPECT_FALSE(seen.target_lost_focus) << target.log();
  EXPECT_TRUE(seen.key_reached_target_during) << target.log();
  EXPECT_TRUE(seen.click_reached_target) << "a click on the pill did not reach the window below\n" << target.log();
  EXPECT_FALSE(seen.click_reached_target_when_catching) << "the control: an overlay taking clicks";
  EXPECT_TRUE(seen.unmapped_when_idle);
  ASSERT_EQ(seen.after.width, seen.before.width);
  EXPECT_LT(changed_share(seen.before, seen.after, 0, 0, seen.before.width, seen.before.height), 0.001)
      << "the idle overlay leaves nothing behind";
}


}  // namespace

#ifdef QUILLORA_HAVE_SWAY_BED

namespace {

// Sway's own list of windows, every node with an app_id or a name.
bool tree_names(const json& node, const std::string& text) {
  if (node.value("app_id", json()).is_string() && node["app_id"].get<std::string>().find(text) != std::string::npos)
    return true;
  if (node.value("name", json()).is_string() && node["name"].get<std::string>().find(text) != std::string::npos)
    return true;
  for (const char* list : {"nodes", "floating_nodes"}) {
    for (const auto& child : node.value(list, json::array())) {
      if (tree_names(child, text)) return true;
    }
  }
  return false;
}

Bed sway_bed(testsupport::SwaySession& sway, testsupport::VirtualPointer& pointer, const testsupport::TempDir& dir) {
  Bed bed;
  bed.name = "sway";
  bed.env = sway.environment();
  bed.screenshot = [&sway, shot = dir.path() / "shot.png"] {
    return sway.screenshot(shot) ? testsupport::Image::load_png(shot) : testsupport::Image{};
  };
  bed.click = [&pointer](int x, int y) { return pointer.click(x, y, 1280, 800); };
  bed.tap = [&sway](const std::string& key) { return sway.tap(key); };
  bed.overlay_not_a_toplevel = [&sway]() -> std::optional<bool> {
    const json tree = json::parse(sway.tree_json(), nullptr, false);
    if (tree.is_discarded() || !tree_names(tree, "quillora-target")) return std::nullopt;  // the tree is unreadable
    return !tree_names(tree, "Quillora Overlay") && !tree_names(tree, "com.vantorel.app");
  };
  return bed;
}

}  // namespace

TEST(WaylandWindows, OverlayIsALayerSurfaceAtTheTopCentreOnSwayThatNeverTakesTheFocusOrAClick) {
  SKIP_WITHOUT_SWAY();
  testsupport::SwaySession sway;
  ASSERT_TRUE(sway.ok()) << sway.error();
  // A pointer device before the target starts, so the seat offers it one.
  testsupport::VirtualPointer pointer(sway.runtime_dir() / sway.socket());
  ASSERT_TRUE(pointer.ok()) << pointer.error();
  ASSERT_TRUE(pointer.move_to(10, 700, 1280, 800));
  testsupport::TempDir dir;
  Bed bed = sway_bed(sway, pointer, dir);
  Target target(bed.env, dir.path() / "target.log");
  ASSERT_TRUE(target.wait_ready()) << target.log();
  ASSERT_TRUE(sway.wait_for_focus("quillora-target", 10s)) << sway.tree_json();

  const OverlaySeen seen = show_overlay_over_target(bed, target);
  expect_overlay_as_a_layer_surface(bed, seen, target);
  EXPECT_EQ(sway.focused_app_id(), "quillora-target");
}

// The real application in a Wayland session with no X server at all: its
// windows are native (the main window an xdg toplevel named by the
// application's identifier), and no seam reaches for an X server.
TEST(WaylandWindows, ApplicationComesUpNativelyOnSwayWithoutAnXServer) {
  SKIP_WITHOUT_SWAY();
  testsupport::SwaySession sway;
  ASSERT_TRUE(sway.ok()) << sway.error();
  testsupport::AppHome home;
  testsupport::TempDir no_sound;
  testsupport::EnvChanges env;
  // The home's runtime folder replaces the compositor's.
  env["WAYLAND_DISPLAY"] = (sway.runtime_dir() / sway.socket()).string();
  env["DISPLAY"] = std::nullopt;
  testsupport::AppInstance app(sway.environment(), home, {.env = env});
  auto main_page = app.page("/index.html", 60s);
  ASSERT_TRUE(main_page) << main_page.error() << app.log();
  auto overlay_page = app.page("/overlay.html", 60s);
  ASSERT_TRUE(overlay_page) << overlay_page.error() << app.log();
  ASSERT_TRUE(testsupport::eventually([&] { return tree_names(json::parse(sway.tree_json(), nullptr, false), "com.vantorel.app"); },
                                      30s, 100ms))
      << sway.tree_json() << app.log();
  const json tree = json::parse(sway.tree_json(), nullptr, false);
  std::function<const json*(const json&)> find = [&](const json& node) -> const json* {
    if (node.value("app_id", json()) == "com.vantorel.app") return &node;
    for (const char* list : {"nodes", "floating_nodes"}) {
      // The tree's own children: a pointer into a copy would dangle.
      const auto children = node.find(list);
      if (children == node.end()) continue;
      for (const auto& child : *children) {
        if (const json* f = find(child)) return f;
      }
    }
    return nullptr;
  };
  const json* main = find(tree);
  ASSERT_NE(main, nullptr) << tree.dump();
  EXPECT_EQ(main->value("shell", ""), "xdg_shell") << "a native Wayland window, not an X11 one";
  EXPECT_EQ(main->value("name", ""), "Quillora");
  EXPECT_FALSE(tree_names(tree, "Quillora Overlay")) << "the overlay is no window of the tree";
  // The pages answer through the bridge.
  EXPECT_EQ((*main_page)->call("return await invoke('platform_name');"), (json{{"ok", "linux"}}));
  // Every seam has been used before the log is judged: the hotkey listener
  // has chosen its route, and the permission and route commands answered.
  ASSERT_TRUE(testsupport::eventually([&] { return app.log().find("[hotkey] route: ") != std::string::npos; }, 30s,
                                      100ms))
      << app.log();
  for (const char* command : {"get_permissions", "get_hotkey_route"}) {
    const json reply = (*main_page)->call(std::string("return await invoke('") + command + "');");
    EXPECT_TRUE(reply.contains("ok")) << command << ": " << reply.dump();
  }
  EXPECT_TRUE(app.process().running()) << app.log();
  // Every seam has its Wayland way now: none reaches for an X server.
  EXPECT_EQ(app.log().find("cannot open the X display"), std::string::npos) << app.log();
  EXPECT_NE(app.log().find("[session] wayland "), std::string::npos) << app.log();
}

#endif  // QUILLORA_HAVE_SWAY_BED

#ifdef QUILLORA_HAVE_KWIN_BED

namespace {

Bed kwin_bed(testsupport::KwinSession& kwin) {
  Bed bed;
  bed.name = "kwin";
  bed.env = kwin.environment();
  bed.screenshot = [&kwin] {
    std::string why;
    auto img = kwin.screenshot(&why);
    if (img.width == 0) ADD_FAILURE() << why;
    return img;
  };
  bed.click = [&kwin](int x, int y) { return kwin.click(x, y); };
  bed.tap = [&kwin](const std::string& key) { return kwin.tap(key); };
  return bed;
}

}  // namespace

TEST(WaylandWindows, OverlayIsALayerSurfaceAtTheTopCentreOnKwinThatNeverTakesTheFocusOrAClick) {
  SKIP_WITHOUT_KWIN();
  testsupport::KwinSession kwin;
  ASSERT_TRUE(kwin.ok()) << kwin.error();
  testsupport::TempDir dir;
  Bed bed = kwin_bed(kwin);
  Target target(bed.env, dir.path() / "target.log");
  ASSERT_TRUE(target.wait_ready()) << target.log() << kwin.log_text();

  const OverlaySeen seen = show_overlay_over_target(bed, target);
  expect_overlay_as_a_layer_surface(bed, seen, target);
}

// The bed itself: a native GTK window on KWin, keys from fake input reach it
// (text and a held modifier), a click lands where it was sent, KWin's
// screenshots show it, and the desktop portal with its KDE backend answers
// on the bed's own bus.
TEST(KwinBed, NativeWindowGetsFakeInputKeysAndClicksAndThePortalAnswers) {
  SKIP_WITHOUT_KWIN();
  testsupport::KwinSession kwin;
  ASSERT_TRUE(kwin.ok()) << kwin.error();
  testsupport::TempDir dir;
  Target target(kwin.environment(), dir.path() / "target.log");
  ASSERT_TRUE(target.wait_ready()) << target.log() << kwin.log_text();
  for (const char* key : {"h", "i"}) ASSERT_TRUE(kwin.tap(key));
  EXPECT_TRUE(target.wait_line("entry:hi", 10s)) << target.log();
  ASSERT_TRUE(kwin.key_down("Control_R"));
  ASSERT_TRUE(kwin.tap("a"));
  ASSERT_TRUE(kwin.key_up("Control_R"));
  EXPECT_TRUE(target.wait_line("key:Control_R", 10s)) << target.log();
  ASSERT_TRUE(kwin.click(300, 400));
  EXPECT_TRUE(target.wait_line("click:", 10s)) << target.log();

  std::string why;
  const auto shot = kwin.screenshot(&why);
  ASSERT_GT(shot.width, 0) << why;
  EXPECT_EQ(shot.width, 1280);
  EXPECT_EQ(shot.height, 800);
  shot.save_png(artifacts() / "kwin-bed.png");

  std::string portal_why;
  EXPECT_GE(kwin.portal_version("org.freedesktop.portal.GlobalShortcuts", &portal_why), 1u)
      << portal_why << "\n" << kwin.log_text();
}

#endif  // QUILLORA_HAVE_KWIN_BED

namespace {

// A WAYLAND_DISPLAY whose compositor is gone (a stale variable in a shell,
// a crashed compositor): one line naming the variable, a plain error exit,
// no crash.
TEST(WaylandWindows, ADeadWaylandDisplayEndsTheStartWithOneLineAndAnErrorStatus) {
  testsupport::AppHome home;
  testsupport::TempDir runtime;
  const std::string dead = (runtime / "wayland-dead").string();
  testsupport::EnvChanges desktop = {{"WAYLAND_DISPLAY", dead},
                                     {"XDG_SESSION_TYPE", "wayland"},
                                     {"DISPLAY", std::nullopt},
                                     {"QUILLORA_SESSION", std::nullopt}};
  testsupport::AppInstance app(desktop, home, {.inspector = false});
  const auto status = app.process().wait(testsupport::scaled(30s));
  ASSERT_TRUE(status) << app.log();
  EXPECT_EQ(*status, 1) << app.log();
  std::vector<std::string> lines;
  std::istringstream in(app.log());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u) << app.log();
  EXPECT_EQ(lines[0], "quillora: the Wayland compositor named by WAYLAND_DISPLAY (" + dead + ") cannot be reached");
}

}  // namespace
