// A dictation on a GNOME-like desktop: the built application under a
// headless Mutter with XWayland, which offers no layer-shell, no virtual
// keyboard and no data-control. The application's windows are X11 ones
// through XWayland, the clipboard is the X11 one, and the paste keys go
// through the RemoteDesktop portal: the real frontend, with a test backend
// that asks for the consent and hands the keys on to Mutter's own
// remote-desktop interface. The hotkey is held through the same backend's
// GlobalShortcuts, speech is played into a virtual microphone, and the
// model's sentence lands in a GTK3 field (native, or through XWayland) whose
// clipboard (a text and a picture) comes back afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "dictation/paste.hpp"
#include "support/app_instance.hpp"
#include "support/display.hpp"
#include "support/eventually.hpp"
#include "support/gtk_peer.hpp"
#include "support/mutter_session.hpp"
#include "support/page_steps.hpp"
#include "support/portal_bed.hpp"
#include "support/sentence_model.hpp"
#include "support/temp_dir.hpp"
#include "support/value_watch.hpp"
#include "support/virtual_mic.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::eventually;
using testsupport::kSentenceModelText;

constexpr const char* kTargetId = "quillora.gnome-target";
constexpr const char* kShortcut = "right-control";

std::filesystem::path artifacts() {
  auto dir = std::filesystem::path(QUILLORA_BINARY_DIR) / "test-artifacts" / "gnome";
  std::filesystem::create_directories(dir);
  return dir;
}

// What an X11 client of XWayland sees: `env` is the session's.
std::string x11_output(const testsupport::EnvChanges& env, const std::vector<std::string>& argv) {
  std::string out;
  if (testsupport::run_command(argv, env, 10s, &out) != 0) return "";
  return out;
}

// The X11 window Mutter calls active: none (0x0) while a native Wayland
// window has the focus, so a change from the first sample is a window (the
// application's pill) that took the focus.
std::string active_x11_window(const testsupport::EnvChanges& env) {
  static const std::regex id(R"(window id # (0x[0-9a-f]+))");
  const std::string out = x11_output(env, {"xprop", "-root", "_NET_ACTIVE_WINDOW"});
  std::smatch m;
  return std::regex_search(out, m, id) ? m[1].str() : "?";
}

class GnomeDictationApp : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_MUTTER();
    // What the test reads through XWayland with.
    for (const char* tool : {"xdotool", "xprop", "xwininfo", "import", "xclip"}) {
      if (testsupport::find_tool(tool).empty())
        GTEST_SKIP() << "the Mutter dictation tests need " << tool << " (scripts/deps installs it)";
    }
    gnome = std::make_unique<testsupport::MutterSession>();
    portal = std::make_unique<testsupport::PortalBed>();
    if (portal->missing_tools()) GTEST_SKIP() << portal->error();
    ASSERT_EQ(portal->error(), "");
    ASSERT_TRUE(gnome->ok()) << gnome->error();
    ASSERT_FALSE(gnome->x11_display().empty()) << gnome->log_text();
    // As GNOME's own backend does: the keys the application sends through
    // the portal are Mutter's remote-desktop keys.
    portal->forward_keysyms([this](int32_t keysym, bool down) { return gnome->keysym(keysym, down); });
    x11_env = gnome->environment();

    ASSERT_TRUE(mic.ok()) << mic.error();
    ASSERT_TRUE(mic.keep_warm());
    wav = testsupport::speech_wav("please write this down for me", dir.path());
    ASSERT_FALSE(wav.empty());
    png = testsupport::make_png(dir.path() / "user.png", "teal");
    ASSERT_FALSE(png.empty());
    ASSERT_TRUE(testsupport::use_base_sentence_model(home.data_dir()));
  }

  // The application on the Mutter desktop, with the portal bed's bus as its
  // session bus; its overlay page recording what the pill is told. Without
  // `portal_up`, the portal is not serving yet.
  void start_app(bool portal_up = true) {
    testsupport::EnvChanges env;
    // The home's runtime folder replaces Mutter's.
    env["WAYLAND_DISPLAY"] = (gnome->runtime_dir() / gnome->socket()).string();
    env["DBUS_SESSION_BUS_ADDRESS"] = portal->bus_address();
    env["PULSE_SERVER"] = mic.environment().at("PULSE_SERVER");
    app = std::make_unique<testsupport::AppInstance>(gnome->environment(), home,
                                                     testsupport::AppOptions{.args = {"--autostart"}, .env = env});
    auto page = app->page("/overlay.html", 60s);
    ASSERT_TRUE(page) << page.error() << app->log();
    overlay = std::move(*page);
    ASSERT_EQ(overlay->call(testsupport::kHudRecorder).value("ok", json()), true);
    // What the probe found: a GNOME-like desktop, with neither a layer shell
    // nor a virtual keyboard, and both portals.
    ASSERT_TRUE(eventually([&] { return app->log().find("[session] wayland") != std::string::npos; }, 10s));
    const std::string log = app->log();
    for (const char* found : {"layer-shell=no", "virtual-keyboard=no", "wlr-data-control=no", "ext-data-control=no",
                              "xwayland :"}) {
      EXPECT_NE(log.find(found), std::string::npos) << found << "\n" << log;
    }
    for (const char* offered : {"portal-global-shortcuts=no", "portal-remote-desktop=no"}) {
      EXPECT_EQ(log.find(offered) == std::string::npos, portal_up) << offered << "\n" << log;
    }
    if (!portal_up) {
      ASSERT_NE(invoke("get_hotkey_route").value("route", ""), "portal");
      return;
    }
    const json route = invoke("get_hotkey_route");
    ASSERT_EQ(route.value("route", ""), "portal") << route.dump() << app->log();
    ASSERT_TRUE(eventually([&] { return !session().empty() && bound(); }, 30s, 50ms)) << portal->log() << app->log();
  }

  // The user's application (native unless `backend` says "x11"), with the
  // focus and the clipboard (which X11 clients, the application among them,
  // read through XWayland).
  void start_target(const std::string& backend = "wayland") {
    auto env = testsupport::extra_env(gnome->environment());
    env["GDK_BACKEND"] = backend;
    peer = std::make_unique<testsupport::GtkPeer>(
        testsupport::GtkPeerOptions{.copy_text = "copied before", .copy_png = dir.path() / "user.png",
                                    .app_id = kTargetId},
        env, dir.path() / "peer.log");
    ASSERT_TRUE(peer->wait_ready(30s)) << peer->log_text() << gnome->log_text();
    ASSERT_TRUE(eventually([&] { return clipboard("image/png") == png; }, 10s)) << clipboard("TARGETS");
  }

  json seen() {
    auto v = overlay->evaluate("window.__local");
    return v ? *v : json::object();
  }
  json invoke(const std::string& command) {
    return overlay->call("return await invoke('" + command + "');").value("ok", json());
  }
  std::string session() {
    const auto s = portal->sessions();
    return s.empty() ? std::string() : s.back();
  }
  bool bound() {
    for (const auto& s : portal->bound()) {
      if (s.id == kShortcut) return true;
    }
    return false;
  }
  std::string clipboard(const std::string& target) {
    return testsupport::read_clipboard(testsupport::extra_env(x11_env), target);
  }

  // The pill's X11 window through XWayland (Mutter's headless screen has no
  // screenshot interface without the Shell), captured to `png`; where on
  // the screen its pill is drawn, and what share of that rectangle is drawn
  // over the window's empty corner.
  struct PillShot {
    int centre_x = -1;
    int top = -1;
    double drawn = -1;
  };
  PillShot capture_pill(const std::filesystem::path& png) {
    PillShot shot;
    const std::string ids =
        x11_output(x11_env, {"xdotool", "search", "--onlyvisible", "--name", "^Quillora Overlay$"});
    const std::string id = ids.substr(0, ids.find('\n'));
    if (id.empty()) return shot;
    if (testsupport::run_command({"import", "-window", id, png.string()}, x11_env, 20s) != 0) return shot;
    const std::string info = x11_output(x11_env, {"xwininfo", "-id", id});
    std::smatch m;
    int wx = 0, wy = 0;
    if (std::regex_search(info, m, std::regex(R"(Absolute upper-left X:\s+(-?\d+))"))) wx = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))"))) wy = std::stoi(m[1]);
    auto box = overlay->evaluate(
        "(() => { const r = document.getElementById('pill').getBoundingClientRect();"
        " return [r.left, r.top, r.width, r.height].map(Math.round); })()");
    if (!box || !box->is_array() || box->size() != 4u) return shot;
    const int left = (*box)[0], top = (*box)[1], width = (*box)[2], height = (*box)[3];
    const auto img = testsupport::Image::load_png(png);
    if (img.width < left + width || img.height < top + height || width <= 0 || height <= 0) return shot;
    shot.centre_x = wx + left + width / 2;
    shot.top = wy + top;
    shot.drawn = 1.0 - img.share_of(img.at(0, img.height - 1), left, top, width, height, 16);
    return shot;
  }

  // Holds the hotkey through the portal, speaks, releases; the pill is
  // captured while recording.
  void dictate(const std::string& name) {
    const std::string s = session();
    // The desktop's key repeat sends more activations.
    for (int i = 0; i < 3; ++i) portal->activate(s, kShortcut);
    ASSERT_TRUE(eventually([&] { return seen().value("levels", 0) > levels_before; }, 30s, 50ms))
        << seen().dump() << app->log();
    // The pill's entrance is over after a moment.
    std::this_thread::sleep_for(800ms);
    pill = capture_pill(artifacts() / ("recording-" + name + ".png"));
    ASSERT_TRUE(mic.play(wav));
    portal->deactivate(s, kShortcut);
  }

  std::vector<json> history() {
    const auto path = home.data_dir() / "history.json";
    if (!std::filesystem::exists(path)) return {};
    const json h = json::parse(testsupport::read_all(path), nullptr, false);
    return h.is_array() ? std::vector<json>(h.begin(), h.end()) : std::vector<json>{};
  }

  testsupport::TempDir dir;
  testsupport::VirtualMic mic;
  testsupport::AppHome home;
  std::filesystem::path wav;
  std::string png;
  // Mutter outlives the portal bed that forwards keys to it, and both
  // outlive the application and the target.
  std::unique_ptr<testsupport::MutterSession> gnome;
  std::unique_ptr<testsupport::PortalBed> portal;
  testsupport::EnvChanges x11_env;
  std::unique_ptr<testsupport::AppInstance> app;
  std::unique_ptr<testsupport::PageInspector> overlay;
  std::unique_ptr<testsupport::GtkPeer> peer;
  int levels_before = 0;
  PillShot pill;
};

// The target is a native GTK3 app, and one running through XWayland as many
// apps on GNOME do.
class GnomeDictationAppPerTarget : public GnomeDictationApp, public testing::WithParamInterface<const char*> {};

TEST_P(GnomeDictationAppPerTarget, HeldThroughTheShortcutPortalTheSentenceLandsThroughRemoteControl) {
  const std::string backend = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_app());
  ASSERT_NO_FATAL_FAILURE(start_target(backend));
  // Nothing is asked before the first paste (the guide was done long ago).
  EXPECT_EQ(portal->remote_control_prompts(), 0);

  testsupport::ValueWatch focus([&] { return active_x11_window(x11_env); });
  ASSERT_TRUE(eventually([&] { return focus.samples() > 0; }, 10s));
  const std::string target_window = *focus.seen().begin();
  if (backend == "wayland") {
    EXPECT_EQ(target_window, "0x0");
  } else {
    EXPECT_NE(target_window, "0x0");
  }
  ASSERT_NO_FATAL_FAILURE(dictate(backend + "-first"));
  // A busy test machine makes full-size engine passes slow.
  ASSERT_TRUE(peer->wait_for_entry(kSentenceModelText, 180s)) << peer->log_text() << seen().dump() << app->log();
  EXPECT_TRUE(eventually([&] { return clipboard("UTF8_STRING") == "copied before"; }, 10s))
      << clipboard("UTF8_STRING");
  EXPECT_EQ(clipboard("image/png"), png);
  // The consent was asked at the first paste, once.
  EXPECT_EQ(portal->remote_control_prompts(), 1);

  // The pill showed at the top centre of the 1280 x 800 screen.
  EXPECT_GT(pill.drawn, 0.5) << "no pill drawn: see " << artifacts();
  EXPECT_NEAR(pill.centre_x, 640, 40);
  EXPECT_GE(pill.top, 0);
  EXPECT_LT(pill.top, 150);

  ASSERT_TRUE(eventually([&] { return seen().value("hud", json::array()).size() >= 3; }, 10s));
  EXPECT_EQ(seen().value("hud", json::array()), json({"listening", "thinking", "done"})) << app->log();
  ASSERT_TRUE(eventually([&] { return history().size() == 1u; }, 20s));
  EXPECT_EQ(history()[0].value("text", ""), kSentenceModelText);
  EXPECT_EQ(history()[0].value("provider", ""), "local");
  // GNOME names no frontmost app to other clients: no name, never a stale one.
  EXPECT_EQ(history()[0].value("app", "?"), "");

  // The second dictation pastes without asking again.
  levels_before = seen().value("levels", 0);
  ASSERT_NO_FATAL_FAILURE(dictate(backend + "-second"));
  const std::string twice = std::string(kSentenceModelText) + kSentenceModelText;
  ASSERT_TRUE(peer->wait_for_entry(twice, 180s)) << peer->log_text() << seen().dump() << app->log();
  EXPECT_TRUE(eventually([&] { return clipboard("UTF8_STRING") == "copied before"; }, 10s))
      << clipboard("UTF8_STRING");
  EXPECT_EQ(portal->remote_control_prompts(), 1);
  EXPECT_EQ(portal->remote_control_sessions().size(), 1u);
  EXPECT_EQ(portal->keysyms().size(), 8u) << "Ctrl+V twice";

  focus.finish();
  EXPECT_GT(focus.samples(), 5);
  EXPECT_EQ(focus.seen(), std::set<std::string>{target_window}) << "a window took the focus at some point";
  EXPECT_EQ(peer->log_text().find("focus-out"), std::string::npos) << peer->log_text();
  EXPECT_TRUE(app->process().running()) << app->log();
}

// The portal serves only after the application has started (a login where it
// comes late): the hotkey and the paste take it with no restart.
TEST_F(GnomeDictationApp, APortalThatComesAfterTheApplicationHearsTheShortcutAndPastesWithNoRestart) {
  portal->stop_frontend();
  ASSERT_NO_FATAL_FAILURE(start_app(/*portal_up=*/false));
  ASSERT_TRUE(portal->start_frontend()) << portal->error();
  ASSERT_TRUE(eventually([&] { return invoke("get_hotkey_route").value("route", "") == "portal"; }, 20s, 200ms))
      << app->log();
  ASSERT_TRUE(eventually([&] { return !session().empty() && bound(); }, 30s, 50ms)) << portal->log() << app->log();
  ASSERT_NO_FATAL_FAILURE(start_target());
  ASSERT_NO_FATAL_FAILURE(dictate("late-portal"));
  ASSERT_TRUE(peer->wait_for_entry(kSentenceModelText, 180s)) << peer->log_text() << seen().dump() << app->log();
  EXPECT_TRUE(eventually([&] { return clipboard("UTF8_STRING") == "copied before"; }, 10s))
      << clipboard("UTF8_STRING");
  EXPECT_EQ(portal->remote_control_prompts(), 1);
  ASSERT_TRUE(eventually([&] { return seen().value("hud", json::array()).size() >= 3; }, 10s));
  EXPECT_EQ(seen().value("hud", json::array()), json({"listening", "thinking", "done"})) << app->log();
}

INSTANTIATE_TEST_SUITE_P(Targets, GnomeDictationAppPerTarget, testing::Values("wayland", "x11"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "x11" ? std::string("XWayland") : std::string("Native");
                         });

TEST_F(GnomeDictationApp, ARefusedRemoteControlLeavesTheTextOnTheClipboardAndThePillSaysSo) {
  portal->refuse_remote_control(true);
  ASSERT_NO_FATAL_FAILURE(start_app());
  ASSERT_NO_FATAL_FAILURE(start_target());
  ASSERT_NO_FATAL_FAILURE(dictate("refused"));

  const json expected = {"listening", "thinking", std::string("error:") + std::string(dictation::kPasteFailedText)};
  ASSERT_TRUE(eventually([&] { return seen().value("hud", json::array()).size() >= 3; }, 180s))
      << seen().dump() << app->log();
  EXPECT_EQ(seen().value("hud", json::array()), expected) << app->log();
  EXPECT_EQ(portal->remote_control_prompts(), 1);
  EXPECT_TRUE(portal->keysyms().empty());
  // The words wait on the clipboard for the user's own paste.
  EXPECT_EQ(clipboard("UTF8_STRING"), kSentenceModelText);
  EXPECT_FALSE(peer->entry_changed()) << peer->log_text();
  ASSERT_TRUE(eventually([&] { return history().size() == 1u; }, 20s));
  EXPECT_EQ(history()[0].value("text", ""), kSentenceModelText);
  EXPECT_TRUE(app->process().running()) << app->log();
}

}  // namespace
