// The parts of the Wayland seams that need no compositor: which globals the
// probe keeps, the line it logs, the keyboard-device check on folders without
// keyboards, and where the paste's V key sits in a layout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/permissions.hpp"
#include "platform/session.hpp"
#include "platform/wayland/evdev_key_tap.hpp"
#include "platform/wayland/key_tap.hpp"
#include "platform/wayland/paste_route.hpp"
#include "platform/wayland/client.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(SessionProbe, KeepsTheGlobalsTheSeamsUseAtTheirHighestVersion) {
  struct Case {
    const char* interface;
    uint32_t version;
    uint32_t platform::SessionInfo::*field;
  };
  const Case cases[] = {
      {"zwlr_layer_shell_v1", 4, &platform::SessionInfo::layer_shell},
      {"zwlr_data_control_manager_v1", 2, &platform::SessionInfo::wlr_data_control},
      {"ext_data_control_manager_v1", 1, &platform::SessionInfo::ext_data_control},
      {"zwp_virtual_keyboard_manager_v1", 1, &platform::SessionInfo::virtual_keyboard},
      {"zwlr_foreign_toplevel_manager_v1", 3, &platform::SessionInfo::foreign_toplevel},
      {"org_kde_kwin_fake_input", 4, &platform::SessionInfo::kde_fake_input},
  };
  for (const auto& c : cases) {
    platform::SessionInfo s;
    platform::note_global(s, "wl_seat", 7);
    platform::note_global(s, "zwlr_layer_shell_v1x", 9);  // a name that only starts the same
    platform::note_global(s, c.interface, c.version);
    platform::note_global(s, c.interface, 1);  // announced again, lower: the higher stays
    EXPECT_EQ(s.*c.field, c.version) << c.interface;
    uint32_t others = 0;
    for (const auto& o : cases) others += o.field == c.field ? 0 : s.*o.field;
    EXPECT_EQ(others, 0u) << c.interface;
  }
}

TEST(SessionProbe, DescribesTheSessionInOneLine) {
  platform::SessionInfo x11;
  x11.x11_display = ":5";
  EXPECT_EQ(platform::describe(x11), "x11 :5");

  platform::SessionInfo s;
  s.server = platform::DisplayServer::Wayland;
  s.wayland_display = "wayland-1";
  s.x11_display = ":1";
  s.desktop = "KDE";
  s.ext_data_control = 1;
  s.portal_global_shortcuts = 1;
  s.input_devices_readable = true;
  EXPECT_EQ(platform::describe(s),
            "wayland wayland-1 layer-shell=no wlr-data-control=no ext-data-control=1 virtual-keyboard=no "
            "foreign-toplevel=no kde-fake-input=no portal-global-shortcuts=1 portal-remote-desktop=no "
            "input-devices=readable uinput=no xwayland :1 desktop KDE");
  EXPECT_TRUE(s.has_data_control());
}

TEST(SessionProbe, FindsNoKeyboardWhereNoDeviceIsOne) {
  testsupport::TempDir dir;
  EXPECT_FALSE(platform::keyboards_readable(dir.path()));
  EXPECT_FALSE(platform::keyboards_readable(dir / "missing"));
  // Files named like devices that are not (no input ioctls) do not count.
  std::ofstream(dir / "event0") << "not a device";
  std::ofstream(dir / "event1");
  EXPECT_FALSE(platform::keyboards_readable(dir.path()));
  // /dev/null opens read-only but is no keyboard either.
  std::filesystem::create_symlink("/dev/null", dir / "event2");
  EXPECT_FALSE(platform::keyboards_readable(dir.path()));
}

struct Keymaps {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  ~Keymaps() { xkb_context_unref(ctx); }
  xkb_keymap* make(const char* layout, const char* variant = "") {
    const xkb_rule_names names{"evdev", "pc105", layout, variant, nullptr};
    return xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
};

TEST(PasteKeyLookup, FindsVInTheLayoutThatHasIt) {
  constexpr xkb_keycode_t kQwertyV = 55;   // KEY_V + 8
  constexpr xkb_keycode_t kQwertyDot = 60; // KEY_DOT + 8: V on Dvorak
  struct Case {
    const char* layout;
    const char* variant;
    std::optional<platform::wl::KeyPlace> v;
  };
  const Case cases[] = {
      {"us", "", platform::wl::KeyPlace{kQwertyV, 0, 0}},
      {"de", "", platform::wl::KeyPlace{kQwertyV, 0, 0}},
      {"fr", "", platform::wl::KeyPlace{kQwertyV, 0, 0}},
      {"us", "dvorak", platform::wl::KeyPlace{kQwertyDot, 0, 0}},
      {"ru,us", "", platform::wl::KeyPlace{kQwertyV, 1, 0}},  // only the second layout has a V
      {"ru", "", std::nullopt},
  };
  Keymaps maps;
  for (const auto& c : cases) {
    xkb_keymap* map = maps.make(c.layout, c.variant);
    ASSERT_NE(map, nullptr) << c.layout;
    EXPECT_EQ(platform::wl::find_key(map, XKB_KEY_v), c.v) << c.layout << " " << c.variant;
    xkb_keymap_unref(map);
  }
  EXPECT_EQ(platform::wl::find_key(nullptr, XKB_KEY_v), std::nullopt);
}

TEST(PasteRoute, TakesTheBestWayTheSessionOffers) {
  using platform::PasteRoute;
  struct Case {
    const char* name;
    bool wayland;
    uint32_t virtual_keyboard, remote_desktop;
    bool uinput;
    PasteRoute route;
  };
  const Case cases[] = {
      {"x11 keeps XTest, whatever else is there", false, 1, 2, true, PasteRoute::XTest},
      {"sway-like: virtual keyboard", true, 1, 0, false, PasteRoute::VirtualKeyboard},
      {"virtual keyboard beats the portal and uinput", true, 1, 2, true, PasteRoute::VirtualKeyboard},
      {"mutter/kwin-like: the portal", true, 0, 1, false, PasteRoute::RemoteDesktop},
      {"the portal asks once; uinput needs the user's own setup", true, 0, 2, true, PasteRoute::RemoteDesktop},
      {"uinput when nothing better exists", true, 0, 0, true, PasteRoute::Uinput},
      {"nothing: XWayland's XTest", true, 0, 0, false, PasteRoute::XTest},
  };
  for (const auto& c : cases) {
    platform::SessionInfo s;
    s.server = c.wayland ? platform::DisplayServer::Wayland : platform::DisplayServer::X11;
    s.virtual_keyboard = c.virtual_keyboard;
    s.portal_remote_desktop = c.remote_desktop;
    s.uinput_writable = c.uinput;
    EXPECT_EQ(platform::paste_route(s), c.route) << c.name;
  }
}

// Each card reflects the mechanism the session offers, and what is missing
// for the fix the pages word (tests/ui/permission_cards.test.js); XWayland
// being there grants nothing.
TEST(WaylandPermissions, EachCardReflectsTheMechanismInUseAndSaysHowToFixWhatIsMissing) {
  auto desk = [](const char* desktop) {
    platform::SessionInfo s;
    s.server = platform::DisplayServer::Wayland;
    s.wayland_display = "wayland-0";
    s.x11_display = ":0";  // XWayland runs everywhere below
    s.desktop = desktop;
    return s;
  };
  platform::SessionInfo sway = desk("sway");
  sway.virtual_keyboard = 1;
  sway.wlr_data_control = 2;
  platform::SessionInfo kde = desk("KDE");
  kde.wlr_data_control = 2;
  kde.portal_global_shortcuts = 1;
  platform::SessionInfo gnome = desk("ubuntu:GNOME");
  platform::SessionInfo input_group = gnome;
  input_group.input_devices_readable = true;
  platform::SessionInfo keys_no_clipboard = desk("");
  keys_no_clipboard.virtual_keyboard = 1;
  platform::SessionInfo mutter = desk("GNOME");  // the remote-control portal, the X11 clipboard
  mutter.portal_remote_desktop = 2;
  platform::SessionInfo mutter_no_xwayland = mutter;
  mutter_no_xwayland.x11_display = "";
  platform::SessionInfo kwin = kde;
  kwin.portal_remote_desktop = 2;
  platform::SessionInfo uinput = gnome;
  uinput.uinput_writable = true;
  platform::SessionInfo x11;  // the X server's own checks decide
  x11.x11_display = ":0";
  platform::SessionInfo hyprland = desk("Hyprland");
  hyprland.virtual_keyboard = 1;
  hyprland.ext_data_control = 1;

  constexpr auto kNotAsked = platform::RemoteConsent::NotAsked;
  constexpr auto kGranted = platform::RemoteConsent::Granted;
  constexpr auto kRefused = platform::RemoteConsent::Refused;
  using Missing = platform::PasteFacts::Missing;
  using Heard = platform::HotkeyFacts::Heard;
  struct Case {
    const char* name;
    platform::SessionInfo session;
    bool bound;  // a compositor binding's command arrived
    platform::RemoteConsent consent;
    bool paste;
    bool hotkey;
    Missing missing;  // what keeps the paste from working everywhere
    Heard heard;
    const char* desktop;  // as the cards' steps tell desktops apart
  };
  const Case cases[] = {
      {"sway", sway, false, kNotAsked, true, false, Missing::Nothing, Heard::Nothing, "sway"},
      {"sway bound", sway, true, kNotAsked, true, true, Missing::Nothing, Heard::Commands, "sway"},
      {"hyprland", hyprland, false, kNotAsked, true, false, Missing::Nothing, Heard::Nothing, "hyprland"},
      {"kde", kde, false, kNotAsked, false, true, Missing::VirtualKeyboard, Heard::Portal, ""},
      {"gnome", gnome, false, kNotAsked, false, false, Missing::AnyInput, Heard::Nothing, "gnome"},
      {"input group", input_group, false, kNotAsked, false, true, Missing::AnyInput, Heard::Devices, "gnome"},
      {"no data-control", keys_no_clipboard, false, kNotAsked, false, false, Missing::Clipboard, Heard::Nothing, ""},
      {"mutter, not asked", mutter, false, kNotAsked, false, false, Missing::Consent, Heard::Nothing, "gnome"},
      {"mutter, allowed", mutter, false, kGranted, true, false, Missing::Nothing, Heard::Nothing, "gnome"},
      {"mutter, refused", mutter, false, kRefused, false, false, Missing::Consent, Heard::Nothing, "gnome"},
      {"mutter without XWayland", mutter_no_xwayland, false, kGranted, false, false, Missing::Clipboard, Heard::Nothing,
       "gnome"},
      {"kwin, allowed", kwin, false, kGranted, true, true, Missing::Nothing, Heard::Portal, ""},
      {"kwin, not asked", kwin, false, kNotAsked, false, true, Missing::Consent, Heard::Portal, ""},
      {"uinput", uinput, false, kNotAsked, true, false, Missing::Nothing, Heard::Nothing, "gnome"},
      {"x11", x11, false, kNotAsked, true, true, Missing::Nothing, Heard::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = platform::wayland_permissions(c.session, c.bound, c.consent);
    EXPECT_EQ(p.accessibility.granted, c.paste);
    EXPECT_EQ(p.input_monitoring.granted, c.hotkey);
    EXPECT_EQ(platform::fact_name(p.accessibility.missing), std::string(platform::fact_name(c.missing)));
    EXPECT_EQ(platform::fact_name(p.input_monitoring.heard), std::string(platform::fact_name(c.heard)));
    EXPECT_EQ(p.desktop, c.desktop);
    // The consent is told only where the keys go through the remote control.
    EXPECT_EQ(p.accessibility.consent,
              p.accessibility.keys == platform::PasteFacts::Keys::RemoteControl ? c.consent : kNotAsked);
  }
}

// Every card over what the session probe can find: the state, the mechanism,
// whether the user must act and what is missing, with the program the
// desktop's shortcut must run.
TEST(WaylandPermissions, CardsOverEverySessionTheProbeCanFind) {
  const std::string program = "/opt/quillora/quillora-hotkey";
  auto wayland = [](const char* desktop, bool xwayland = true) {
    platform::SessionInfo s;
    s.server = platform::DisplayServer::Wayland;
    s.wayland_display = "wayland-1";
    s.x11_display = xwayland ? ":1" : "";
    s.desktop = desktop;
    return s;
  };
  platform::SessionInfo x11;
  x11.x11_display = ":0";
  x11.desktop = "XFCE";
  // An X11 session with a compositor's socket around (a nested one, or
  // QUILLORA_SESSION=x11): the X server answers, whatever the globals.
  platform::SessionInfo x11_compositor = x11;
  x11_compositor.wayland_display = "wayland-0";
  x11_compositor.virtual_keyboard = 1;
  x11_compositor.portal_remote_desktop = 2;
  platform::SessionInfo sway = wayland("sway");
  sway.virtual_keyboard = 1;
  sway.wlr_data_control = 2;
  sway.foreign_toplevel = 3;  // names the focused app
  platform::SessionInfo sway_input = sway;
  sway_input.input_devices_readable = true;
  platform::SessionInfo kwin = wayland("KDE");
  kwin.wlr_data_control = 2;
  kwin.portal_global_shortcuts = 1;
  kwin.portal_remote_desktop = 2;
  platform::SessionInfo kwin_no_shortcuts = kwin;
  kwin_no_shortcuts.portal_global_shortcuts = 0;
  platform::SessionInfo mutter = wayland("GNOME");
  mutter.portal_remote_desktop = 2;
  platform::SessionInfo mutter_input = mutter;
  mutter_input.input_devices_readable = true;
  platform::SessionInfo mutter_48 = mutter;  // GNOME 48 and later offer shortcuts
  mutter_48.portal_global_shortcuts = 1;
  platform::SessionInfo gnome_no_portal = wayland("GNOME");
  platform::SessionInfo gnome_uinput = gnome_no_portal;
  gnome_uinput.uinput_writable = true;
  platform::SessionInfo gnome_no_xwayland = wayland("GNOME", false);
  gnome_no_xwayland.portal_remote_desktop = 2;

  using C = platform::RemoteConsent;
  using K = platform::PasteFacts::Keys;
  using M = platform::PasteFacts::Missing;
  using H = platform::HotkeyFacts::Heard;
  struct Paste {
    bool granted;
    bool needs_action;
    K keys;
    M missing;
  };
  struct Hotkey {
    bool granted;
    bool needs_action;
    H heard;
  };
  struct Case {
    const char* name;
    platform::SessionInfo session;
    bool commands_seen;
    C consent;
    Paste paste;
    Hotkey hotkey;
  };
  const Case cases[] = {
      {"x11", x11, false, C::NotAsked, {true, false, K::None, M::Nothing}, {true, false, H::None}},
      {"x11 beside a compositor", x11_compositor, false, C::Refused, {true, false, K::None, M::Nothing},
       {true, false, H::None}},
      {"sway", sway, false, C::NotAsked, {true, false, K::VirtualKeyboard, M::Nothing}, {false, true, H::Nothing}},
      {"sway, a binding ran", sway, true, C::NotAsked, {true, false, K::VirtualKeyboard, M::Nothing},
       {true, false, H::Commands}},
      {"sway, input group", sway_input, false, C::NotAsked, {true, false, K::VirtualKeyboard, M::Nothing},
       {true, false, H::Devices}},
      // The remote control's interface alone pastes nothing: a prompt still
      // to come is not granted, and is no fault either.
      {"kwin, prompt to come", kwin, false, C::NotAsked, {false, false, K::RemoteControl, M::Consent},
       {true, false, H::Portal}},
      {"kwin, allowed", kwin, false, C::Granted, {true, false, K::RemoteControl, M::Nothing}, {true, false, H::Portal}},
      {"kwin, refused", kwin, false, C::Refused, {false, true, K::RemoteControl, M::Consent}, {true, false, H::Portal}},
      {"kwin without shortcuts", kwin_no_shortcuts, false, C::Granted, {true, false, K::RemoteControl, M::Nothing},
       {false, true, H::Nothing}},
      {"mutter, prompt to come", mutter, false, C::NotAsked, {false, false, K::RemoteControl, M::Consent},
       {false, true, H::Nothing}},
      {"mutter, allowed, shortcut ran", mutter, true, C::Granted, {true, false, K::RemoteControl, M::Nothing},
       {true, false, H::Commands}},
      {"mutter, refused", mutter, true, C::Refused, {false, true, K::RemoteControl, M::Consent},
       {true, false, H::Commands}},
      {"mutter, input group", mutter_input, false, C::Granted, {true, false, K::RemoteControl, M::Nothing},
       {true, false, H::Devices}},
      {"gnome 48: the shortcut portal", mutter_48, false, C::Granted, {true, false, K::RemoteControl, M::Nothing},
       {true, false, H::Portal}},
      {"gnome without portals", gnome_no_portal, false, C::NotAsked, {false, true, K::XWaylandOnly, M::AnyInput},
       {false, true, H::Nothing}},
      {"gnome, uinput writable", gnome_uinput, false, C::NotAsked, {true, false, K::Uinput, M::Nothing},
       {false, true, H::Nothing}},
      {"gnome without XWayland", gnome_no_xwayland, false, C::Granted, {false, true, K::RemoteControl, M::Clipboard},
       {false, true, H::Nothing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = platform::wayland_permissions(c.session, c.commands_seen, c.consent, program);
    EXPECT_EQ(p.wayland, c.session.wayland());
    EXPECT_EQ(p.program, c.session.wayland() ? program : "");
    // Where the desktop names no focused app, terminals get Ctrl+V: the
    // card says how to paste there.
    EXPECT_EQ(p.accessibility.focus_named, !c.session.wayland() || c.session.foreign_toplevel != 0);
    EXPECT_EQ(p.accessibility.granted, c.paste.granted);
    EXPECT_EQ(p.accessibility.needs_action, c.paste.needs_action);
    EXPECT_STREQ(platform::fact_name(p.accessibility.keys), platform::fact_name(c.paste.keys));
    EXPECT_STREQ(platform::fact_name(p.accessibility.missing), platform::fact_name(c.paste.missing));
    EXPECT_EQ(p.input_monitoring.granted, c.hotkey.granted);
    EXPECT_EQ(p.input_monitoring.needs_action, c.hotkey.needs_action);
    EXPECT_STREQ(platform::fact_name(p.input_monitoring.heard), platform::fact_name(c.hotkey.heard));
    // The settings screen's line: a press-only desktop says that holding
    // the key needs keyboard access.
    const auto route = platform::hotkey_route_for(c.session);
    EXPECT_EQ(route.press_only, route.route == platform::HotkeyRoute::Command && c.session.desktop == "GNOME");
  }
}

// What the desktop's shortcut runs: the short name only when the search
// path finds this very program first; else the full path, quoted where a
// shell would split it.
TEST(WaylandPermissions, TheShortcutRunsTheProgramTheSearchPathFinds) {
  testsupport::TempDir dir;
  const auto installed = dir.path() / "opt" / "quillora";
  const auto bin = dir.path() / "bin";
  const auto other = dir.path() / "other";
  std::filesystem::create_directories(installed.parent_path());
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(other);
  { std::ofstream(installed) << "#!/bin/sh\n"; }
  { std::ofstream(other / "quillora") << "#!/bin/sh\n"; }
  for (const auto& f : {installed, other / "quillora"}) {
    std::filesystem::permissions(f, std::filesystem::perms::owner_all);
  }
  std::filesystem::create_symlink(installed, bin / "quillora");
  const std::string full = installed.string();
  EXPECT_EQ(platform::shortcut_program(installed, "/nonexistent:" + bin.string()), "quillora");
  EXPECT_EQ(platform::shortcut_program(installed, other.string() + ":" + bin.string()), full);
  EXPECT_EQ(platform::shortcut_program(installed, ""), full);
  EXPECT_EQ(platform::shortcut_program("/home/ana/My Apps/quillora", ""), "'/home/ana/My Apps/quillora'");
  EXPECT_EQ(platform::shortcut_program("/home/ana's/quillora", ""), "'/home/ana'\\''s/quillora'");
}

// The bindings run the small command beside the application, by the name
// the search path finds it; a copy without one takes the commands itself.
TEST(WaylandPermissions, TheBindingsRunTheHotkeyCommandBesideTheApplication) {
  testsupport::TempDir dir;
  const auto app = dir.path() / "opt" / "quillora";
  const auto client = dir.path() / "opt" / "quillora-hotkey";
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(app.parent_path());
  { std::ofstream(app) << "#!/bin/sh\n"; }
  std::filesystem::permissions(app, std::filesystem::perms::owner_all);
  EXPECT_EQ(platform::hotkey_program_for(app, ""), app.string() + " --hotkey");
  { std::ofstream(client) << "#!/bin/sh\n"; }
  std::filesystem::permissions(client, std::filesystem::perms::owner_all);
  EXPECT_EQ(platform::hotkey_program_for(app, ""), client.string());
  std::filesystem::create_symlink(client, bin / "quillora-hotkey");
  EXPECT_EQ(platform::hotkey_program_for(app, bin.string()), "quillora-hotkey");
}

}  // namespace

// The shortcut portal's interface alone hears nothing: the card is granted
// once the chord is bound, and names it; unbound, it says what to assign.
TEST(WaylandPermissions, TheShortcutPortalCardNamesTheBoundChordAndOnlyThenIsGranted) {
  platform::SessionInfo kde;
  kde.server = platform::DisplayServer::Wayland;
  kde.wayland_display = "wayland-0";
  kde.desktop = "KDE";
  kde.wlr_data_control = 2;
  kde.portal_global_shortcuts = 1;
  using Heard = platform::HotkeyFacts::Heard;
  const struct {
    const char* bound;  // the chord the portal bound, "" for none
    bool granted;
    Heard heard;
    const char* chord;  // the chord the card names
  } rows[] = {
      {"Ctrl+Alt+J", true, Heard::Portal, "Ctrl+Alt+J"},
      {"Ctrl+Alt+H", true, Heard::Portal, "Ctrl+Alt+H"},
      {"", false, Heard::PortalUnbound, "Ctrl+Alt+J"},  // the chord it asks for
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bound);
    const auto p = platform::wayland_permissions(kde, false, platform::RemoteConsent::NotAsked, "quillora", r.bound);
    EXPECT_EQ(p.input_monitoring.granted, r.granted);
    EXPECT_EQ(p.input_monitoring.needs_action, !r.granted);
    EXPECT_STREQ(platform::fact_name(p.input_monitoring.heard), platform::fact_name(r.heard));
    EXPECT_EQ(p.input_monitoring.chord, r.chord);
  }
}

// Sway started from a console names no desktop; its socket says it is Sway,
// and the hotkey card gives Sway's own binding lines.
TEST(SessionProbe, SwaysSocketNamesTheDesktopWhenNoDesktopNameIsSet) {
  struct Env {
    std::string name;
    std::optional<std::string> old;
    Env(const char* n, const char* v) : name(n) {
      if (const char* o = std::getenv(n)) old = o;
      if (v) {
        setenv(n, v, 1);
      } else {
        unsetenv(n);
      }
    }
    ~Env() {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  };
  Env x11("QUILLORA_SESSION", "x11");  // nothing but the variables is asked
  Env none("XDG_CURRENT_DESKTOP", nullptr);
  Env hypr("HYPRLAND_INSTANCE_SIGNATURE", nullptr);
  {
    Env sock("SWAYSOCK", "/run/user/1000/sway-ipc.1000.1234.sock");
    platform::SessionInfo s = platform::probe_session();
    EXPECT_EQ(s.desktop, "sway");
    s.server = platform::DisplayServer::Wayland;
    // The cards then give Sway's binding lines.
    EXPECT_EQ(platform::wayland_permissions(s, false).desktop, "sway");
  }
  {
    Env sock("SWAYSOCK", nullptr);
    EXPECT_EQ(platform::probe_session().desktop, "");
  }
  {
    Env sock("SWAYSOCK", "/run/user/1000/sway-ipc.sock");
    Env named("XDG_CURRENT_DESKTOP", "KDE");  // a name set wins
    EXPECT_EQ(platform::probe_session().desktop, "KDE");
  }
}
