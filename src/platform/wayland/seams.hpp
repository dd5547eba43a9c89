#pragma once
// The Wayland implementations of the platform seams; each seam's function
// calls its implementation here when the session is Wayland. No Wayland
// header leaks out of this folder.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clipboard.hpp"
#include "platform/paste_keys.hpp"
#include "support/error.hpp"

namespace platform::wayland {

// Opens the connection and the virtual keyboard ahead of the first paste.
void prepare_paste_keys();
support::Result<void> post_paste_shortcut(PasteKeys keys);
// The same through the remote-control portal (asks the user on first use,
// unless a kept consent comes back) and through a uinput keyboard.
void prepare_remote_desktop_keys();
support::Result<void> post_remote_desktop_paste(PasteKeys keys);
void prepare_uinput_keys();
support::Result<void> post_uinput_paste(PasteKeys keys);
// Opens the remote-control prompt now, off the calling thread (the user
// asked for it); later pastes use the answer.
void ask_remote_desktop_consent();
support::Result<std::shared_ptr<Clipboard>> system_clipboard();
std::string frontmost_app_name();

}  // namespace platform::wayland
