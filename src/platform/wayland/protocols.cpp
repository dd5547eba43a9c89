/*
 * Hand-written libwayland interface descriptors for the data-control protocol (in two families
 * with identical layouts), the virtual-keyboard protocol and the foreign-toplevel protocol, plus
 * the functions that send their requests. Each wl_interface points at message tables. Their
 * signature strings and per-argument type arrays let libwayland marshal requests and demarshal
 * events, so the event tables must list events in wire order to match the listener structs in the
 * header. Each request wrapper calls wl_proxy_marshal_flags with a fixed opcode equal to the
 * message's index in its request table, so reordering a table changes what the wrappers send.
 * DataControl bundles one family's four interfaces so the same wrappers create objects of the
 * right family.
 */
#include "platform/wayland/protocols.hpp"

namespace {

// Argument type lists (one entry per argument; null for non-objects).
const wl_interface* no_types[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Expands to all message tables of one data-control family. dev_version is pasted in front of the
// signature of the two primary-selection messages as libwayland's since-version prefix. With "2",
// "2?o" makes them exist only from device version 2; with "", they exist from version 1. Position
// in each table is the opcode: create_data_source is 0, get_data_device 1, destroy 2, matching the
// enums the wrappers use. In signatures, n is a new object, o an object, ?o a nullable object, s a
// string and h a file descriptor.
#define DATA_CONTROL_TABLES(prefix, dev_version)                                               \
  const wl_interface* prefix##_create_source_types[] = {&prefix##_source_v1_interface};                \
  const wl_interface* prefix##_get_device_types[] = {&prefix##_device_v1_interface, &wl_seat_interface}; \
  const wl_interface* prefix##_source_types[] = {&prefix##_source_v1_interface};                       \
  const wl_interface* prefix##_offer_types[] = {&prefix##_offer_v1_interface};                         \
  const wl_message prefix##_manager_requests[] = {                                                           \
      {"create_data_source", "n", prefix##_create_source_types},                                             \
      {"get_data_device", "no", prefix##_get_device_types},                                                  \
      {"destroy", "", no_types},                                                                             \
  };                                                                                                         \
  const wl_message prefix##_device_requests[] = {                                                            \
      {"set_selection", "?o", prefix##_source_types},                                                        \
      {"destroy", "", no_types},                                                                             \
      {"set_primary_selection", dev_version "?o", prefix##_source_types},                                    \
  };                                                                                                         \
  const wl_message prefix##_device_events[] = {                                                              \
      {"data_offer", "n", prefix##_offer_types},                                                             \
      {"selection", "?o", prefix##_offer_types},                                                             \
      {"finished", "", no_types},                                                                            \
      {"primary_selection", dev_version "?o", prefix##_offer_types},                                         \
  };                                                                                                         \
  const wl_message prefix##_source_requests[] = {                                                            \
      {"offer", "s", no_types},                                                                              \
      {"destroy", "", no_types},                                                                             \
  };                                                                                                         \
  const wl_message prefix##_source_events[] = {                                                              \
      {"send", "sh", no_types},                                                                              \
      {"cancelled", "", no_types},                                                                           \
  };                                                                                                         \
  const wl_message prefix##_offer_requests[] = {                                                             \
      {"receive", "sh", no_types},                                                                           \
      {"destroy", "", no_types},                                                                             \
  };                                                                                                         \
  const wl_message prefix##_offer_events[] = {                                                               \
      {"offer", "s", no_types},                                                                              \
  };

// The wlr family gains primary selection at device version 2, so its messages carry the "2"
// prefix; the ext family has them from its first version.
DATA_CONTROL_TABLES(zwlr_data_control, "2")
DATA_CONTROL_TABLES(ext_data_control, "")

const wl_interface* vk_create_types[] = {&wl_seat_interface, &zwp_virtual_keyboard_v1_interface};
// The signature's first argument is the seat and its second is the new keyboard; vk_create_types
// and the arguments passed by virtual_keyboard_create follow the same order.
const wl_message vk_manager_requests[] = {
    {"create_virtual_keyboard", "on", vk_create_types},
};
// Table positions 0 to 3 are the kVkKeymap to kVkDestroy opcodes. In "uhu", keymap sends a file
// descriptor between two uints: the format and the size.
const wl_message vk_requests[] = {
    {"keymap", "uhu", no_types},
    {"key", "uuu", no_types},
    {"modifiers", "uuuu", no_types},
    {"destroy", "", no_types},
};

// Serves both the manager's toplevel event, which creates a handle, and the handle's parent event.
const wl_interface* ft_toplevel_types[] = {&zwlr_foreign_toplevel_handle_v1_interface};
const wl_interface* ft_seat_types[] = {&wl_seat_interface};
// set_rectangle takes a surface and four ints; only the first slot names an interface, and the int
// slots stay null.
const wl_interface* ft_rectangle_types[] = {&wl_surface_interface, nullptr, nullptr, nullptr, nullptr};
const wl_interface* ft_output_types[] = {&wl_output_interface};
const wl_message ft_manager_requests[] = {
    {"stop", "", no_types},
};
const wl_message ft_manager_events[] = {
    {"toplevel", "n", ft_toplevel_types},
    {"finished", "", no_types},
};
// destroy is at index 7, the literal opcode that foreign_toplevel_handle_destroy sends. The 2
// prefix marks fullscreen requests that exist only from handle version 2.
const wl_message ft_handle_requests[] = {
    {"set_maximized", "", no_types},
    {"unset_maximized", "", no_types},
    {"set_minimized", "", no_types},
    {"unset_minimized", "", no_types},
    {"activate", "o", ft_seat_types},
    {"close", "", no_types},
    {"set_rectangle", "oiiii", ft_rectangle_types},
    {"destroy", "", no_types},
    {"set_fullscreen", "2?o", ft_output_types},
    {"unset_fullscreen", "2", no_types},
};
// Eight events, in the order of ForeignToplevelHandleListener's members. state's "a" arrives as a
// wl_array; parent exists only from version 3.
const wl_message ft_handle_events[] = {
    {"title", "s", no_types},
    {"app_id", "s", no_types},
    {"output_enter", "o", ft_output_types},
    {"output_leave", "o", ft_output_types},
    {"state", "a", no_types},
    {"done", "", no_types},
    {"closed", "", no_types},
    {"parent", "3?o", ft_toplevel_types},
};

}  // namespace

extern "C" {
// Fields in order: name, highest version understood, request count and table, event count and
// table. The counts must equal the table lengths, because libwayland indexes the tables by opcode.
// The manager sends no events, so its event table is null.
const wl_interface zwlr_data_control_manager_v1_interface = {"zwlr_data_control_manager_v1", 2, 3,
                                                             zwlr_data_control_manager_requests, 0, nullptr};
const wl_interface zwlr_data_control_device_v1_interface = {"zwlr_data_control_device_v1", 2, 3,
                                                            zwlr_data_control_device_requests, 4,
                                                            zwlr_data_control_device_events};
const wl_interface zwlr_data_control_source_v1_interface = {"zwlr_data_control_source_v1", 1, 2,
                                                            zwlr_data_control_source_requests, 2,
                                                            zwlr_data_control_source_events};
const wl_interface zwlr_data_control_offer_v1_interface = {"zwlr_data_control_offer_v1", 1, 2,
                                                           zwlr_data_control_offer_requests, 1,
                                                           zwlr_data_control_offer_events};
// Every ext interface is at version 1; primary selection still works there because its messages
// carry no since prefix.
const wl_interface ext_data_control_manager_v1_interface = {"ext_data_control_manager_v1", 1, 3,
                                                            ext_data_control_manager_requests, 0, nullptr};
const wl_interface ext_data_control_device_v1_interface = {"ext_data_control_device_v1", 1, 3,
                                                           ext_data_control_device_requests, 4,
                                                           ext_data_control_device_events};
const wl_interface ext_data_control_source_v1_interface = {"ext_data_control_source_v1", 1, 2,
                                                           ext_data_control_source_requests, 2,
                                                           ext_data_control_source_events};
const wl_interface ext_data_control_offer_v1_interface = {"ext_data_control_offer_v1", 1, 2,
                                                          ext_data_control_offer_requests, 1,
                                                          ext_data_control_offer_events};
const wl_interface zwp_virtual_keyboard_manager_v1_interface = {"zwp_virtual_keyboard_manager_v1", 1, 1,
                                                                vk_manager_requests, 0, nullptr};
// Version 1 with four requests and no events declared.
const wl_interface zwp_virtual_keyboard_v1_interface = {"zwp_virtual_keyboard_v1", 1, 4, vk_requests, 0, nullptr};
const wl_interface zwlr_foreign_toplevel_manager_v1_interface = {"zwlr_foreign_toplevel_manager_v1", 3, 1,
                                                                 ft_manager_requests, 2, ft_manager_events};
// Version 3 is the lowest that includes the parent event; ten requests and eight events match the
// tables above.
const wl_interface zwlr_foreign_toplevel_handle_v1_interface = {"zwlr_foreign_toplevel_handle_v1", 3, 10,
                                                                ft_handle_requests, 8, ft_handle_events};
}

namespace platform::wl {
namespace {

// Request opcodes, the same in both data-control families.
enum : uint32_t { kCreateSource = 0, kGetDevice = 1, kManagerDestroy = 2 };
// Each value is an index into the matching request table above, so a table and its enum must
// change together.
enum : uint32_t { kSetSelection = 0, kDeviceDestroy = 1 };
enum : uint32_t { kSourceOffer = 0, kSourceDestroy = 1 };
enum : uint32_t { kOfferReceive = 0, kOfferDestroy = 1 };
enum : uint32_t { kVkKeymap = 0, kVkKey = 1, kVkModifiers = 2, kVkDestroy = 3 };

// Passing the sender's own version to wl_proxy_marshal_flags gives any object a request creates
// the same version as its parent. A device from a version 2 wlr manager can then receive
// primary_selection.
uint32_t version(wl_proxy* p) { return wl_proxy_get_version(p); }

}  // namespace

// A function-local static is built once, on the first call, thread-safely under C++ rules, and
// lives for the rest of the program, so callers may keep the reference.
const DataControl& wlr_data_control() {
  static const DataControl f{&zwlr_data_control_manager_v1_interface, &zwlr_data_control_device_v1_interface,
                             &zwlr_data_control_source_v1_interface, &zwlr_data_control_offer_v1_interface};
  return f;
}

// Same layout as wlr_data_control but with the ext interfaces; the chosen family is the only
// difference the wrappers see.
const DataControl& ext_data_control() {
  static const DataControl f{&ext_data_control_manager_v1_interface, &ext_data_control_device_v1_interface,
                             &ext_data_control_source_v1_interface, &ext_data_control_offer_v1_interface};
  return f;
}

// Returns a new source proxy that the caller owns. The trailing nullptr fills the new-id slot of
// the "n" signature, and family.source sets its interface, so the source belongs to the manager's
// family.
wl_proxy* data_control_create_source(wl_proxy* manager, const DataControl& family) {
  return wl_proxy_marshal_flags(manager, kCreateSource, family.source, version(manager), 0, nullptr);
}

// The arguments follow get_data_device's "no" signature: the new-id placeholder, then the seat.
wl_proxy* data_control_get_device(wl_proxy* manager, const DataControl& family, wl_seat* seat) {
  return wl_proxy_marshal_flags(manager, kGetDevice, family.device, version(manager), 0, nullptr, seat);
}

// WL_MARSHAL_FLAG_DESTROY sends the request and then frees the proxy, so manager must not be used
// afterwards. The same holds for each destroy wrapper below.
void data_control_manager_destroy(wl_proxy* manager) {
  wl_proxy_marshal_flags(manager, kManagerDestroy, nullptr, version(manager), WL_MARSHAL_FLAG_DESTROY);
}

// A null source is allowed by the "?o" signature and goes out as a null object.
void data_control_set_selection(wl_proxy* device, wl_proxy* source) {
  wl_proxy_marshal_flags(device, kSetSelection, nullptr, version(device), 0, source);
}

void data_control_device_destroy(wl_proxy* device) {
  wl_proxy_marshal_flags(device, kDeviceDestroy, nullptr, version(device), WL_MARSHAL_FLAG_DESTROY);
}

// Sends one MIME type as the "s" argument; a source offering several types needs one call per
// type.
void data_control_source_offer(wl_proxy* source, const char* mime) {
  wl_proxy_marshal_flags(source, kSourceOffer, nullptr, version(source), 0, mime);
}

void data_control_source_destroy(wl_proxy* source) {
  wl_proxy_marshal_flags(source, kSourceDestroy, nullptr, version(source), WL_MARSHAL_FLAG_DESTROY);
}

// mime and fd follow the "sh" signature; the data of that type is then written into fd by the
// other side.
void data_control_offer_receive(wl_proxy* offer, const char* mime, int fd) {
  wl_proxy_marshal_flags(offer, kOfferReceive, nullptr, version(offer), 0, mime, fd);
}

void data_control_offer_destroy(wl_proxy* offer) {
  wl_proxy_marshal_flags(offer, kOfferDestroy, nullptr, version(offer), WL_MARSHAL_FLAG_DESTROY);
}

// Opcode 0 is the manager's only request. The seat comes first and the nullptr new-id slot second,
// because the "on" signature puts the new object last.
wl_proxy* virtual_keyboard_create(wl_proxy* manager, wl_seat* seat) {
  return wl_proxy_marshal_flags(manager, 0, &zwp_virtual_keyboard_v1_interface, version(manager), 0, seat, nullptr);
}

// Arguments go in the "uhu" order: format, descriptor, then size in bytes.
void virtual_keyboard_keymap(wl_proxy* keyboard, uint32_t format, int fd, uint32_t size) {
  wl_proxy_marshal_flags(keyboard, kVkKeymap, nullptr, version(keyboard), 0, format, fd, size);
}

void virtual_keyboard_key(wl_proxy* keyboard, uint32_t time_ms, uint32_t key, uint32_t state) {
  // All three values go out as uints, in the "uuu" order of the key request.
  wl_proxy_marshal_flags(keyboard, kVkKey, nullptr, version(keyboard), 0, time_ms, key, state);
}

void virtual_keyboard_modifiers(wl_proxy* keyboard, uint32_t depressed, uint32_t latched, uint32_t locked,
                                uint32_t group) {
  // The four modifier masks go out in the "uuuu" order of the modifiers request.
  wl_proxy_marshal_flags(keyboard, kVkModifiers, nullptr, version(keyboard), 0, depressed, latched, locked, group);
}

void virtual_keyboard_destroy(wl_proxy* keyboard) {
  wl_proxy_marshal_flags(keyboard, kVkDestroy, nullptr, version(keyboard), WL_MARSHAL_FLAG_DESTROY);
}

// Opcode 0 is stop, the manager's only request. It carries no destroy flag, so the proxy stays
// valid.
void foreign_toplevel_manager_stop(wl_proxy* manager) {
  wl_proxy_marshal_flags(manager, 0, nullptr, version(manager), 0);
}

// Opcode 7 is destroy in ft_handle_requests; the handle proxy is freed after sending.
void foreign_toplevel_handle_destroy(wl_proxy* handle) {
  wl_proxy_marshal_flags(handle, 7, nullptr, version(handle), WL_MARSHAL_FLAG_DESTROY);
}

}  // namespace platform::wl
