/*
 * Builds and drives a private headless KWin for tests. The constructor does the setup in order and
 * stops at the first failure, leaving the reason in error_. It makes a 0700 runtime folder, copies
 * kwin_wayland into it, writes a desktop entry naming this executable and rebuilds the KDE service
 * cache. It then starts KWin under its own D-Bus session and binds KWin's fake-input protocol with
 * a US keymap. Key, click and flush requests all go through that Wayland connection, while
 * screenshot() and portal_version() open a fresh bus connection on each call.
 */
#include "support/kwin_session.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <linux/input-event-codes.h>
#include <stdlib.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fake-input-client-protocol.h"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Fixed install paths, checked by missing_tools() and exec'd by start_portal().
constexpr const char* kPortalKde = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";

// Binds only the first fake-input global announced, capped at version 4. `data` points to the pair
// of output slots prepared in the constructor.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* self = static_cast<std::pair<org_kde_kwin_fake_input**, uint32_t*>*>(data);
  if (!std::strcmp(interface, org_kde_kwin_fake_input_interface.name) && !*self->first) {
    *self->second = std::min<uint32_t>(version, 4);
    *self->first = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, *self->second));
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

// The evdev code of the first key giving `keysym` without a modifier.
std::optional<uint32_t> evdev_code(xkb_keymap* keymap, xkb_keysym_t keysym) {
  // XKB keycodes are evdev codes plus 8: the "a" key is XKB 38 and evdev 30 (KEY_A). Only layout
  // 0, level 0 is searched, so "A" (shift level) finds nothing.
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
    const xkb_keysym_t* syms = nullptr;
    const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
    for (int i = 0; i < n; ++i) {
      if (syms[i] == keysym) return code - 8;
    }
  }
  return std::nullopt;
}

// Performs the bus Hello as well as authentication, so the connection is usable at once. The
// caller owns the result and unrefs it; nullptr on failure.
GDBusConnection* connect_bus(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

}  // namespace

std::string KwinSession::missing_tools() {
  std::string missing;
  // Comma-joins the names, e.g. "kbuildsycoca5, qtwayland5".
  auto add = [&](const std::string& what) { missing += (missing.empty() ? "" : ", ") + what; };
  for (const char* tool : {"kwin_wayland", "kbuildsycoca5", "dbus-run-session"}) {
    if (find_tool(tool).empty()) add(tool);
  }
  if (access(kPortal, X_OK) != 0) add("xdg-desktop-portal");
  if (access(kPortalKde, X_OK) != 0) add("xdg-desktop-portal-kde");
  if (!std::filesystem::exists("/usr/lib/x86_64-linux-gnu/qt5/plugins/platforms/libqwayland-generic.so")) {
    add("qtwayland5");
  }
  return missing;
}

KwinSession::KwinSession(KwinOptions options) : options_(options) {
  // mkdtemp replaces the XXXXXX in place and creates the folder mode 0700.
  char tmpl[] = "/tmp/quillora-kwin-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "no temporary folder";
    return;
  }
  dir_ = tmpl;  // 0700, as XDG_RUNTIME_DIR must be
  std::error_code ec;
  for (const char* sub : {"bin", "share/applications", "config", "cache", "data"}) {
    std::filesystem::create_directories(dir_ / sub, ec);
  }
  // The copy runs without the packaged file's capability.
  std::filesystem::copy_file(find_tool("kwin_wayland"), dir_ / "bin" / "kwin_wayland", ec);
  if (ec) {
    error_ = "cannot copy kwin_wayland: " + ec.message();
    return;
  }
  // KWin grants fake input (and screenshots) to the programs whose desktop
  // entry asks for them: this test program.
  const auto self = std::filesystem::canonical("/proc/self/exe", ec);
  // Exec must be the canonical path of this running binary so that KWin can match the connecting
  // client to this entry.
  std::ofstream entry(dir_ / "share/applications/quillora-test-injector.desktop");
  entry << "[Desktop Entry]\nType=Application\nName=Quillora test injector\nNoDisplay=true\n"
        << "Exec=" << self.string() << "\n"
        << "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n"
        << "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n";
  entry.close();
  // Pid plus this object's address (mod 100000) keeps the names of concurrent sessions apart.
  socket_ = "quillora-kwin-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this) % 100000);

  // A nullopt value removes the variable for the child rather than setting it empty.
  EnvChanges env = {{"XDG_RUNTIME_DIR", dir_.string()},
                    {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                    {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                    {"XDG_DATA_HOME", (dir_ / "data").string()},
                    {"XDG_DATA_DIRS", (dir_ / "share").string() + ":/usr/local/share:/usr/share"},
                    {"XDG_CURRENT_DESKTOP", "KDE"},
                    {"KDE_FULL_SESSION", "true"},
                    // GL (llvmpipe here): KWin offers screenshots only when it composites with GL.
                    {"KWIN_COMPOSE", std::nullopt},
                    {"KWIN_SCREENSHOT_NO_PERMISSION_CHECKS", "1"},
                    {"QT_QPA_PLATFORM", "wayland"},  // for the portal backend the bus starts; KWin picks its own
                    {"DISPLAY", std::nullopt},
                    {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  std::string sycoca_output;
  // Rebuilds the service cache from XDG_DATA_DIRS, whose first folder holds the injector's desktop
  // entry written above.
  const auto built = run_command({"kbuildsycoca5", "--noincremental"}, env, 60s, &sycoca_output);
  if (built != 0) {
    error_ = "kbuildsycoca5 failed: " + sycoca_output;
    return;
  }
  // Services the bus starts (the portals) are clients of this KWin.
  env["WAYLAND_DISPLAY"] = socket_;
  if (!options_.portal_on_demand) {
    // The first service folder of the bus wins: this one cannot start.
    std::filesystem::create_directories(dir_ / "data/dbus-1/services");
    std::ofstream(dir_ / "data/dbus-1/services/org.freedesktop.portal.Desktop.service")
        << "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/false\n";
  }
  const auto address_file = dir_ / "bus-address";
  // The shell is $0 and the arguments after it are $1..$5. The address is written to a .tmp file
  // and then renamed, so the reader never sees a partial file. `exec` makes KWin take over the
  // shell's process, so the session lasts exactly as long as KWin.
  kwin_ = ChildProcess({"dbus-run-session", "--", "sh", "-c",
                        "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && "
                        "exec \"$2\" --virtual --no-lockscreen --socket \"$3\" --width \"$4\" --height \"$5\"",
                        "sh", address_file.string(), (dir_ / "bin" / "kwin_wayland").string(), socket_,
                        std::to_string(options_.width), std::to_string(options_.height)},
                       env, dir_ / "kwin.log");
  // Returns true early if KWin exits, so a crash is reported at once instead of after 30 s. The
  // check below tells the two cases apart. The socket appears in dir_ because dir_ is
  // XDG_RUNTIME_DIR.
  const bool up = eventually([&] {
    if (!kwin_.running()) return true;
    return std::filesystem::exists(dir_ / socket_) && std::filesystem::exists(address_file);
  }, 30s, 20ms);
  if (!up || !kwin_.running()) {
    error_ = "kwin_wayland did not start: " + log_text();
    return;
  }
  bus_ = read_all(address_file);
  // Kept for start_portal(), which must launch the portal with the same environment the bus would
  // give it.
  child_env_ = env;
  child_env_["DBUS_SESSION_BUS_ADDRESS"] = bus_;

  // Our own client for fake input, connected as the program the desktop
  // entry names.
  display_ = wl_display_connect((dir_ / socket_).c_str());
  if (!display_) {
    error_ = "cannot connect to kwin's socket";
    return;
  }
  registry_ = wl_display_get_registry(display_);
  // The roundtrip below delivers the initial globals, so on_global has filled both slots before
  // fake_input_ is checked.
  std::pair<org_kde_kwin_fake_input**, uint32_t*> found{&fake_input_, &fake_input_version_};
  wl_registry_add_listener(registry_, &registry_listener, &found);
  wl_display_roundtrip(display_);
  if (!fake_input_) {
    error_ = "kwin offers no org_kde_kwin_fake_input to this program (its desktop entry was not found)";
    return;
  }
  // Keyboard requests need protocol version 4; this covers a server offering only older versions.
  if (fake_input_version_ < 4) {
    error_ = "kwin's fake input has no keyboard (version " + std::to_string(fake_input_version_) + ")";
    return;
  }
  org_kde_kwin_fake_input_authenticate(fake_input_, "Quillora tests", "injects the keys of the tests");
  // A roundtrip fails if KWin closed the connection after the authenticate request.
  if (!flush()) {
    error_ = "kwin refused the fake input client";
    return;
  }
  xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  // Rules evdev, model pc105, layout us, with no variant and no options; this is the layout
  // send_key resolves names against.
  xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  keymap_ = xkb_ ? xkb_keymap_new_from_names(xkb_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
  if (!keymap_) error_ = "no US keymap";
}

KwinSession::~KwinSession() {
  // Wayland objects are released before the display is disconnected. The portal is stopped before
  // KWin, its compositor, and the folder is removed only after both processes have ended.
  if (fake_input_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(fake_input_));
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
  if (keymap_) xkb_keymap_unref(keymap_);
  if (xkb_) xkb_context_unref(xkb_);
  portal_.stop();
  kwin_.stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string KwinSession::log_text() const {
  if (dir_.empty()) return "";
  std::string text = read_all(dir_ / "kwin.log");
  // The portal log exists only if start_portal() launched it.
  if (portal_.started()) text += "\n--- portal ---\n" + read_all(dir_ / "portal.log");
  return text;
}

EnvChanges KwinSession::environment() const {
  return {{"WAYLAND_DISPLAY", socket_},
          {"XDG_RUNTIME_DIR", dir_.string()},
          {"DBUS_SESSION_BUS_ADDRESS", bus_},
          {"XDG_CURRENT_DESKTOP", "KDE"},
          {"XDG_SESSION_TYPE", "wayland"},
          {"GDK_BACKEND", "wayland"},
          {"QT_QPA_PLATFORM", "wayland"},
          {"DISPLAY", std::nullopt},
          {"SWAYSOCK", std::nullopt}};
}

// Entries with a value are set, overwriting existing ones; nullopt entries are unset.
void KwinSession::apply_to_this_process() const {
  for (const auto& [k, v] : environment()) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
}

bool KwinSession::flush() {
  if (!display_ || !fake_input_) return false;
  // Blocks until KWin has processed every request sent so far; negative means the connection is
  // broken.
  return wl_display_roundtrip(display_) >= 0;
}

bool KwinSession::send_key(const std::string& keysym, bool down) {
  if (!keymap_) return false;
  // Example: "Return" becomes XKB_KEY_Return, then that key's evdev code. An unknown name yields
  // NoSymbol and returns false without sending anything.
  const xkb_keysym_t sym = xkb_keysym_from_name(keysym.c_str(), XKB_KEYSYM_NO_FLAGS);
  const auto code = sym == XKB_KEY_NoSymbol ? std::nullopt : evdev_code(keymap_, sym);
  if (!code) return false;
  org_kde_kwin_fake_input_keyboard_key(fake_input_, *code, down ? 1 : 0);
  return flush();
}

bool KwinSession::key_down(const std::string& keysym) { return send_key(keysym, true); }
bool KwinSession::key_up(const std::string& keysym) { return send_key(keysym, false); }
bool KwinSession::tap(const std::string& keysym) { return key_down(keysym) && key_up(keysym); }

bool KwinSession::click(double x, double y) {
  if (!fake_input_) return false;
  // The motion is flushed first so that the press and release land at the new position.
  org_kde_kwin_fake_input_pointer_motion_absolute(fake_input_, wl_fixed_from_double(x), wl_fixed_from_double(y));
  if (!flush()) return false;
  org_kde_kwin_fake_input_button(fake_input_, BTN_LEFT, 1);
  org_kde_kwin_fake_input_button(fake_input_, BTN_LEFT, 0);
  return flush();
}

Image KwinSession::screenshot(std::string* why) const {
  auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    return Image{};
  };
  GDBusConnection* bus = connect_bus(bus_);
  if (!bus) return fail("cannot connect to the session bus");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    g_object_unref(bus);
    return fail("no pipe");
  }
  // KWin writes the pixels after it answers; read them meanwhile.
  std::string data;
  // Reads until EOF, which arrives only once every write end is closed: ours at fd_list's unref
  // and KWin's after writing.
  std::thread reader([&data, fd = fds[0]] {
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
    close(fd);
  });
  GUnixFDList* fd_list = g_unix_fd_list_new();
  // The list holds its own duplicate, so the original write end can be closed right away.
  g_unix_fd_list_append(fd_list, fds[1], nullptr);
  close(fds[1]);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
  GError* error = nullptr;
  // Handle 0 in the arguments refers to the first fd in fd_list. The call times out after 20000
  // ms.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureActiveScreen",
      g_variant_new("(a{sv}h)", &options, 0), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 20000, fd_list,
      nullptr, nullptr, &error);
  // Must come before join(); otherwise the reader would wait forever on this still-open write end,
  // even if the call failed.
  g_object_unref(fd_list);  // closes our copy of the write end
  reader.join();
  g_object_unref(bus);
  if (!reply) {
    std::string text = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return fail("ScreenShot2 failed: " + text);
  }
  GVariant* results = g_variant_get_child_value(reply, 0);
  guint32 width = 0, height = 0, stride = 0, format = 0;
  g_variant_lookup(results, "width", "u", &width);
  g_variant_lookup(results, "height", "u", &height);
  g_variant_lookup(results, "stride", "u", &stride);
  g_variant_lookup(results, "format", "u", &format);
  g_variant_unref(results);
  g_variant_unref(reply);
  // QImage's 32-bit formats RGB32, ARGB32 and ARGB32_Premultiplied: B, G, R, A in memory.
  if (format < 4 || format > 6) return fail("unexpected image format " + std::to_string(format));
  // Rows may be padded: with width 1280 and stride 5120, 800 rows need 4,096,000 bytes.
  if (!width || !height || data.size() < static_cast<size_t>(stride) * height) {
    return fail("short image: " + std::to_string(data.size()) + " bytes for " + std::to_string(width) + "x" +
                std::to_string(height));
  }
  Image img;
  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.rgb.resize(static_cast<size_t>(width) * height * 3);
  // Converts each B, G, R, A pixel to packed R, G, B and drops alpha. Row y starts at y * stride,
  // not y * width * 4.
  for (guint32 y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint8_t*>(data.data()) + static_cast<size_t>(y) * stride;
    for (guint32 x = 0; x < width; ++x) {
      uint8_t* out = &img.rgb[(static_cast<size_t>(y) * width + x) * 3];
      out[0] = row[x * 4 + 2];
      out[1] = row[x * 4 + 1];
      out[2] = row[x * 4 + 0];
    }
  }
  return img;
}

uint32_t KwinSession::portal_version(const std::string& interface, std::string* why) const {
  GDBusConnection* bus = connect_bus(bus_);
  // `why` is left unchanged when the bus itself cannot be reached.
  if (!bus) return 0;
  GError* error_out = nullptr;
  // Properties.Get of the interface's "version" property. The 30 s timeout leaves room for the bus
  // to start the portal on demand.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", interface.c_str(), "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      30000, nullptr, &error_out);
  g_object_unref(bus);
  if (!reply) {
    if (why) *why = error_out ? error_out->message : "no answer";
    if (error_out) g_error_free(error_out);
    return 0;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Any value other than a uint32 counts as version 0.
  const uint32_t version = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
  g_variant_unref(value);
  g_variant_unref(reply);
  return version;
}

bool KwinSession::start_portal() {
  // Empty when the constructor failed before KWin came up, so there is no bus to start the portal
  // on.
  if (bus_.empty()) return false;
  // --replace lets it take the portal name over from any instance already on the bus.
  portal_ = ChildProcess({kPortal, "--replace"}, child_env_, dir_ / "portal.log");
  // Asked before it holds its name, the bus tries the service file, which fails.
  return portal_.started() &&
         eventually([&] { return !portal_.running() || portal_version("org.freedesktop.portal.GlobalShortcuts") >= 1; },
                    30s, 100ms) &&
         portal_.running();
}

}  // namespace testsupport
