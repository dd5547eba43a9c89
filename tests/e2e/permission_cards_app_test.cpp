// The permission cards as the running application shows them on each desktop
// the test beds can run: an X server, a headless Sway, a headless KWin with
// its own portals and a headless Mutter (GNOME's compositor) with XWayland,
// once with no portal at all (GNOME 43 without its portal back end) and once
// with remote control and shortcuts from a portal of the test's own. The
// application's own session probe decides; the Settings page's rows, the
// settings screen's hotkey line and the home status card are read as shown.
#include <gtest/gtest.h>

#include <fstream>

#include "store/settings.hpp"
#include "support/app_instance.hpp"
#include "support/eventually.hpp"
#include "support/page_steps.hpp"
#include "support/portal_bed.hpp"
#include "support/mutter_session.hpp"
#include "support/sway_session.hpp"
#include "support/temp_dir.hpp"
#ifdef QUILLORA_HAVE_KWIN_BED
#include "support/kwin_session.hpp"
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::eventually;

// What the Settings page shows: each permission row's text as rendered,
// the hotkey line under the shortcuts ("" when hidden), the status card's
// title.
struct Shown {
  std::string microphone, paste, hotkey, route, status;
  std::string dump() const {
    return "paste: " + paste + "\nhotkey: " + hotkey + "\nroute: " + route + "\nstatus: " + status;
  }
};

constexpr const char* kRead = R"js(
  document.querySelector('.sidebar [data-page="settings"]').click();
  const rows = () => [...document.querySelectorAll('#settings-permissions .perm-row')];
  const sleep = () => new Promise((r) => setTimeout(r, 50));
  while (rows().length !== 3) await sleep();
  // The engine (signed in, the cloud) counts as ready once the account's
  // state has come; until then the card speaks of the model.
  const line = document.getElementById('status-line');
  for (let i = 0; i < 200 && line.textContent === 'Download a speech model to start.'; i++) await sleep();
  const route = document.getElementById('settings-hotkey-route');
  const text = (el) => el.innerText.replace(/\s+/g, ' ').trim();
  return {
    rows: rows().map(text),
    route: route.hidden ? '' : text(route),
    status: document.getElementById('status-title').textContent,
  };
)js";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class PermissionCardsApp : public testing::Test {
 protected:
  void SetUp() override {
    // Signed in with the cloud engine: the engine is ready, so the status
    // card speaks of the permissions alone.
    home.write_offline_session("ana@example.com", "Ana");
    store::Settings settings;
    settings.onboarded = true;
    settings.hotkey = store::Hotkey::RightControl;
    settings.stt_provider = store::SttProvider::Sarvam;
    ASSERT_TRUE(store::write_settings_file(home.data_dir() / "settings.json", settings));
  }

  // The page's rows, read once the permissions came (the row texts change
  // only with a fetch: opening the page again fetches again).
  Shown read(testsupport::AppInstance& app) {
    if (!page) {
      auto p = app.page("/index.html", 60s);
      EXPECT_TRUE(p) << p.error() << app.log();
      if (!p) return {};
      page = std::move(*p);
      EXPECT_TRUE(testsupport::wait_for(*page, "!document.getElementById('app').hidden", 30s)) << app.log();
    }
    const json got = page->call(kRead, 30s);
    const json v = got.value("ok", json::object());
    EXPECT_TRUE(v.contains("rows")) << got.dump() << app.log();
    Shown s;
    const json rows = v.value("rows", json::array());
    if (rows.size() == 3) {
      s.microphone = rows[0];
      s.paste = rows[1];
      s.hotkey = rows[2];
    }
    s.route = v.value("route", "");
    s.status = v.value("status", "");
    return s;
  }

  // `quillora --hotkey <what>` run in the desktop's session, as its shortcut
  // or binding runs it; its exit status.
  std::optional<int> hotkey_command(const testsupport::EnvChanges& desktop, const testsupport::EnvChanges& env,
                                    const std::string& what) {
    testsupport::AppInstance sender(desktop, home, {.args = {"--hotkey", what}, .inspector = false, .env = env});
    return sender.process().wait(20s);
  }

  // Until the page shows `want` in the hotkey row (a command reached the
  // running copy on its own thread).
  bool hotkey_row_shows(testsupport::AppInstance& app, const std::string& want, Shown& last) {
    return eventually([&] { last = read(app); return has(last.hotkey, want); }, 20s, 200ms);
  }

  // The application's variables on this GNOME, with the session bus given.
  static testsupport::EnvChanges on_bus(testsupport::MutterSession& gnome, const std::string& bus_address) {
    testsupport::EnvChanges env;
    env["WAYLAND_DISPLAY"] = (gnome.runtime_dir() / gnome.socket()).string();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
    return env;
  }

  // GNOME's compositor, a portal of the test's own on its bus (its frontend
  // started later unless `portal_now`) and the application on both. The
  // caller returns when this skipped or failed.
  void start_with_portal(bool portal_now = true) {
    SKIP_WITHOUT_MUTTER();
    portal_.emplace(portal_now);
    if (portal_->missing_tools()) GTEST_SKIP() << portal_->error();
    ASSERT_EQ(portal_->error(), "");
    gnome_.emplace();
    ASSERT_TRUE(gnome_->ok()) << gnome_->error();
    app_.emplace(gnome_->environment(), home, testsupport::AppOptions{.env = on_bus(*gnome_, portal_->bus_address())});
  }

  testsupport::AppHome home;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::PageInspector> page;
  // Set by start_with_portal; the application goes first, the portal last.
  std::optional<testsupport::PortalBed> portal_;
  std::optional<testsupport::MutterSession> gnome_;
  std::optional<testsupport::AppInstance> app_;
};

// A bus with no services at all: no portal answers, none is started.
class BareBus {
 public:
  explicit BareBus(const std::filesystem::path& dir) {
    const auto socket = dir / "bare-bus";
    {
      std::ofstream(dir / "bare-bus.conf")
          << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" + socket.string() +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                 "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    bus_ = testsupport::ChildProcess({"dbus-daemon", "--nofork", "--config-file=" + (dir / "bare-bus.conf").string()},
                                     {}, dir / "bare-bus.log");
    if (eventually([&] { return std::filesystem::exists(socket); }, 10s)) address_ = "unix:path=" + socket.string();
  }
  const std::string& address() const { return address_; }

 private:
  testsupport::ChildProcess bus_;
  std::string address_;
};

}  // namespace

TEST_F(PermissionCardsApp, OnAnXServerEveryCardIsGrantedAndNamesNoMechanism) {
  testsupport::VirtualDisplay desk;
  ASSERT_TRUE(desk.ok()) << desk.error();
  testsupport::AppInstance app(desk, home, {.env = {{"QUILLORA_SESSION", "x11"}}});
  const Shown s = read(app);
  EXPECT_EQ(s.paste, "Can paste text anywhere — Types your words into the app you're using. ✓") << s.dump();
  EXPECT_EQ(s.hotkey, "Can hear your shortcut — Notices when you hold the dictation key. ✓") << s.dump();
  EXPECT_EQ(s.route, "") << s.dump();
  EXPECT_EQ(s.status, "Ready to dictate") << s.dump();
}

// Sway with no portal: the virtual keyboard pastes; the hotkey waits for a
// binding of Sway's, and the first command that arrives shows it working.
TEST_F(PermissionCardsApp, OnSwayThePasteIsGrantedAndTheHotkeyWaitsForABinding) {
  SKIP_WITHOUT_SWAY();
  unsetenv("DISPLAY");
  testsupport::SwaySession sway;
  ASSERT_TRUE(sway.ok()) << sway.error();
  testsupport::EnvChanges env;
  env["WAYLAND_DISPLAY"] = (sway.runtime_dir() / sway.socket()).string();
  env["DISPLAY"] = std::nullopt;
  testsupport::AppInstance app(sway.environment(), home, {.env = env});
  Shown s = read(app);
  EXPECT_EQ(s.paste, "Can paste text anywhere — Types your words into the app you're using. Presses Ctrl+V with your desktop's virtual keyboard. ✓")
      << s.dump();
  EXPECT_TRUE(has(s.hotkey, "Hears no key yet.")) << s.dump();
  EXPECT_TRUE(has(s.hotkey, "sudo usermod -aG input $USER")) << s.dump();
  // The binding runs quillora-hotkey beside the running program by its full
  // path: no search path finds it here.
  const std::string program = testsupport::hotkey_binary().string();
  EXPECT_TRUE(has(s.hotkey, "\"bindsym --no-repeat Control_R exec " + program + " press\"")) << s.dump();
  EXPECT_TRUE(has(s.hotkey, "\"bindsym --release Control_R exec " + program + " release\"")) << s.dump();
  EXPECT_TRUE(s.hotkey.ends_with(" Grant")) << s.dump();
  EXPECT_EQ(s.status, "Setup needed") << s.dump();
  EXPECT_TRUE(has(s.route, program + " press")) << s.dump();

  // The binding's release (a release while up changes nothing else).
  ASSERT_EQ(hotkey_command(sway.environment(), env, "release"), std::optional<int>(0));
  ASSERT_TRUE(hotkey_row_shows(app, " ✓", s)) << s.dump() << app.log();
  EXPECT_TRUE(has(s.hotkey, "Hears the key through your desktop's shortcut running")) << s.dump();
  EXPECT_EQ(s.status, "Ready to dictate") << s.dump();
}

#ifdef QUILLORA_HAVE_KWIN_BED
// KWin with the KDE portals: the shortcut portal hears the key; remote
// control is still to be asked, which the card says without calling it a
// fault.
TEST_F(PermissionCardsApp, OnKwinTheShortcutPortalHearsTheKeyAndRemoteControlIsStillToAsk) {
  SKIP_WITHOUT_KWIN();
  testsupport::KwinSession kwin;
  ASSERT_TRUE(kwin.ok()) << kwin.error();
  std::string why;
  ASSERT_GE(kwin.portal_version("org.freedesktop.portal.GlobalShortcuts", &why), 1u) << why << kwin.log_text();
  testsupport::EnvChanges env;
  env["WAYLAND_DISPLAY"] = (kwin.runtime_dir() / kwin.socket()).string();
  env["DISPLAY"] = std::nullopt;
  testsupport::AppInstance app(kwin.environment(), home, {.env = env});
  const Shown s = read(app);
  EXPECT_TRUE(has(s.paste, "Presses Ctrl+V through your desktop's remote control.")) << s.dump();
  EXPECT_TRUE(has(s.paste, "Click Allow and allow the remote-control prompt")) << s.dump();
  EXPECT_TRUE(s.paste.ends_with(" Grant")) << s.dump();
  EXPECT_EQ(s.hotkey, "Can hear your shortcut — Notices when you hold the dictation key. Hears Ctrl+Alt+J through your desktop's shortcut settings. ✓")
      << s.dump();
  EXPECT_TRUE(has(s.route, "On this desktop, hold Ctrl+Alt+J.")) << s.dump();
  EXPECT_EQ(s.status, "Ready to dictate") << s.dump();
}
#endif

// GNOME 43 without a portal back end: nothing pastes into native apps and no
// key is heard; the cards say to log in to GNOME on Xorg and to add the
// custom shortcut that toggles, and the first toggle shows it working.
TEST_F(PermissionCardsApp, OnMutterWithoutPortalsTheCardsAskForTheCustomShortcut) {
  SKIP_WITHOUT_MUTTER();
  testsupport::MutterSession gnome;
  ASSERT_TRUE(gnome.ok()) << gnome.error();
  BareBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty());
  const testsupport::EnvChanges env = on_bus(gnome, bus.address());
  testsupport::AppInstance app(gnome.environment(), home, {.env = env});
  Shown s = read(app);
  EXPECT_TRUE(has(s.paste, "Can press Ctrl+V only in apps that run through XWayland.")) << s.dump();
  EXPECT_TRUE(has(s.paste, "\"GNOME on Xorg\" on the login screen")) << s.dump();
  EXPECT_TRUE(has(s.hotkey, "Hears no key yet")) << s.dump();
  EXPECT_TRUE(has(s.hotkey, "Settings → Keyboard → View and Customize Shortcuts → Custom Shortcuts")) << s.dump();
  // The command names quillora-hotkey beside the running program, which no
  // search path finds here.
  const std::string toggle = "\"" + testsupport::hotkey_binary().string() + " toggle\"";
  EXPECT_TRUE(has(s.hotkey, toggle)) << s.dump();
  EXPECT_FALSE(has(s.hotkey, testsupport::hotkey_binary().string() + " press")) << s.dump();
  EXPECT_TRUE(has(s.route, "Hold-to-talk needs keyboard access")) << s.dump();
  EXPECT_TRUE(has(s.route, toggle)) << s.dump();
  EXPECT_EQ(s.status, "Setup needed") << s.dump();

  // The shortcut's first press records hands-free; its second ends it.
  ASSERT_EQ(hotkey_command(gnome.environment(), env, "toggle"), std::optional<int>(0));
  ASSERT_TRUE(hotkey_row_shows(app, " ✓", s)) << s.dump() << app.log();
  ASSERT_EQ(hotkey_command(gnome.environment(), env, "toggle"), std::optional<int>(0));
  EXPECT_TRUE(has(s.hotkey, "Hears your shortcut running " + toggle)) << s.dump();
  // The paste still needs the user.
  EXPECT_EQ(s.status, "Setup needed") << s.dump();
}

// GNOME with remote control and shortcuts from a portal (GNOME 48's
// portals; here a test back end behind the real frontend).
TEST_F(PermissionCardsApp, OnMutterWithPortalsRemoteControlIsStillToAskAndTheShortcutPortalHears) {
  start_with_portal();
  if (IsSkipped() || HasFatalFailure()) return;
  auto& portal = *portal_;
  auto& app = *app_;
  // The hotkey's portal session is made while the page loads.
  ASSERT_TRUE(eventually([&] { return !portal.sessions().empty(); }, 30s)) << portal.log() << app.log();
  const Shown s = read(app);
  EXPECT_TRUE(has(s.paste, "Presses Ctrl+V through your desktop's remote control.")) << s.dump();
  EXPECT_TRUE(has(s.paste, "Click Allow and allow the remote-control prompt")) << s.dump();
  EXPECT_EQ(s.hotkey, "Can hear your shortcut — Notices when you hold the dictation key. Hears Ctrl+Alt+J through your desktop's shortcut settings. ✓")
      << s.dump();
  EXPECT_EQ(s.status, "Ready to dictate") << s.dump();
  EXPECT_EQ(portal.remote_control_prompts(), 0) << "nothing asked before the user does";
}

// The portal comes up after the application (a login where it starts late),
// goes away and comes back: the hotkey takes the shortcut portal, the paste
// its remote control, and the cards follow each time, with no restart.
TEST_F(PermissionCardsApp, OnMutterAPortalThatComesLateGoesAndComesBackIsFollowed) {
  start_with_portal(/*portal_now=*/false);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& portal = *portal_;
  auto& app = *app_;
  Shown s = read(app);
  EXPECT_TRUE(has(s.paste, "Can press Ctrl+V only in apps that run through XWayland.")) << s.dump();
  EXPECT_TRUE(has(s.hotkey, "Hears no key yet")) << s.dump() << app.log();

  const auto with_portal = [&] {
    return eventually(
        [&] {
          s = read(app);
          return has(s.paste, "Presses Ctrl+V through your desktop's remote control.") &&
                 s.hotkey == "Can hear your shortcut — Notices when you hold the dictation key. Hears Ctrl+Alt+J through your desktop's shortcut "
                             "settings. ✓";
        },
        20s, 200ms);
  };
  ASSERT_TRUE(portal.start_frontend()) << portal.error();
  ASSERT_TRUE(eventually([&] { return portal.sessions().size() == 1; }, 20s)) << portal.log() << app.log();
  ASSERT_TRUE(with_portal()) << s.dump() << app.log();

  portal.stop_frontend();
  ASSERT_TRUE(eventually(
      [&] {
        s = read(app);
        return has(s.hotkey, "Hears no key yet") && has(s.paste, "only in apps that run through XWayland");
      },
      20s, 200ms))
      << s.dump() << app.log();

  // A new portal process: a new shortcut session in it.
  ASSERT_TRUE(portal.start_frontend()) << portal.error();
  ASSERT_TRUE(eventually([&] { return portal.sessions().size() == 2; }, 20s)) << portal.log() << app.log();
  ASSERT_TRUE(with_portal()) << s.dump() << app.log();
  EXPECT_TRUE(has(app.log(), "route: portal")) << app.log();
}

// The remote control's card is granted once the user allowed its prompt,
// and only while the portal process that was given the consent serves us:
// a portal that restarts holds none unless it handed out a token, and the
// card asks again, with no restart of the application.
TEST_F(PermissionCardsApp, OnMutterTheRemoteControlCardIsGrantedOnlyWhileThePortalHoldsTheConsent) {
  start_with_portal();
  if (IsSkipped() || HasFatalFailure()) return;
  auto& portal = *portal_;
  auto& app = *app_;
  ASSERT_TRUE(eventually([&] { return !portal.sessions().empty(); }, 30s)) << portal.log() << app.log();
  Shown s = read(app);
  const auto still_to_allow = [](const Shown& shown) {
    return shown.paste.ends_with(" Grant") && has(shown.paste, "which asks once. Click Allow");
  };
  EXPECT_TRUE(still_to_allow(s)) << s.dump();

  // The user presses Grant and the prompt is allowed.
  const json clicked = page->call(
      "document.querySelector('#settings-permissions [data-permission=\"accessibility\"]').click(); return true;",
      10s);
  ASSERT_EQ(clicked.value("ok", false), true) << clicked.dump();
  ASSERT_TRUE(eventually([&] { s = read(app); return s.paste.ends_with(" ✓"); }, 20s, 200ms)) << s.dump() << app.log();
  EXPECT_EQ(portal.remote_control_prompts(), 1);
  EXPECT_FALSE(has(s.paste, "Click Allow")) << s.dump();

  // A portal that keeps consents hands back a token, which brings this one back.
  const bool kept = std::filesystem::exists(home.data_dir() / "remote-desktop-token");
  portal.stop_frontend();
  ASSERT_TRUE(portal.start_frontend()) << portal.error();
  ASSERT_TRUE(eventually(
      [&] {
        s = read(app);
        return kept ? s.paste.ends_with(" ✓") && has(s.paste, "remote control") : still_to_allow(s);
      },
      20s, 200ms))
      << s.dump() << app.log();
  EXPECT_EQ(portal.remote_control_prompts(), 1) << "nothing asked behind the user's back";
}
