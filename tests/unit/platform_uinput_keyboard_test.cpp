#include <fcntl.h>
#include <signal.h>
#include <linux/input.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/uinput_keyboard.hpp"
#include "support/temp_dir.hpp"

using platform::wayland::UinputKeyboard;

namespace {

// A keymap in the text form a Wayland seat hands out, compiled from layout
// names with the system's XKB data.
std::string keymap_text(const char* layout, const char* variant) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  const xkb_rule_names names{"evdev", "pc105", layout, variant, nullptr};
  xkb_keymap* map = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::string text;
  if (map) {
    char* s = xkb_keymap_get_as_string(map, XKB_KEYMAP_FORMAT_TEXT_V1);
    text = s;
    free(s);
    xkb_keymap_unref(map);
  }
  xkb_context_unref(ctx);
  return text;
}

}  // namespace

TEST(UinputKeyboard, VIsFoundWhereTheLayoutPutsIt) {
  struct Row {
    const char* layout;
    const char* variant;
    std::optional<uint32_t> v;
  };
  const Row rows[] = {
      {"us", "", KEY_V},
      {"fr", "", KEY_V},             // AZERTY keeps V in place
      {"us", "dvorak", KEY_DOT},     // Dvorak moves it to the US full stop
      {"ru", "", std::nullopt},      // Cyrillic alone has no V
      {"ru,us", ",", KEY_V},         // a second layout that has one
      {"us(dvorak),us", ",", KEY_DOT},  // the first layout wins
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.layout) + "(" + r.variant + ")");
    const std::string text = keymap_text(r.layout, r.variant);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(platform::wayland::evdev_code_for_keysym(text, XKB_KEY_v), r.v);
  }
  EXPECT_EQ(platform::wayland::evdev_code_for_keysym("not a keymap", XKB_KEY_v), std::nullopt);
}

TEST(UinputKeyboard, ThePasteIsControlVAsFourReportedMoments) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto keyboard = UinputKeyboard::adopt(fds[1]);
  ASSERT_TRUE(keyboard->post_paste(KEY_DOT).has_value());

  std::vector<input_event> got(16);
  const ssize_t n = read(fds[0], got.data(), got.size() * sizeof(input_event));
  ASSERT_EQ(n, static_cast<ssize_t>(8 * sizeof(input_event)));
  const std::pair<int, int> keys[4] = {{KEY_LEFTCTRL, 1}, {KEY_DOT, 1}, {KEY_DOT, 0}, {KEY_LEFTCTRL, 0}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[2 * i].type, EV_KEY);
    EXPECT_EQ(got[2 * i].code, keys[i].first);
    EXPECT_EQ(got[2 * i].value, keys[i].second);
    EXPECT_EQ(got[2 * i + 1].type, EV_SYN);
    EXPECT_EQ(got[2 * i + 1].code, SYN_REPORT);
  }
  close(fds[0]);
}

// Terminals' paste keys: pressed in order, let go in reverse, each key a
// reported moment of its own; Shift+Insert needs no V key.
TEST(UinputKeyboard, TerminalPasteKeysGoDownInOrderAndUpInReverse) {
  struct Row {
    platform::PasteKeys keys;
    std::vector<uint16_t> chord;
  };
  const Row rows[] = {
      {platform::PasteKeys::ControlShiftV, {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_DOT}},
      {platform::PasteKeys::ShiftInsert, {KEY_LEFTSHIFT, KEY_INSERT}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(platform::paste_keys_name(r.keys)));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto keyboard = UinputKeyboard::adopt(fds[1]);
    ASSERT_TRUE(keyboard->post_paste(r.keys == platform::PasteKeys::ShiftInsert ? 0 : KEY_DOT, r.keys).has_value());
    std::vector<std::pair<uint16_t, int>> want;
    for (uint16_t k : r.chord) want.push_back({k, 1});
    for (auto k = r.chord.rbegin(); k != r.chord.rend(); ++k) want.push_back({*k, 0});
    std::vector<input_event> got(32);
    const ssize_t n = read(fds[0], got.data(), got.size() * sizeof(input_event));
    ASSERT_EQ(n, static_cast<ssize_t>(2 * want.size() * sizeof(input_event)));
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[2 * i].type, EV_KEY);
      EXPECT_EQ(got[2 * i].code, want[i].first);
      EXPECT_EQ(got[2 * i].value, want[i].second);
      EXPECT_EQ(got[2 * i + 1].type, EV_SYN);
    }
    close(fds[0]);
  }
}

TEST(UinputKeyboard, FailuresSayWhatWentWrong) {
  // No layout key types V: nothing is sent.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto keyboard = UinputKeyboard::adopt(fds[1]);
  auto none = keyboard->post_paste(0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "no key types V in this keyboard layout");
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  char byte;
  EXPECT_EQ(read(fds[0], &byte, 1), -1);

  // The reader went away: the write fails and says so.
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  auto broken = keyboard->post_paste(KEY_V);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message.find("could not be sent"), std::string::npos);

  // A file that is no uinput device refuses the set-up.
  testsupport::TempDir dir;
  const auto plain = dir.path() / "not-a-device";
  { FILE* f = fopen(plain.c_str(), "w"); fclose(f); }
  auto refused = platform::wayland::open_uinput_keyboard(plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("the uinput device refused key events"), std::string::npos);

  auto missing = platform::wayland::open_uinput_keyboard(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("cannot be opened for writing"), std::string::npos);
}

TEST(UinputKeyboard, VComesFromTheSeatKeymapElseFromTheDefaultLayoutNames) {
  // The seat's keymap wins over the environment's names.
  setenv("XKB_DEFAULT_LAYOUT", "us", 1);
  setenv("XKB_DEFAULT_VARIANT", "dvorak", 1);
  EXPECT_EQ(platform::wayland::v_key_code(keymap_text("us", "")), uint32_t{KEY_V});
  EXPECT_EQ(platform::wayland::v_key_code(keymap_text("us", "dvorak")), uint32_t{KEY_DOT});
  // No seat keymap (or one that does not compile): xkbcommon's default names.
  EXPECT_EQ(platform::wayland::v_key_code(""), uint32_t{KEY_DOT});
  EXPECT_EQ(platform::wayland::v_key_code("not a keymap"), uint32_t{KEY_DOT});
  unsetenv("XKB_DEFAULT_VARIANT");
  EXPECT_EQ(platform::wayland::v_key_code(""), uint32_t{KEY_V});
  unsetenv("XKB_DEFAULT_LAYOUT");
}
