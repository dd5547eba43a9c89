#include "platform/wayland/paste_route.hpp"

namespace platform {

PasteRoute paste_route(const SessionInfo& s) {
  if (!s.wayland()) return PasteRoute::XTest;
  // The virtual keyboard asks nobody and follows the seat's layout; the
  // portal asks once but is keysym-based; uinput needs the user to have
  // set up the device's permissions.
  if (s.virtual_keyboard) return PasteRoute::VirtualKeyboard;
  if (s.portal_remote_desktop) return PasteRoute::RemoteDesktop;
  if (s.uinput_writable) return PasteRoute::Uinput;
  return PasteRoute::XTest;
}

std::string_view paste_route_name(PasteRoute route) {
  switch (route) {
    case PasteRoute::XTest: return "xtest";
    case PasteRoute::VirtualKeyboard: return "virtual keyboard";
    case PasteRoute::RemoteDesktop: return "remote-control portal";
    case PasteRoute::Uinput: return "uinput";
  }
  return "";
}

}  // namespace platform
