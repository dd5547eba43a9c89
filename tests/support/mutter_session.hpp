#pragma once
// A private headless Mutter (GNOME's compositor) for Wayland tests: its own
// XDG_RUNTIME_DIR and D-Bus session, a virtual monitor, XWayland for the X11
// clients, and keys through Mutter's own remote-desktop interface (what the
// RemoteDesktop portal drives on GNOME), by keysym so any layout works.
// Everything it started ends when it goes away.
//
//   SKIP_WITHOUT_MUTTER();
//   testsupport::MutterSession gnome;
//   ASSERT_TRUE(gnome.ok()) << gnome.error();
//   testsupport::GtkPeer peer({}, testsupport::extra_env(gnome.environment()), dir / "peer.log");
//   gnome.tap("a");
#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace testsupport {

struct MutterOptions {
  bool xwayland = true;
  int width = 1280;
  int height = 800;
};

class MutterSession {
 public:
  explicit MutterSession(MutterOptions options = {});
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  // Names the tools this machine lacks, "" when all are there.
  static std::string missing_tools();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& socket() const { return socket_; }
  const std::string& x11_display() const { return x11_display_; }  // ":N", "" without XWayland
  const std::string& bus_address() const { return bus_; }
  const std::filesystem::path& runtime_dir() const { return dir_; }
  std::string log_text() const { return mutter_.log_text(); }

  // What a program in this session needs: WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
  // the bus, XWayland's DISPLAY, and GDK_BACKEND left to GTK's own choice.
  EnvChanges environment() const;

  // Keys by keysym name ("Control_R", "v"), posted through a remote-desktop
  // session of Mutter's that stays for the bed's life. Each returns once
  // Mutter has taken the call.
  bool key_down(const std::string& keysym);
  bool key_up(const std::string& keysym);
  bool tap(const std::string& keysym);
  // The same by keysym value (what the RemoteDesktop portal carries).
  bool keysym(uint32_t keysym, bool down);

 private:
  bool start_remote_desktop();
  bool send_keysym(const std::string& keysym, bool down);

  MutterOptions options_;
  std::string error_;
  std::filesystem::path dir_;
  std::string socket_;
  std::string x11_display_;
  std::string bus_;
  ChildProcess mutter_;
  GDBusConnection* connection_ = nullptr;
  std::string session_path_;
};

}  // namespace testsupport

// One clear line when this machine cannot run a headless Mutter.
#define SKIP_WITHOUT_MUTTER()                                                                          \
  do {                                                                                                 \
    if (const std::string missing_ = testsupport::MutterSession::missing_tools(); !missing_.empty())   \
      GTEST_SKIP() << "headless Mutter tests need " << missing_ << " (scripts/deps installs them)";    \
  } while (0)
