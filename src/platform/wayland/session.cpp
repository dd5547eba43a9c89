#include "platform/session.hpp"

#include <cstdlib>
#include <string_view>

#include "support/log.hpp"

namespace platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

SessionInfo probe() {
  SessionInfo s;
  s.wayland_display = env("WAYLAND_DISPLAY");
  s.x11_display = env("DISPLAY");
  s.desktop = env("XDG_CURRENT_DESKTOP");
  const std::string forced = env("QUILLORA_SESSION");
  if (forced == "wayland") {
    s.server = DisplayServer::Wayland;
  } else if (forced == "x11") {
    s.server = DisplayServer::X11;
  } else if (!s.wayland_display.empty() || env("XDG_SESSION_TYPE") == "wayland") {
    s.server = DisplayServer::Wayland;
  }
  if (!s.wayland()) s.wayland_display.clear();
  return s;
}

}  // namespace

const SessionInfo& session() {
  static const SessionInfo info = [] {
    SessionInfo s = probe();
    support::log("session", describe(s));
    return s;
  }();
  return info;
}

std::string describe(const SessionInfo& s) {
  std::string out = s.wayland() ? "wayland " + s.wayland_display : "x11 " + s.x11_display;
  return out;
}

}  // namespace platform
