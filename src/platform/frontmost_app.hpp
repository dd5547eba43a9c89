#pragma once
// The application that has the keyboard focus, by name (for the history's
// "app" column). Linux: the EWMH active window (else the input focus window
// or its nearest parent that names its owner); its WM_CLASS class, else the
// command name of its _NET_WM_PID. On Wayland: the app_id of the toplevel the
// compositor reports active (wlr foreign-toplevel), "" where none reports it.
#include <string>

namespace platform {

// When the focused window is smaller than 50 x 50, the name comes from the
// same application's frontmost window of at least that size. "" when
// nothing has the focus or the application has no such window or no name.
std::string frontmost_app_name();

}  // namespace platform
