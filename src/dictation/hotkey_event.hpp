#pragma once
// What the key listener tells the controller, over an unbounded channel.
#include <cstdint>

#include "support/channel.hpp"

namespace dictation {

enum class HotkeyEvent : uint8_t {
  Press = 0,      // the hotkey went down (not ending hands-free)
  HandsFree = 1,  // hands-free recording begins; always right after a Press
  Release = 2,    // the recording ends
  Chord = 3,      // another key went down while the hotkey was held: cancel
};

using HotkeySender = support::Sender<HotkeyEvent>;
using HotkeyReceiver = support::Receiver<HotkeyEvent>;

// The hotkey event channel the setup step creates: the sender goes to
// run_hotkey_listener, the receiver to run_controller.
inline std::pair<HotkeySender, HotkeyReceiver> make_hotkey_channel() { return support::make_channel<HotkeyEvent>(); }

}  // namespace dictation
