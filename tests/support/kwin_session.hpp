#pragma once
// A private headless KWin for Wayland tests, with no X server: a copy of
// kwin_wayland (the packaged binary carries a file capability that makes exec
// fail as root) on the virtual backend, its own XDG_RUNTIME_DIR, data, config
// and cache folders and its own D-Bus session, on which the desktop portal
// (xdg-desktop-portal with the KDE backend) starts on demand. Keys and the
// pointer are injected through KWin's fake input, which KWin grants to this
// test program by a desktop entry naming it; screenshots come from KWin's
// ScreenShot2 D-Bus interface. Everything it started ends when it goes away.
//
//   SKIP_WITHOUT_KWIN();
//   testsupport::KwinSession kwin;
//   ASSERT_TRUE(kwin.ok()) << kwin.error();
//   testsupport::ChildProcess app({target}, kwin.environment(), dir / "target.log");
//   kwin.tap("a");
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/display.hpp"
#include "support/process.hpp"

struct wl_display;
struct wl_registry;
struct org_kde_kwin_fake_input;
struct xkb_context;
struct xkb_keymap;

namespace testsupport {

struct KwinOptions {
  int width = 1280;
  int height = 800;
  // false: the bus cannot start the desktop portal, as in a login where it
  // comes up after the application; start_portal() brings it.
  bool portal_on_demand = true;
};

class KwinSession {
 public:
  explicit KwinSession(KwinOptions options = {});
  ~KwinSession();
  KwinSession(const KwinSession&) = delete;
  KwinSession& operator=(const KwinSession&) = delete;

  // Names what this machine lacks (kwin_wayland, kbuildsycoca5,
  // dbus-run-session, the portal and its KDE backend, qtwayland5), "" when
  // all is there.
  static std::string missing_tools();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& socket() const { return socket_; }
  const std::filesystem::path& runtime_dir() const { return dir_; }
  const std::string& bus_address() const { return bus_; }
  std::string log_text() const;

  // What a program in this session needs: WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
  // the bus, XDG_CURRENT_DESKTOP=KDE, the Wayland backends of GTK and Qt,
  // and no DISPLAY.
  EnvChanges environment() const;
  void apply_to_this_process() const;

  // Keys by keysym name ("a", "Control_R", "Return") in KWin's US layout;
  // each returns once KWin has taken the request.
  bool key_down(const std::string& keysym);
  bool key_up(const std::string& keysym);
  bool tap(const std::string& keysym);
  // The pointer to (x, y) of the screen, then a left click there.
  bool click(double x, double y);

  // The screen as KWin composes it (ScreenShot2); empty on failure, with the
  // reason in `why`.
  Image screenshot(std::string* why = nullptr) const;
  // The version of a portal interface on this session's bus
  // ("org.freedesktop.portal.GlobalShortcuts"); 0 when the portal lacks it,
  // with the reason in `why`.
  uint32_t portal_version(const std::string& interface, std::string* why = nullptr) const;
  // Starts the desktop portal on this session's bus (with portal_on_demand
  // false); true once it holds its name.
  bool start_portal();

 private:
  bool send_key(const std::string& keysym, bool down);
  bool flush();

  KwinOptions options_;
  std::string error_;
  std::filesystem::path dir_;
  std::string socket_;
  std::string bus_;
  EnvChanges child_env_;  // what the bus gives the services it starts
  ChildProcess kwin_;
  ChildProcess portal_;  // ends before KWin
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  org_kde_kwin_fake_input* fake_input_ = nullptr;
  uint32_t fake_input_version_ = 0;
  xkb_context* xkb_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
};

}  // namespace testsupport

// One clear line when this machine cannot run a headless KWin.
#define SKIP_WITHOUT_KWIN()                                                                          \
  do {                                                                                               \
    if (const std::string missing_ = testsupport::KwinSession::missing_tools(); !missing_.empty())  \
      GTEST_SKIP() << "headless KWin tests need " << missing_ << " (scripts/deps installs them)";    \
  } while (0)
