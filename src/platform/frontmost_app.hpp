#pragma once
// The application that has the keyboard focus, by name (for the history's
// "app" column). Linux: the EWMH active window's WM_CLASS class, else the
// command name of its _NET_WM_PID.
#include <string>

namespace platform {

// "" when there is no active window, it is smaller than 50 x 50, or it has
// no name.
std::string frontmost_app_name();

}  // namespace platform
