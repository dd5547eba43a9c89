// The parts of the Wayland seams that need no compositor: which globals the
// probe keeps, the line it logs, the keyboard-device check on folders without
// keyboards, and where the paste's V key sits in a layout.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/permissions.hpp"
#include "platform/session.hpp"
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

// Each card reflects the mechanism the session offers; XWayland being there
// grants nothing.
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
  struct Case {
    const char* name;
    platform::SessionInfo session;
    bool bound;  // a compositor binding's command arrived
    platform::RemoteConsent consent;
    bool paste;
    bool hotkey;
    std::vector<std::string> paste_note;   // parts the note must hold
    std::vector<std::string> hotkey_note;
  };
  const Case cases[] = {
      {"sway", sway, false, kNotAsked, true, false, {}, {"add yourself to the input group and log in again",
                                              "bindsym --no-repeat Control_R exec quillora --hotkey press",
                                              "bindsym --release Control_R exec quillora --hotkey release"}},
      {"sway bound", sway, true, kNotAsked, true, true, {}, {}},
      {"hyprland", hyprland, false, kNotAsked, true, false, {}, {"bindr = , Control_R, exec, quillora --hotkey release"}},
      {"kde", kde, false, kNotAsked, false, true, {"no virtual keyboard"}, {}},
      {"gnome", gnome, false, kNotAsked, false, false, {"only paste into apps that run through XWayland", "GNOME on Xorg"},
       {"input group", "quillora --hotkey press"}},
      {"input group", input_group, false, kNotAsked, false, true, {"X11 session"}, {}},
      {"no data-control", keys_no_clipboard, false, kNotAsked, false, false, {"no clipboard control"}, {"quillora --hotkey release"}},
      {"mutter, not asked", mutter, false, kNotAsked, false, false, {"allow the remote-control prompt"},
       {"input group", "quillora --hotkey press"}},
      {"mutter, allowed", mutter, false, kGranted, true, false, {}, {"input group"}},
      {"mutter, refused", mutter, false, kRefused, false, false, {"was refused", "allow the remote-control prompt"}, {}},
      {"mutter without XWayland", mutter_no_xwayland, false, kGranted, false, false, {"no clipboard control"}, {}},
      {"kwin, allowed", kwin, false, kGranted, true, true, {}, {}},
      {"kwin, not asked", kwin, false, kNotAsked, false, true, {"allow the remote-control prompt"}, {}},
      {"uinput", uinput, false, kNotAsked, true, false, {}, {"input group"}},
      {"x11", x11, false, kNotAsked, true, true, {}, {}},
  };
  for (const auto& c : cases) {
    const auto p = platform::wayland_permissions(c.session, c.bound, c.consent);
    EXPECT_EQ(p.accessibility.granted, c.paste) << c.name;
    EXPECT_EQ(p.input_monitoring.granted, c.hotkey) << c.name;
    EXPECT_EQ(p.accessibility.note.empty(), c.paste) << c.name;
    EXPECT_EQ(p.input_monitoring.note.empty(), c.hotkey) << c.name;
    for (const auto& part : c.paste_note) EXPECT_NE(p.accessibility.note.find(part), std::string::npos) << c.name << ": " << p.accessibility.note;
    for (const auto& part : c.hotkey_note) EXPECT_NE(p.input_monitoring.note.find(part), std::string::npos) << c.name << ": " << p.input_monitoring.note;
  }
}

}  // namespace
