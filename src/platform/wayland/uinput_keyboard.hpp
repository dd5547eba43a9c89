#pragma once
// A keyboard of our own through the kernel's uinput device: the paste route
// where the desktop offers no protocol for synthetic keys and the user may
// write /dev/uinput. It sends physical key codes, so the key that types V is
// looked up in the user's layout rather than assumed at its US place.
// Made once at start: a desktop needs a moment to take a new device in, and
// keys sent before that are lost.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/paste_keys.hpp"
#include "support/error.hpp"

namespace platform::wayland {

// How the paste keyboard names itself to the kernel, so that a reader of the
// keyboard devices (our own hotkey tap) can leave it out.
inline constexpr std::string_view kPasteKeyboardName = "Quillora paste keyboard";
inline constexpr std::string_view kPasteKeyboardPhys = "quillora/paste-keyboard";
bool is_own_paste_keyboard(std::string_view name, std::string_view phys, uint16_t bustype);

// The evdev key code of the key that types `keysym` without modifiers in the
// first layout of `keymap` (XKB text form, as a Wayland seat hands it out)
// that has one; nothing when no layout types it.
std::optional<uint32_t> evdev_code_for_keysym(std::string_view keymap, uint32_t keysym);

// The key code for V: from the seat's keymap when there is one, else from
// xkbcommon's default layout names (XKB_DEFAULT_LAYOUT and the rest of the
// environment, else its built-in default).
uint32_t v_key_code(std::string_view seat_keymap);

// Not thread-safe: one owner posts the paste keys.
class UinputKeyboard {
 public:
  // Declares every keyboard key on `fd` (an open uinput device, owned from
  // here on, closed on failure too) and creates the device. The error names
  // the step the kernel refused.
  static support::Result<std::unique_ptr<UinputKeyboard>> create(int fd);
  // A descriptor whose device exists already; in tests, any writable file.
  static std::unique_ptr<UinputKeyboard> adopt(int fd);
  ~UinputKeyboard();
  UinputKeyboard(const UinputKeyboard&) = delete;
  UinputKeyboard& operator=(const UinputKeyboard&) = delete;

  // The keys of `keys` down in order and up in reverse (Control down, the V
  // key down and up, Control up); each followed by a report so that the
  // desktop sees separate moments. `v_code` is the key that types V.
  support::Result<void> post_paste(uint32_t v_code, PasteKeys keys = PasteKeys::ControlV);

 private:
  UinputKeyboard(int fd, bool created) : fd_(fd), created_(created) {}
  int fd_;
  bool created_;
};

// Opens `device` for writing and creates the keyboard; the error says why
// it could not (missing, no permission, refused).
support::Result<std::unique_ptr<UinputKeyboard>> open_uinput_keyboard(
    const std::filesystem::path& device = "/dev/uinput");

}  // namespace platform::wayland
