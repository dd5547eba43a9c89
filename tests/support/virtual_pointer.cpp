/*
 * Drives a virtual pointer on a Wayland compositor through the wlr virtual-pointer protocol, whose
 * interface tables are built here by hand. The constructor connects to the given socket, binds the
 * first seat and the pointer manager announced by the registry in one roundtrip, then asks the
 * manager for a pointer. Each motion or button is sent followed by a frame and a roundtrip, so a
 * call returns once the compositor has handled it. The destructor sends the protocol's destroy
 * requests before releasing proxies and disconnecting.
 */
#include "support/virtual_pointer.hpp"

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <cstring>

namespace testsupport {
namespace {

// wlr virtual-pointer v1, written from its public protocol description: no
// events; requests in the order the description gives them.
const wl_message kPointerRequests[] = {
    {"motion", "uff", nullptr},
    {"motion_absolute", "uuuuu", nullptr},
    {"button", "uuu", nullptr},
    {"axis", "uuf", nullptr},
    {"frame", "", nullptr},
    {"axis_source", "u", nullptr},
    {"axis_stop", "uu", nullptr},
    {"axis_discrete", "uufi", nullptr},
    {"destroy", "", nullptr},
};
// Version 1 with 9 requests and no events; a request's opcode is its index in kPointerRequests.
const wl_interface kPointer = {"zwlr_virtual_pointer_v1", 1, 9, kPointerRequests, 0, nullptr};
// Opcodes index kPointerRequests above: motion_absolute 1, button 2, frame 4, destroy 8.
enum PointerRequest : uint32_t { kMotionAbsolute = 1, kButton = 2, kFrame = 4, kDestroy = 8 };

// Argument types for create_virtual_pointer: a nullable seat, then the new pointer object.
const wl_interface* kCreateTypes[] = {&wl_seat_interface, &kPointer};
const wl_message kManagerRequests[] = {
    {"create_virtual_pointer", "?on", kCreateTypes},
    {"destroy", "", nullptr},
};
const wl_interface kManager = {"zwlr_virtual_pointer_manager_v1", 1, 2, kManagerRequests, 0, nullptr};

struct Found {
  wl_proxy** seat;
  wl_proxy** manager;
};

// Only the first seat and the first manager are bound, both at version 1.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* found = static_cast<Found*>(data);
  if (!std::strcmp(interface, wl_seat_interface.name) && !*found->seat) {
    *found->seat = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (!std::strcmp(interface, kManager.name) && !*found->manager) {
    *found->manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kManager, 1));
  }
}
// Removed globals are ignored.
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

}  // namespace

VirtualPointer::VirtualPointer(const std::filesystem::path& wayland_socket) {
  display_ = wl_display_connect(wayland_socket.c_str());
  if (!display_) {
    error_ = "cannot connect to " + wayland_socket.string();
    return;
  }
  auto* registry = wl_display_get_registry(display_);
  registry_ = reinterpret_cast<wl_proxy*>(registry);
  // Found points at the members, so on_global fills them in directly.
  Found found{&seat_, &manager_};
  wl_registry_add_listener(registry, &kRegistryListener, &found);
  // One roundtrip delivers every global announced so far before the manager is checked.
  wl_display_roundtrip(display_);
  if (!manager_) {
    error_ = "the compositor offers no zwlr_virtual_pointer_manager_v1";
    return;
  }
  // Opcode 0 is create_virtual_pointer; nullptr stands for the new object's id, which the call
  // creates as a kPointer proxy.
  pointer_ = wl_proxy_marshal_flags(manager_, 0, &kPointer, 1, 0, seat_, nullptr);
  // A protocol error from the compositor shows up as a failed roundtrip.
  if (wl_display_roundtrip(display_) < 0) error_ = "the compositor refused the virtual pointer";
}

VirtualPointer::~VirtualPointer() {
  // WL_MARSHAL_FLAG_DESTROY frees the proxy after the destroy request; the pointer goes before its
  // manager.
  if (pointer_) wl_proxy_marshal_flags(pointer_, kDestroy, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
  if (manager_) wl_proxy_marshal_flags(manager_, 1, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
  if (seat_) wl_proxy_destroy(seat_);
  if (registry_) wl_proxy_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
}

bool VirtualPointer::move_to(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  if (!pointer_) return false;
  // time_ms_ is a counter raised per event, not a clock. x and y are scaled against width and
  // height: 640 of 1280 is the middle of the output.
  wl_proxy_marshal_flags(pointer_, kMotionAbsolute, nullptr, 1, 0, time_ms_++, x, y, width, height);
  // The frame ends the group of events, so the compositor applies them together.
  wl_proxy_marshal_flags(pointer_, kFrame, nullptr, 1, 0);
  return wl_display_roundtrip(display_) >= 0;
}

bool VirtualPointer::button(bool down) {
  // BTN_LEFT is the Linux input code for the left button.
  wl_proxy_marshal_flags(pointer_, kButton, nullptr, 1, 0, time_ms_++, static_cast<uint32_t>(BTN_LEFT),
                         static_cast<uint32_t>(down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED));
  wl_proxy_marshal_flags(pointer_, kFrame, nullptr, 1, 0);
  return wl_display_roundtrip(display_) >= 0;
}

bool VirtualPointer::click(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // Stops at the first failure: when the move fails, no button event is sent.
  return move_to(x, y, width, height) && button(true) && button(false);
}

}  // namespace testsupport
