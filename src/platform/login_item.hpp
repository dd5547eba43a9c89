#pragma once
// Start at login: a per-user autostart entry that runs the executable with
// "--autostart".
#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace platform {

// Where the entry lives, or an error when HOME (and XDG_CONFIG_HOME) is unset.
support::Result<std::filesystem::path> login_item_path();

// The entry's exact text for an executable path.
std::string login_item_text(const std::string& executable_path);

// Whether something stands at the entry's path (links followed).
bool login_item_enabled();

// Writes (true) or removes (false) the entry. Errors carry the OS's text, or
// "HOME is not set".
support::Result<void> set_login_item(bool enabled);

}  // namespace platform
