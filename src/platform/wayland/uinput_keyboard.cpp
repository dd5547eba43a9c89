/*
 * Builds a virtual keyboard on the kernel's uinput device and works out which evdev key types V in
 * the user's layout. create() declares key events and every key up to KEY_MICMUTE, then names the
 * device so is_own_paste_keyboard() can spot it. post_paste() sends one chord in a single write.
 * v_key_code() tries the seat's keymap, then a keymap compiled from xkbcommon's default names, and
 * falls back to KEY_V.
 */
#include "platform/wayland/uinput_keyboard.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace platform::wayland {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Every key a keyboard layout may put V on.
constexpr int kLastKeyboardKey = KEY_MICMUTE;

}  // namespace

// The phys string alone is enough; the name counts only on the virtual bus, so a real device with
// the same name is still read.
bool is_own_paste_keyboard(std::string_view name, std::string_view phys, uint16_t bustype) {
  // Another copy's paste keyboard (a second user session) is no user's either.
  return phys == kPasteKeyboardPhys || (bustype == BUS_VIRTUAL && name == kPasteKeyboardName);
}

std::optional<uint32_t> evdev_code_for_keysym(std::string_view keymap, uint32_t keysym) {
  // No include paths and no environment names are used: only the keymap text given here is
  // compiled.
  xkb_context* ctx = xkb_context_new(
      static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!ctx) return std::nullopt;
  // A keymap that does not compile is the caller's to report, once.
  xkb_context_set_log_level(ctx, XKB_LOG_LEVEL_CRITICAL);
  xkb_keymap* map = xkb_keymap_new_from_buffer(ctx, keymap.data(), keymap.size(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                               XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::optional<uint32_t> found;
  if (map) {
    const xkb_keycode_t lo = xkb_keymap_min_keycode(map), hi = xkb_keymap_max_keycode(map);
    // Layout by layout, so the user's first layout wins over a second one
    // that has V elsewhere.
    for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts(map) && !found; ++layout) {
      // Level 0 means the key with no modifiers. `found` stops every loop at the first match, so
      // the lowest key code in the earliest layout wins. For example, XKB code 55 gives evdev 47,
      // which is KEY_V.
      for (xkb_keycode_t kc = lo; kc <= hi && !found; ++kc) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(map, kc, layout, 0, &syms);
        for (int i = 0; i < n; ++i) {
          // XKB key codes are the kernel's plus 8.
          if (syms[i] == keysym && kc >= 8) found = kc - 8;
        }
      }
    }
    xkb_keymap_unref(map);
  }
  xkb_context_unref(ctx);
  return found;
}

support::Result<std::unique_ptr<UinputKeyboard>> UinputKeyboard::create(int fd) {
  // errno is read before close(), because close() may overwrite it.
  auto refuse = [fd](const char* step) {
    const int e = errno;
    ::close(fd);
    return support::fail(std::string("the uinput device refused ") + step + ": " + errno_text(e));
  };
  if (ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0) return refuse("key events");
  // Every code from 1 to kLastKeyboardKey is declared, so any code v_key_code() returns can be
  // sent. post_paste() rejects codes above that range.
  for (int key = 1; key <= kLastKeyboardKey; ++key) {
    if (ioctl(fd, UI_SET_KEYBIT, key) < 0) return refuse("a key");
  }
  const std::string phys(kPasteKeyboardPhys);
  if (ioctl(fd, UI_SET_PHYS, phys.c_str()) < 0) return refuse("the device's place");
  // The struct is zeroed so the copied name ends with a NUL byte; the static_assert keeps room for
  // that byte.
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  static_assert(kPasteKeyboardName.size() < UINPUT_MAX_NAME_SIZE);
  std::memcpy(setup.name, kPasteKeyboardName.data(), kPasteKeyboardName.size());
  if (ioctl(fd, UI_DEV_SETUP, &setup) < 0) return refuse("the device description");
  if (ioctl(fd, UI_DEV_CREATE) < 0) return refuse("to create the device");
  // `created` is true, so the destructor destroys the device. An adopted descriptor is only
  // closed.
  return std::unique_ptr<UinputKeyboard>(new UinputKeyboard(fd, true));
}

std::unique_ptr<UinputKeyboard> UinputKeyboard::adopt(int fd) {
  return std::unique_ptr<UinputKeyboard>(new UinputKeyboard(fd, false));
}

UinputKeyboard::~UinputKeyboard() {
  if (created_) ioctl(fd_, UI_DEV_DESTROY);
  ::close(fd_);
}

support::Result<void> UinputKeyboard::post_paste(uint32_t v_code, PasteKeys keys) {
  std::vector<uint32_t> chord;
  switch (keys) {
    case PasteKeys::ControlV: chord = {KEY_LEFTCTRL, v_code}; break;
    case PasteKeys::ControlShiftV: chord = {KEY_LEFTCTRL, KEY_LEFTSHIFT, v_code}; break;
    case PasteKeys::ShiftInsert: chord = {KEY_LEFTSHIFT, KEY_INSERT}; break;
  }
  // ShiftInsert never uses V, so only the other chords need a valid v_code. A v_code of 0 or above
  // the declared range fails here, before anything is written.
  if (keys != PasteKeys::ShiftInsert && (v_code == 0 || v_code > kLastKeyboardKey)) {
    return support::fail("no key types V in this keyboard layout");
  }
  std::vector<input_event> events;
  auto add = [&](uint32_t code, int value) {
    input_event key{};
    key.type = EV_KEY;
    key.code = static_cast<uint16_t>(code);
    key.value = value;
    input_event report{};
    report.type = EV_SYN;
    report.code = SYN_REPORT;
    events.push_back(key);
    events.push_back(report);
  };
  // With ControlV and code 47 this writes 8 events: Ctrl down, report, 47 down, report, 47 up,
  // report, Ctrl up, report.
  for (uint32_t code : chord) add(code, 1);
  for (auto k = chord.rbegin(); k != chord.rend(); ++k) add(*k, 0);
  // One write: the moments reach the device together or not at all.
  const size_t bytes = events.size() * sizeof(input_event);
  const ssize_t n = ::write(fd_, events.data(), bytes);
  // A partial write is treated as a failure, the same as an error.
  if (n != static_cast<ssize_t>(bytes)) {
    return support::fail("the paste keys could not be sent: " +
                         (n < 0 ? errno_text(errno) : std::string("short write")));
  }
  return {};
}

support::Result<std::unique_ptr<UinputKeyboard>> open_uinput_keyboard(const std::filesystem::path& device) {
  const int fd = ::open(device.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved before building the message, since the string work may change it.
    const int e = errno;
    return support::fail(device.string() + " cannot be opened for writing: " + errno_text(e));
  }
  return UinputKeyboard::create(fd);
}

uint32_t v_key_code(std::string_view seat_keymap) {
  // An empty seat keymap skips straight to the layout from the default names.
  if (!seat_keymap.empty()) {
    if (auto code = evdev_code_for_keysym(seat_keymap, XKB_KEY_v)) return *code;
  }
  std::string text;
  // This context reads the environment's default names, unlike the one in evdev_code_for_keysym().
  // The compiled keymap is turned back into text so the same search can be used.
  if (xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {
    xkb_context_set_log_level(ctx, XKB_LOG_LEVEL_CRITICAL);
    if (xkb_keymap* map = xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
      if (char* t = xkb_keymap_get_as_string(map, XKB_KEYMAP_FORMAT_TEXT_V1)) {
        text = t;
        // The string from xkb_keymap_get_as_string() belongs to the caller and is released with
        // free().
        free(t);
      }
      xkb_keymap_unref(map);
    }
    xkb_context_unref(ctx);
  }
  if (!text.empty()) {
    if (auto code = evdev_code_for_keysym(text, XKB_KEY_v)) return *code;
  }
  return KEY_V;  // no layout data at all: where most layouts have it
}

}  // namespace platform::wayland
