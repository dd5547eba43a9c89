#pragma once
// Which way the paste keys go, from what the session offers: the
// compositor's virtual keyboard, the remote-control portal (keysyms, asks
// the user once), a uinput keyboard of our own, or the X server's XTest
// (an X11 session; on Wayland it reaches only apps running through XWayland).
#include <string_view>

#include "platform/session.hpp"

namespace platform {

enum class PasteRoute { XTest, VirtualKeyboard, RemoteDesktop, Uinput };

PasteRoute paste_route(const SessionInfo& session);
std::string_view paste_route_name(PasteRoute route);

}  // namespace platform
