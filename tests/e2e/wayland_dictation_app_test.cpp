// A dictation on a Wayland desktop with no X server at all: the built
// application natively under a headless Sway, the generated base-size model
// on the on-device provider, the hotkey held through the compositor's own
// key binding (`quillora-hotkey press|release`) or the GlobalShortcuts
// portal, speech played into a virtual microphone, and the model's sentence
// pasted into a native GTK3 text field whose owner's clipboard (a text and
// a picture) comes back afterwards. On a headless KWin the real KDE
// shortcut portal hands the hotkey over.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <set>
#include <thread>

#include "support/app_instance.hpp"
#include "support/eventually.hpp"
#include "support/gtk_peer.hpp"
#include "support/page_steps.hpp"
#include "support/portal_bed.hpp"
#include "support/sentence_model.hpp"
#include "support/sway_session.hpp"
#include "support/temp_dir.hpp"
#include "support/value_watch.hpp"
#include "support/virtual_mic.hpp"
#ifdef QUILLORA_HAVE_KWIN_BED
#include "support/kwin_session.hpp"
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::eventually;
using testsupport::kSentenceModelText;

constexpr const char* kTargetId = "quillora.e2e-target";

// Share of the pixels in the rectangle that differ between two screenshots.
double changed_share(const testsupport::Image& a, const testsupport::Image& b, int x, int y, int w, int h) {
  if (a.width != b.width || a.height != b.height || a.width < x + w || a.height < y + h) return -1;
  int changed = 0;
  for (int yy = y; yy < y + h; ++yy) {
    for (int xx = x; xx < x + w; ++xx) {
      const auto p = a.at(xx, yy), q = b.at(xx, yy);
      if (std::abs(p[0] - q[0]) > 24 || std::abs(p[1] - q[1]) > 24 || std::abs(p[2] - q[2]) > 24) ++changed;
    }
  }
  return static_cast<double>(changed) / (static_cast<double>(w) * h);
}

std::filesystem::path artifacts() {
  auto dir = std::filesystem::path(QUILLORA_BINARY_DIR) / "test-artifacts" / "wayland";
  std::filesystem::create_directories(dir);
  return dir;
}

// How the hotkey reaches the application in a case.
struct HotkeyDriver {
  std::string route;  // what the application reports: "command", "portal"
  std::function<bool()> ready = [] { return true; };
  std::function<bool()> press;
  std::function<bool()> release;
};

class WaylandDictationApp : public testing::Test {
 protected:
  // After the test's own skip: what every case needs.
  void prepare() {
    // No X server: nothing here may find one.
    unsetenv("DISPLAY");
    ASSERT_TRUE(mic.ok()) << mic.error();
    ASSERT_TRUE(mic.keep_warm());
    wav = testsupport::speech_wav("please write this down for me", dir.path());
    ASSERT_FALSE(wav.empty());
    png = testsupport::make_png(dir.path() / "user.png", "teal");
    ASSERT_FALSE(png.empty());
    ASSERT_TRUE(testsupport::use_base_sentence_model(home.data_dir()));
  }

  // The whole dictation on `sway`, the application's environment on top of
  // the compositor's in `app_env`.
  void dictate(testsupport::SwaySession& sway, const testsupport::EnvChanges& app_env, HotkeyDriver hotkey) {
    testsupport::EnvChanges env = app_env;
    // The home's runtime folder replaces the compositor's.
    env["WAYLAND_DISPLAY"] = (sway.runtime_dir() / sway.socket()).string();
    env["DISPLAY"] = std::nullopt;
    env["PULSE_SERVER"] = mic.environment().at("PULSE_SERVER");
    testsupport::AppInstance app(sway.environment(), home, {.args = {"--autostart"}, .env = env});
    auto overlay = app.page("/overlay.html", 60s);
    ASSERT_TRUE(overlay) << overlay.error() << app.log();
    ASSERT_EQ((*overlay)->call(testsupport::kHudRecorder).value("ok", json()), true);
    auto seen = [&] {
      auto v = (*overlay)->evaluate("window.__local");
      return v ? *v : json::object();
    };
    auto invoke = [&](const std::string& command) {
      return (*overlay)->call("return await invoke('" + command + "');").value("ok", json());
    };
    ASSERT_EQ(invoke("get_hotkey_route").value("route", ""), hotkey.route) << app.log();
    ASSERT_TRUE(eventually(hotkey.ready, 30s, 50ms)) << app.log();

    // The user's application, with the focus and the clipboard.
    testsupport::GtkPeer peer({.copy_text = "copied before", .copy_png = dir.path() / "user.png", .app_id = kTargetId},
                              testsupport::extra_env(sway.environment()), dir.path() / "peer.log");
    ASSERT_TRUE(peer.wait_ready(30s)) << peer.log_text();
    ASSERT_TRUE(sway.wait_for_focus(kTargetId, 10s)) << sway.tree_json();
    const auto sway_env = sway.environment();
    ASSERT_TRUE(eventually([&] { return testsupport::read_wayland_clipboard(sway_env, "image/png") == png; }, 10s));
    const bool card_before = invoke("get_permissions").value("input_monitoring", false);

    const auto before_png = dir.path() / "before.png", during_png = artifacts() / ("dictation-" + hotkey.route + ".png");
    ASSERT_TRUE(sway.screenshot(before_png));
    testsupport::ValueWatch focus([&] { return sway.focused_app_id(); });

    ASSERT_TRUE(hotkey.press());
    ASSERT_TRUE(eventually([&] { return seen().value("levels", 0) > 0; }, 30s, 50ms)) << seen().dump() << app.log();
    // The pill's entrance is over after a moment.
    std::this_thread::sleep_for(800ms);
    ASSERT_TRUE(sway.screenshot(during_png));
    ASSERT_TRUE(mic.play(wav));
    ASSERT_TRUE(hotkey.release());

    // A busy test machine makes full-size engine passes slow.
    ASSERT_TRUE(peer.wait_for_entry(kSentenceModelText, 180s)) << peer.log_text() << seen().dump() << app.log();
    EXPECT_TRUE(eventually(
        [&] { return testsupport::read_wayland_clipboard(sway_env, "text/plain;charset=utf-8") == "copied before"; },
        10s))
        << testsupport::read_wayland_clipboard(sway_env, "text/plain;charset=utf-8");
    EXPECT_EQ(testsupport::read_wayland_clipboard(sway_env, "image/png"), png);
    focus.finish();
    EXPECT_GT(focus.samples(), 5);
    EXPECT_EQ(focus.seen(), std::set<std::string>{kTargetId}) << "the target lost the focus at some point";
    EXPECT_EQ(peer.log_text().find("focus-out"), std::string::npos) << peer.log_text();

    // The pill showed at the top centre while recording.
    const auto before = testsupport::Image::load_png(before_png);
    const auto during = testsupport::Image::load_png(during_png);
    ASSERT_GT(before.width, 0);
    EXPECT_GT(changed_share(before, during, before.width / 2 - 40, 48, 80, 28), 0.5)
        << "no pill at the top centre: see " << during_png;
    EXPECT_LT(changed_share(before, during, 0, 300, before.width, before.height - 300), 0.01)
        << "more than the pill changed: see " << during_png;

    const auto history_path = home.data_dir() / "history.json";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(history_path); }, 20s));
    const json h = json::parse(testsupport::read_all(history_path), nullptr, false);
    ASSERT_TRUE(h.is_array() && h.size() == 1u) << h.dump();
    EXPECT_EQ(h[0].value("text", ""), kSentenceModelText);
    EXPECT_EQ(h[0].value("provider", ""), "local");
    EXPECT_EQ(h[0].value("app", ""), kTargetId);
    ASSERT_TRUE(eventually([&] { return seen().value("hud", json::array()).size() >= 3; }, 10s));
    EXPECT_EQ(seen().value("hud", json::array()), json({"listening", "thinking", "done"}));
    if (hotkey.route == "command") {
      // A binding that reached the application is the hotkey working.
      EXPECT_FALSE(card_before);
      EXPECT_EQ(invoke("get_permissions").value("input_monitoring", false), true);
    }
    EXPECT_TRUE(app.process().running()) << app.log();
  }

  testsupport::TempDir dir;
  testsupport::VirtualMic mic;
  testsupport::AppHome home;
  std::filesystem::path wav;
  std::string png;
};

TEST_F(WaylandDictationApp, HeldThroughSwaysKeyBindingTheSentenceLandsInANativeEntry) {
  SKIP_WITHOUT_SWAY();
  ASSERT_NO_FATAL_FAILURE(prepare());
  // The bindings run the small command; in a user's session the compositor
  // and the application share one runtime folder, here the home's.
  const std::string hotkey =
      "env XDG_RUNTIME_DIR=" + (home.path() / "run").string() + " " + testsupport::hotkey_binary().string();
  testsupport::SwaySession sway({.config_lines = {"bindsym --no-repeat Control_R exec " + hotkey + " press",
                                                  "bindsym --release Control_R exec " + hotkey + " release"}});
  ASSERT_TRUE(sway.ok()) << sway.error();
  dictate(sway, {}, {.route = "command",
                     .press = [&] { return sway.key_down("Control_R"); },
                     .release = [&] { return sway.key_up("Control_R"); }});
}

TEST_F(WaylandDictationApp, HeldThroughTheShortcutPortalTheSentenceLandsInANativeEntry) {
  SKIP_WITHOUT_SWAY();
  testsupport::PortalBed portal;
  if (portal.missing_tools()) GTEST_SKIP() << portal.error();
  ASSERT_EQ(portal.error(), "");
  ASSERT_NO_FATAL_FAILURE(prepare());
  testsupport::SwaySession sway;
  ASSERT_TRUE(sway.ok()) << sway.error();
  auto session = [&] {
    const auto s = portal.sessions();
    return s.empty() ? std::string() : s.back();
  };
  auto bound = [&] {
    for (const auto& s : portal.bound()) {
      if (s.id == "right-control") return true;
    }
    return false;
  };
  dictate(sway, {{"DBUS_SESSION_BUS_ADDRESS", portal.bus_address()}},
          {.route = "portal",
           .ready = [&] { return !session().empty() && bound(); },
           .press =
               [&] {
                 // The desktop's key repeat sends more activations.
                 for (int i = 0; i < 3; ++i) portal.activate(session(), "right-control");
                 return true;
               },
           .release =
               [&] {
                 portal.deactivate(session(), "right-control");
                 return true;
               }});
}

#ifdef QUILLORA_HAVE_KWIN_BED

// KWin with its own portal: the hotkey's chord (Ctrl+Alt+J for Right Control)
// is held on KWin's keyboard, and the real KDE GlobalShortcuts backend hands
// it to the application as press and release; the words land in a native
// entry through the RemoteDesktop portal, the user's text and picture come
// back, the entry keeps the focus and the pill shows while recording.
// `late`: the portal comes up only after the application has started, as in
// a login with many programs started at once.
void dictate_on_kwin(testsupport::KwinSession& kwin, bool late, testsupport::TempDir& dir,
                     testsupport::VirtualMic& mic, testsupport::AppHome& home, const std::filesystem::path& wav,
                     const std::string& png) {
  testsupport::EnvChanges env;
  env["WAYLAND_DISPLAY"] = (kwin.runtime_dir() / kwin.socket()).string();
  env["DISPLAY"] = std::nullopt;
  env["PULSE_SERVER"] = mic.environment().at("PULSE_SERVER");
  testsupport::AppInstance app(kwin.environment(), home, {.args = {"--autostart"}, .env = env});
  auto overlay = app.page("/overlay.html", 60s);
  ASSERT_TRUE(overlay) << overlay.error() << app.log();
  ASSERT_EQ((*overlay)->call(testsupport::kHudRecorder).value("ok", json()), true);
  auto seen = [&] {
    auto v = (*overlay)->evaluate("window.__local");
    return v ? *v : json::object();
  };
  auto route_now = [&] { return (*overlay)->call("return await invoke('get_hotkey_route');").value("ok", json()); };
  json route = route_now();
  if (late) {
    // Without a portal nothing hears the chord; the cards say so.
    ASSERT_NE(route.value("route", ""), "portal") << route.dump() << app.log();
    const json cards = (*overlay)->call("return await invoke('get_permissions');").value("ok", json());
    EXPECT_EQ(cards.value("input_monitoring", true), false) << cards.dump();
    ASSERT_TRUE(kwin.start_portal()) << kwin.log_text();
    // Followed with no restart.
    ASSERT_TRUE(eventually([&] { return (route = route_now()).value("route", "") == "portal"; }, 20s, 200ms))
        << route.dump() << app.log() << kwin.log_text();
  }
  ASSERT_EQ(route.value("route", ""), "portal") << route.dump() << app.log();
  EXPECT_EQ(route["chords"][3], "Ctrl+Alt+J");
  // The user's application, with the focus and the clipboard.
  testsupport::GtkPeer peer({.copy_text = "copied before", .copy_png = dir.path() / "user.png", .app_id = kTargetId},
                            testsupport::extra_env(kwin.environment()), dir.path() / "peer.log");
  ASSERT_TRUE(peer.wait_ready(30s)) << peer.log_text();
  const auto kwin_env = kwin.environment();
  ASSERT_TRUE(eventually([&] { return testsupport::read_wayland_clipboard(kwin_env, "image/png") == png; }, 10s));
  std::string why_not;
  const auto before = kwin.screenshot(&why_not);
  ASSERT_GT(before.width, 0) << why_not;
  auto press = [&] {
    for (const char* key : {"Control_L", "Alt_L", "j"}) {
      if (!kwin.key_down(key)) return false;
    }
    return true;
  };
  auto release = [&] {
    for (const char* key : {"j", "Alt_L", "Control_L"}) {
      if (!kwin.key_up(key)) return false;
    }
    return true;
  };
  // The application's portal session is ready some time after its start,
  // and nothing tells when: the chord is held again until a recording runs.
  bool recording = false;
  for (int attempt = 0; attempt < 6 && !recording; ++attempt) {
    ASSERT_TRUE(press());
    recording = eventually([&] { return seen().value("levels", 0) > 0; }, 5s, 50ms);
    if (!recording) {
      ASSERT_TRUE(release());
    }
  }
  ASSERT_TRUE(recording) << seen().dump() << app.log() << kwin.log_text();
  // The pill's entrance is over after a moment.
  std::this_thread::sleep_for(800ms);
  const auto during = kwin.screenshot(&why_not);
  during.save_png(artifacts() / "dictation-kwin.png");
  ASSERT_TRUE(mic.play(wav));
  ASSERT_TRUE(release());

  const auto history_path = home.data_dir() / "history.json";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(history_path); }, 180s)) << seen().dump() << app.log();
  const json h = json::parse(testsupport::read_all(history_path), nullptr, false);
  ASSERT_TRUE(h.is_array() && h.size() == 1u) << h.dump();
  EXPECT_EQ(h[0].value("text", ""), kSentenceModelText);
  // KWin lists no toplevels for other clients: no name rather than a wrong one.
  EXPECT_EQ(h[0].value("app", "?"), "");
  // KWin 5.27 offers ordinary clients no virtual keyboard: the paste keys go
  // through the RemoteDesktop portal, whose consent KDE's backend gives here.
  ASSERT_TRUE(eventually([&] { return seen().value("hud", json::array()).size() >= 3; }, 10s));
  EXPECT_EQ(seen().value("hud", json::array()), json({"listening", "thinking", "done"})) << app.log();
  EXPECT_TRUE(peer.wait_for_entry(kSentenceModelText, 30s)) << peer.log_text() << app.log();
  EXPECT_EQ(peer.log_text().find("focus-out"), std::string::npos) << "the target lost the focus\n" << peer.log_text();
  EXPECT_TRUE(eventually(
      [&] { return testsupport::read_wayland_clipboard(kwin_env, "text/plain;charset=utf-8") == "copied before"; },
      10s))
      << testsupport::read_wayland_clipboard(kwin_env, "text/plain;charset=utf-8");
  EXPECT_EQ(testsupport::read_wayland_clipboard(kwin_env, "image/png"), png);

  // The pill showed at the top centre while recording.
  ASSERT_GT(during.width, 0) << why_not;
  EXPECT_GT(changed_share(before, during, before.width / 2 - 40, 48, 80, 28), 0.5)
      << "no pill at the top centre: see " << artifacts() / "dictation-kwin.png";
  EXPECT_LT(changed_share(before, during, 0, 300, before.width, before.height - 300), 0.01)
      << "more than the pill changed: see " << artifacts() / "dictation-kwin.png";
  EXPECT_TRUE(app.process().running()) << app.log();
}

TEST_F(WaylandDictationApp, HeldThroughKdesShortcutPortalOnKwinTheSentenceIsDictated) {
  SKIP_WITHOUT_KWIN();
  ASSERT_NO_FATAL_FAILURE(prepare());
  testsupport::KwinSession kwin;
  ASSERT_TRUE(kwin.ok()) << kwin.error();
  // As on a Plasma desktop, the portal runs before the application starts
  // (started cold on a busy machine, it outlasts the start's short wait).
  std::string why;
  ASSERT_GE(kwin.portal_version("org.freedesktop.portal.GlobalShortcuts", &why), 1u) << why << kwin.log_text();
  dictate_on_kwin(kwin, false, dir, mic, home, wav, png);
}

TEST_F(WaylandDictationApp, OnKwinAPortalThatComesAfterTheApplicationHearsTheChordAndPastesWithNoRestart) {
  SKIP_WITHOUT_KWIN();
  ASSERT_NO_FATAL_FAILURE(prepare());
  testsupport::KwinSession kwin({.portal_on_demand = false});
  ASSERT_TRUE(kwin.ok()) << kwin.error();
  dictate_on_kwin(kwin, true, dir, mic, home, wav, png);
}

#endif  // QUILLORA_HAVE_KWIN_BED

}  // namespace
