#pragma once
// Press and release come from two processes, started by the compositor in
// the order of the key; each stamps the instant it started. They can still
// arrive the other way round. Applying a press after a later release would
// start a recording that nothing ends, so a press or release older than the
// last one taken is dropped: the key has moved on since.
#include <cstdint>
#include <optional>

#include "platform/hotkey_wire.hpp"

namespace platform {

class HotkeyCommandOrder {
 public:
  // True when the command stamped `stamp_ns` is to be applied now; false
  // when a later press or release was taken before it. Every toggle counts
  // (it has no partner to be ordered against), and changes nothing here. At
  // an equal stamp the release wins: a key is never left down by a tie.
  bool take(HotkeyCommand command, int64_t stamp_ns) {
    if (command == HotkeyCommand::Toggle) return true;
    if (latest_ && (stamp_ns < *latest_ || (stamp_ns == *latest_ && command == HotkeyCommand::Press))) return false;
    latest_ = stamp_ns;
    return true;
  }

 private:
  std::optional<int64_t> latest_;
};

}  // namespace platform
