#pragma once
// The running copy's end of the hotkey commands (platform/hotkey_wire.hpp):
// a Unix socket in a folder only the user may enter, taking messages only
// from processes of the same user.
#include <functional>
#include <memory>
#include <string>

#include "platform/hotkey_wire.hpp"
#include "support/error.hpp"

namespace platform {

class HotkeyCommandServer {
 public:
  virtual ~HotkeyCommandServer() = default;  // stops listening
};

using HotkeyCommandSink = std::function<void(HotkeyCommand command, int64_t stamp_ns)>;

// Listens on $XDG_RUNTIME_DIR/<identifier>/hotkey on a thread of its own and
// hands each command to `sink` there. Fails when there is no runtime folder,
// when the folder is not the user's alone, or when another copy listens.
support::Result<std::unique_ptr<HotkeyCommandServer>> serve_hotkey_commands(const std::string& identifier,
                                                                            HotkeyCommandSink sink);

// Hands one command to the running copy; the error says why it could not.
support::Result<void> send_hotkey_command(const std::string& identifier, HotkeyCommand command, int64_t stamp_ns);

}  // namespace platform
