/*
 * Runs a private headless Sway for tests and drives it. The constructor writes a Sway config and a
 * D-Bus config into a fresh 0700 folder. launch() then starts Sway under dbus-run-session inside a
 * user namespace, waits for its sockets and bus address, and attaches a virtual keyboard over a
 * Wayland connection this process holds. Keys go through that keyboard with a local XKB state that
 * tracks modifiers, while tree queries and screenshots run swaymsg and grim. shut_down() releases
 * everything before Sway stops, restart() relaunches in the same folder, and any failure leaves
 * its reason in error_.
 */
#include "support/sway_session.hpp"

#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <linux/input-event-codes.h>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/wayland/protocols.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// The first file in `dir` whose name starts with `prefix` and is a socket.
std::filesystem::path socket_named(const std::filesystem::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // rfind(prefix, 0) == 0 is a prefix test; errors land in `ec`, so a missing folder simply
    // yields no match.
    if (name.rfind(prefix, 0) == 0 && e.is_socket(ec)) return e.path();
  }
  return {};
}

// Binds the first wl_seat and the first virtual keyboard manager announced, both at version 1,
// into the pointers that `data` holds; repeats are ignored once a pointer is set.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* self = static_cast<std::pair<wl_seat**, wl_proxy**>*>(data);
  if (!std::strcmp(interface, wl_seat_interface.name) && !*self->first) {
    *self->first = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (!std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) && !*self->second) {
    *self->second =
        static_cast<wl_proxy*>(wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

}  // namespace

// Levels are the outer loop and key codes the inner one, always in layout 0. So a keysym found at
// level 0 on any key wins over the same keysym at level 1 on a lower code. Keys with fewer levels
// than the current one are skipped, and keysyms found only above level 3 give none.
std::optional<std::pair<xkb_keycode_t, xkb_level_index_t>> key_for(xkb_keymap* keymap, xkb_keysym_t keysym) {
  const xkb_keycode_t min = xkb_keymap_min_keycode(keymap), max = xkb_keymap_max_keycode(keymap);
  for (xkb_level_index_t level = 0; level < 4; ++level) {
    for (xkb_keycode_t code = min; code <= max; ++code) {
      if (level >= xkb_keymap_num_levels_for_key(keymap, code, 0)) continue;
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
      for (int i = 0; i < n; ++i) {
        if (syms[i] == keysym) return std::make_pair(code, level);
      }
    }
  }
  return std::nullopt;
}

std::string SwaySession::missing_tools() {
  std::string missing;
  for (const char* tool : {"sway", "swaymsg", "grim", "wl-paste", "wl-copy", "unshare", "dbus-run-session"}) {
    // Names are joined with ", ", e.g. lacking grim and wl-copy gives "grim, wl-copy".
    if (find_tool(tool).empty()) missing += std::string(missing.empty() ? "" : ", ") + tool;
  }
  return missing;
}

SwaySession::SwaySession(SwayOptions options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/quillora-sway-XXXXXX";
  // With no folder, launch() is never reached and ok() stays false.
  if (!mkdtemp(tmpl)) {
    error_ = "no temporary folder";
    return;
  }
  dir_ = tmpl;  // mkdtemp makes it 0700, as XDG_RUNTIME_DIR must be
  std::ofstream config(dir_ / "config");
  config << "xwayland disable\n"
         << "output HEADLESS-1 resolution " << options_.width << "x" << options_.height << " background #203040 solid_color\n"
         << "input type:keyboard xkb_layout " << options_.layout << "\n";
  // The variant is written only when set. The caller's lines come last, after the defaults.
  if (!options_.variant.empty()) config << "input type:keyboard xkb_variant " << options_.variant << "\n";
  for (const auto& line : options_.config_lines) config << line << "\n";
  config.close();

  // The session's bus starts no services: the desktop portals that GTK
  // would wake mount a file system in the runtime folder and outlive the
  // test. Tests that want a portal start one of their own.
  std::ofstream bus_config(dir_ / "bus.conf");
  bus_config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  bus_config.close();

  launch();
}

// Used by the constructor and by restart(). Each failure sets error_ and returns early, and
// shut_down() releases whatever was created before it.
void SwaySession::launch() {
  // Inside the user namespace Sway is uid 1000 and the folder (ours) is its
  // own; clients in this process connect to its socket as root.
  const auto address_file = dir_ / "bus-address";
  // The shell writes the address to "$1.tmp" and renames it, so the wait below never reads a
  // half-written file, then execs unshare and Sway. $1 is the address file and $2 the config, with
  // "sh" as $0. Variables mapped to nullopt are removed, so Sway cannot reach an outer display,
  // compositor or bus.
  sway_ = ChildProcess(
      {"dbus-run-session", "--config-file=" + (dir_ / "bus.conf").string(), "--", "sh", "-c",
       "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && "
       "exec unshare --user --map-user=1000 --map-group=1000 sway -c \"$2\"",
       "sh", address_file.string(), (dir_ / "config").string()},
      {{"XDG_RUNTIME_DIR", dir_.string()},
       {"WLR_BACKENDS", "headless"},
       {"WLR_LIBINPUT_NO_DEVICES", "1"},
       {"WLR_RENDERER", "pixman"},
       {"WAYLAND_DISPLAY", std::nullopt},
       {"DISPLAY", std::nullopt},
       {"SWAYSOCK", std::nullopt},
       {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
      dir_ / "sway.log");
  // Returning true when Sway has exited ends the wait early, and the running() check below tells
  // that from success. Up means both sockets were found, the address file exists and get_version
  // answers.
  const bool up = eventually([&] {
    if (!sway_.running()) return true;
    if (socket_.empty()) {
      auto s = socket_named(dir_, "wayland-");
      if (!s.empty() && s.extension() != ".lock") socket_ = s.filename().string();
    }
    if (ipc_socket_.empty()) ipc_socket_ = socket_named(dir_, "sway-ipc.");
    return !socket_.empty() && !ipc_socket_.empty() && std::filesystem::exists(address_file) &&
           swaymsg({"-t", "get_version"}) == 0;
  }, 15s, 20ms);
  if (!up || !sway_.running()) {
    error_ = "sway did not start: " + log_text();
    return;
  }
  bus_ = read_all(address_file);

  // The user's keyboard: a virtual keyboard that stays for the whole session
  // (without one the seat has no keyboard and nothing gets the focus).
  display_ = wl_display_connect((dir_ / socket_).c_str());
  if (!display_) {
    error_ = "cannot connect to " + socket_;
    return;
  }
  // `found` lives on this frame; the roundtrip below waits until the compositor's globals have
  // been dispatched into it.
  std::pair<wl_seat**, wl_proxy**> found{&seat_, &keyboard_manager_};
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &registry_listener, &found);
  wl_display_roundtrip(display_);
  if (!seat_ || !keyboard_manager_) {
    error_ = "sway offers no seat or no virtual keyboard";
    return;
  }
  xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  // Compiled from the same layout and variant as the config, so the codes key_for picks match what
  // the compositor is told.
  const xkb_rule_names names{nullptr, nullptr, options_.layout.c_str(),
                             options_.variant.empty() ? nullptr : options_.variant.c_str(), nullptr};
  keymap_ = xkb_ ? xkb_keymap_new_from_names(xkb_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
  if (!keymap_) {
    error_ = "no keymap for layout " + options_.layout;
    return;
  }
  state_ = xkb_state_new(keymap_);
  char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
  // The size counts the terminating NUL, which the XKB_V1 keymap text includes.
  const size_t size = std::strlen(text) + 1;
  const int fd = memfd_create("keymap", MFD_CLOEXEC);
  const bool written = fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size);
  free(text);
  if (!written) {
    if (fd >= 0) close(fd);
    error_ = "cannot hand over the keymap";
    return;
  }
  keyboard_ = platform::wl::virtual_keyboard_create(keyboard_manager_, seat_);
  platform::wl::virtual_keyboard_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
  close(fd);
  // The roundtrip makes the compositor take the keyboard and its keymap; a negative result means
  // the connection failed.
  if (wl_display_roundtrip(display_) < 0) error_ = "the virtual keyboard was refused";
}

// Releases in dependency order: the keyboard before its manager, proxies before their display, the
// state before its keymap and context, and Sway last. Pointers are nulled, so a later call, such
// as the destructor after restart(), frees nothing twice.
void SwaySession::shut_down() {
  if (keyboard_) platform::wl::virtual_keyboard_destroy(keyboard_);
  if (keyboard_manager_) wl_proxy_destroy(keyboard_manager_);
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
  if (state_) xkb_state_unref(state_);
  if (keymap_) xkb_keymap_unref(keymap_);
  if (xkb_) xkb_context_unref(xkb_);
  keyboard_ = keyboard_manager_ = nullptr;
  seat_ = nullptr;
  registry_ = nullptr;
  display_ = nullptr;
  state_ = nullptr;
  keymap_ = nullptr;
  xkb_ = nullptr;
  sway_.stop();
}

bool SwaySession::restart() {
  // Kept so the check below can insist that clients see the same socket name again.
  const std::string name = socket_;
  shut_down();
  socket_.clear();
  ipc_socket_.clear();
  std::error_code ec;
  // Removed so launch() waits for the new bus's address rather than reading the old one.
  std::filesystem::remove(dir_ / "bus-address", ec);
  // A socket left by the ended Sway must not be taken for the new one's.
  for (auto ipc = socket_named(dir_, "sway-ipc."); !ipc.empty(); ipc = socket_named(dir_, "sway-ipc.")) {
    // A failed removal ends the loop, which would otherwise find the same socket forever.
    if (!std::filesystem::remove(ipc, ec)) break;
  }
  error_.clear();
  launch();
  if (ok() && socket_ != name) error_ = "sway came back on " + socket_ + ", not " + name;
  return ok();
}

SwaySession::~SwaySession() {
  // Sway is stopped before the folder holding its sockets is removed.
  shut_down();
  if (!dir_.empty()) {
    // A document portal started on the bus by a test of its own leaves its
    // file system mounted here when it is ended.
    umount2((dir_ / "doc").c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string SwaySession::log_text() const { return read_all(dir_ / "sway.log"); }

EnvChanges SwaySession::environment() const {
  return {
      {"WAYLAND_DISPLAY", socket_},
      {"XDG_RUNTIME_DIR", dir_.string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_},
      {"SWAYSOCK", ipc_socket_.string()},
      {"GDK_BACKEND", "wayland"},
      {"XDG_SESSION_TYPE", "wayland"},
      {"DISPLAY", std::nullopt},
      {"NO_AT_BRIDGE", "1"},
  };
}

void SwaySession::apply_to_this_process() const {
  // Set values overwrite existing ones; nullopt entries such as DISPLAY are unset.
  for (const auto& [k, v] : environment()) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
}

// Returns false without sending when there is no keyboard, the keysym name is unknown or no key
// yields it.
bool SwaySession::send_key(const std::string& keysym, bool down) {
  if (!keyboard_) return false;
  const xkb_keysym_t sym = xkb_keysym_from_name(keysym.c_str(), XKB_KEYSYM_NO_FLAGS);
  if (sym == XKB_KEY_NoSymbol) return false;
  auto key = key_for(keymap_, sym);
  if (!key) return false;
  // The local state moves first, so the masks sent below include this key, e.g. a held Shift_L
  // sets Shift in the depressed mask.
  xkb_state_update_key(state_, key->first, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  // Timestamps start at 1 and grow by one per event. XKB codes are evdev codes plus 8, so XKB 38
  // goes out as evdev 30.
  platform::wl::virtual_keyboard_key(keyboard_, time_ms_++, key->first - 8,
                                     down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  platform::wl::virtual_keyboard_modifiers(keyboard_, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                           xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                           xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                           xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
  // The roundtrip makes the call return only once the compositor has handled the key and
  // modifiers.
  return wl_display_roundtrip(display_) >= 0;
}

bool SwaySession::key_down(const std::string& keysym) { return send_key(keysym, true); }
bool SwaySession::key_up(const std::string& keysym) { return send_key(keysym, false); }
// The release is sent only when the press succeeded.
bool SwaySession::tap(const std::string& keysym) { return send_key(keysym, true) && send_key(keysym, false); }

std::optional<int> SwaySession::swaymsg(const std::vector<std::string>& args, std::string* output) const {
  // -s pins swaymsg to this session's IPC socket, whatever SWAYSOCK says in the calling process.
  std::vector<std::string> argv{"swaymsg", "-s", ipc_socket_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, {}, 10s, output);
}

std::string SwaySession::tree_json() const {
  std::string out;
  swaymsg({"-t", "get_tree"}, &out);
  return out;
}

std::string SwaySession::focused_app_id() const {
  // Parsing without exceptions: empty or malformed output, e.g. from a failed get_tree, becomes a
  // discarded value and gives "".
  const auto tree = nlohmann::json::parse(tree_json(), nullptr, false);
  // Depth-first over nodes, then floating_nodes. A focused node ends its own branch; if it has no
  // string app_id it gives "" and the search goes on among its siblings.
  std::function<std::string(const nlohmann::json&)> find = [&](const nlohmann::json& node) -> std::string {
    if (!node.is_object()) return "";
    if (node.value("focused", false)) {
      const auto& app = node.contains("app_id") ? node["app_id"] : nlohmann::json();
      return app.is_string() ? app.get<std::string>() : "";
    }
    for (const char* kids : {"nodes", "floating_nodes"}) {
      if (!node.contains(kids)) continue;
      for (const auto& kid : node[kids]) {
        if (auto id = find(kid); !id.empty()) return id;
      }
    }
    return "";
  };
  return tree.is_discarded() ? "" : find(tree);
}

bool SwaySession::wait_for_focus(const std::string& app_id, std::chrono::milliseconds timeout) const {
  return eventually([&] { return focused_app_id() == app_id; }, timeout, 20ms);
}

bool SwaySession::screenshot(const std::filesystem::path& png) const {
  EnvChanges env = environment();
  // grim gets the session's environment to reach this compositor; success needs exit code 0 and
  // the file on disk.
  return run_command({"grim", png.string()}, env, 15s) == 0 && std::filesystem::exists(png);
}

std::string read_wayland_clipboard(const EnvChanges& env, const std::string& mime) {
  std::string out;
  // The bound stretches with the test time scale; a failure leaves "".
  run_command({"wl-paste", "--no-newline", "--type", mime}, env, scaled(10s), &out);
  return out;
}

}  // namespace testsupport
