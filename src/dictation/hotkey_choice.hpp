#pragma once
// Which key is the push-to-talk key: the number of store::Hotkey (0 fn,
// 1 right_command, 2 right_option, 3 right_control). Written by the setup
// step and save_settings; read by the key listener on every key event.
#include <atomic>
#include <cstdint>

namespace dictation {

inline std::atomic<uint8_t> HOTKEY_CHOICE{0};

}  // namespace dictation
