#pragma once
// The built application started for a test on a VirtualDisplay, with a
// temporary home (HOME, XDG folders, runtime folder) and, by default, the
// remote inspector on a free loopback port so the test can drive its pages.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/display.hpp"
#include "support/inspector.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

// The application binary of this build.
std::filesystem::path quillora_binary();
// The key bindings' command of this build (quillora-hotkey).
std::filesystem::path hotkey_binary();
// A copy of the application the tests build with another configuration
// (tests/e2e/*.cmake), by its target name.
std::filesystem::path app_copy(const std::string& target);

// A temporary home for the application: HOME, the XDG folders below it and
// a private runtime folder; outlives the application instances using it.
class AppHome {
 public:
  AppHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path data_dir() const;  // where the application keeps its files
  EnvChanges environment() const;
  // Stores a signed-in session whose tokens no server knows, the way the
  // application stores its own: enough where only being signed in matters.
  void write_offline_session(const std::string& email, const std::string& name = "") const;

 private:
  TempDir dir_;
};

struct AppOptions {
  std::vector<std::string> args;  // after the program path
  bool inspector = true;
  EnvChanges env;                 // on top of the display's and the home's
  std::filesystem::path executable;  // empty: this build's binary
};

class AppInstance {
 public:
  AppInstance(const VirtualDisplay& display, const AppHome& home, AppOptions options = {});
  // On another desktop (a Wayland compositor): `desktop` is what a program
  // there needs in its environment. The home's runtime folder replaces the
  // desktop's, so a relative WAYLAND_DISPLAY must be made absolute in it.
  AppInstance(const EnvChanges& desktop, const AppHome& home, AppOptions options = {});
  ~AppInstance();

  ChildProcess& process() { return process_; }
  int inspector_port() const { return port_; }
  std::string log() const { return process_.log_text(); }

  // The page whose URL contains `url_part` ("/index.html", "/overlay.html").
  std::expected<std::unique_ptr<PageInspector>, std::string> page(
      const std::string& url_part, std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  TempDir log_dir_;
  int port_ = 0;
  ChildProcess process_;
};

}  // namespace testsupport
