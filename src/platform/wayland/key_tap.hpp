#pragma once
// The Wayland routes of the key tap (platform/key_tap.hpp chooses among them
// through hotkey_route()).
#include "platform/key_tap.hpp"
#include "platform/session.hpp"

namespace platform {

// The route for a session: the devices when readable, else the portal when
// offered, else the compositor's commands; X11 on an X11 session.
HotkeyRouteInfo hotkey_route_for(const SessionInfo& session);

// The session as the hotkey uses it: without the shortcut portal while
// that portal failed to serve us and the commands stand in for it.
SessionInfo session_in_use();

// The route hotkey_route() names; the command route when nothing better is
// there.
support::Result<std::unique_ptr<KeyTap>> install_wayland_key_tap();

// Events handed over by deliver_hotkey_command(): Right Control going down
// and up for every hotkey choice (a press while down and a release while up
// are dropped), and every toggle as it comes.
support::Result<std::unique_ptr<KeyTap>> install_command_key_tap();

}  // namespace platform
