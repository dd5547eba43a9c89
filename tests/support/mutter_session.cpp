/*
 * Runs a private headless Mutter inside its own D-Bus session and gives tests its environment and
 * a way to post keys. The constructor makes a fresh runtime folder, starts Mutter there through
 * dbus-run-session, and waits until the Wayland socket, the bus-address file and, with XWayland,
 * the X display have appeared. It then connects to that bus and creates and starts a
 * remote-desktop session, which every later key call needs. When any step fails, error_ says why
 * and the key calls return false. The destructor undoes the steps in reverse: session, connection,
 * process, folder.
 */
#include "support/mutter_session.hpp"

#include <stdlib.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";

}  // namespace

// Joins the absent tool names with ", ", so a machine with neither tool gives "mutter,
// dbus-run-session".
std::string MutterSession::missing_tools() {
  std::string missing;
  for (const char* tool : {"mutter", "dbus-run-session"}) {
    if (find_tool(tool).empty()) missing += std::string(missing.empty() ? "" : ", ") + tool;
  }
  return missing;
}

MutterSession::MutterSession(MutterOptions options) : options_(options) {
  // mkdtemp rewrites the XXXXXX in place, so afterwards tmpl names the folder it created.
  char tmpl[] = "/tmp/quillora-mutter-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "no temporary folder";
    return;
  }
  dir_ = tmpl;  // 0700, as XDG_RUNTIME_DIR must be
  // The static counter keeps socket names apart when one process opens several sessions: pid 4242
  // gives "quillora-mutter-4242-0", then "-1".
  static std::atomic<int> count{0};
  socket_ = "quillora-mutter-" + std::to_string(getpid()) + "-" + std::to_string(count++);
  const auto address_file = dir_ / "bus-address";
  const std::string monitor = std::to_string(options_.width) + "x" + std::to_string(options_.height);
  // Inside the script, $1 is the address file, $2 the monitor size (for example "1280x800") and $3
  // the socket name. Writing to .tmp and then renaming means the file only appears once it is
  // complete. exec makes Mutter the command that dbus-run-session waits on.
  std::string command =
      "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && "
      "exec mutter --wayland --headless --virtual-monitor \"$2\" --wayland-display=\"$3\"";
  if (!options_.xwayland) command += " --no-x11";
  mutter_ = ChildProcess({"dbus-run-session", "--", "sh", "-c", command, "sh", address_file.string(), monitor, socket_},
                         {{"XDG_RUNTIME_DIR", dir_.string()},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"DISPLAY", std::nullopt},
                          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
                         dir_ / "mutter.log");
  // Mutter names the X display it chose for XWayland in its log.
  const std::regex x11_line("Using public X11 display (:[0-9]+)");
  // Polls every 20 ms for up to 30 s. It also returns true when Mutter has exited, so a crash ends
  // the wait early. The X display is parsed from the log only until it has been found.
  const bool up = eventually([&] {
    if (!mutter_.running()) return true;
    if (options_.xwayland && x11_display_.empty()) {
      std::smatch m;
      const std::string log = mutter_.log_text();
      if (std::regex_search(log, m, x11_line)) x11_display_ = m[1];
    }
    return std::filesystem::exists(dir_ / socket_) && std::filesystem::exists(address_file) &&
           (!options_.xwayland || !x11_display_.empty());
  }, 30s, 20ms);
  // up is false on a timeout. running() is false when Mutter has exited, even though the predicate
  // reported success.
  if (!up || !mutter_.running()) {
    error_ = "mutter did not start: " + log_text();
    return;
  }
  bus_ = read_all(address_file);
  // start_remote_desktop may already have stored a more detailed reason; the generic message is
  // only used when it did not.
  if (!start_remote_desktop() && error_.empty()) error_ = "mutter's remote desktop did not start";
}

MutterSession::~MutterSession() {
  // The remote-desktop session is stopped over the bus before the connection closes and before
  // Mutter is stopped, with a 2 s limit.
  if (connection_) {
    if (!session_path_.empty()) {
      GVariant* r = g_dbus_connection_call_sync(connection_, kRemoteDesktop, session_path_.c_str(),
                                                "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  mutter_.stop();
  // dir_ stays empty when mkdtemp failed, so there is nothing to remove.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

EnvChanges MutterSession::environment() const {
  EnvChanges env{{"WAYLAND_DISPLAY", socket_},
                 {"XDG_RUNTIME_DIR", dir_.string()},
                 {"DBUS_SESSION_BUS_ADDRESS", bus_},
                 {"XDG_SESSION_TYPE", "wayland"},
                 {"XDG_CURRENT_DESKTOP", "GNOME"},
                 {"GDK_BACKEND", std::nullopt},
                 {"DISPLAY", std::nullopt}};
  if (!x11_display_.empty()) {
    env["DISPLAY"] = x11_display_;
    // XWayland lets in clients that show the cookie Mutter wrote here.
    std::error_code ec;
    // Errors leave the iteration empty. rfind with position 0 is a prefix test, and the last
    // matching file wins.
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      if (e.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) env["XAUTHORITY"] = e.path().string();
    }
  }
  return env;
}

bool MutterSession::start_remote_desktop() {
  GError* err = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      bus_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!connection_) {
    error_ = std::string("cannot reach mutter's bus: ") + (err ? err->message : "");
    if (err) g_error_free(err);
    return false;
  }
  // Mutter registers its interfaces a moment after its socket appears.
  GVariant* created = nullptr;
  // Retries CreateSession every 20 ms for up to 10 s. When every try fails, created stays null and
  // the function returns false without an error text of its own.
  eventually([&] {
    created = g_dbus_connection_call_sync(connection_, kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop",
                                          kRemoteDesktop, "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
                                          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    return created != nullptr;
  }, 10s, 20ms);
  if (!created) return false;
  const gchar* path = nullptr;
  // "&o" borrows the path from the variant, so it is copied into session_path_ before the variant
  // is released.
  g_variant_get(created, "(&o)", &path);
  session_path_ = path;
  g_variant_unref(created);
  GVariant* started = g_dbus_connection_call_sync(connection_, kRemoteDesktop, session_path_.c_str(),
                                                  "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!started) {
    error_ = std::string("mutter refused the remote-desktop session: ") + (err ? err->message : "");
    if (err) g_error_free(err);
    return false;
  }
  g_variant_unref(started);
  // Mutter makes the session's keyboard on its first key; until a keyboard
  // exists the seat has none and no window gets the keyboard focus.
  return tap("Shift_L");
}

// An unknown or wrongly cased name gives NoSymbol, and then false is returned without any bus
// call.
bool MutterSession::send_keysym(const std::string& keysym, bool down) {
  if (!connection_ || session_path_.empty()) return false;
  const xkb_keysym_t sym = xkb_keysym_from_name(keysym.c_str(), XKB_KEYSYM_NO_FLAGS);
  if (sym == XKB_KEY_NoSymbol) return false;
  return this->keysym(sym, down);
}

bool MutterSession::keysym(uint32_t sym, bool down) {
  if (!connection_ || session_path_.empty()) return false;
  // The floating "(ub)" variant (keysym, pressed) is consumed by the call. The reply is awaited
  // for up to 5 s.
  GVariant* r = g_dbus_connection_call_sync(connection_, kRemoteDesktop, session_path_.c_str(),
                                            "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
                                            g_variant_new("(ub)", sym, down), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

bool MutterSession::key_down(const std::string& keysym) { return send_keysym(keysym, true); }
bool MutterSession::key_up(const std::string& keysym) { return send_keysym(keysym, false); }
// && means the release is only sent after the press succeeded.
bool MutterSession::tap(const std::string& keysym) { return key_down(keysym) && key_up(keysym); }

}  // namespace testsupport
