#pragma once
// Interface tables of the Wayland protocols that Debian ships no XML for
// (wlr data-control, ext data-control, virtual-keyboard, wlr foreign-toplevel),
// written from their public descriptions, plus thin typed wrappers of the
// requests we send. Every event a compositor may send is declared, or
// libwayland would drop the connection on the first one we did not know.
#include <wayland-client.h>

#include <cstdint>

extern "C" {
extern const struct wl_interface zwlr_data_control_manager_v1_interface;
extern const struct wl_interface zwlr_data_control_device_v1_interface;
extern const struct wl_interface zwlr_data_control_source_v1_interface;
extern const struct wl_interface zwlr_data_control_offer_v1_interface;
extern const struct wl_interface ext_data_control_manager_v1_interface;
extern const struct wl_interface ext_data_control_device_v1_interface;
extern const struct wl_interface ext_data_control_source_v1_interface;
extern const struct wl_interface ext_data_control_offer_v1_interface;
extern const struct wl_interface zwp_virtual_keyboard_manager_v1_interface;
extern const struct wl_interface zwp_virtual_keyboard_v1_interface;
extern const struct wl_interface zwlr_foreign_toplevel_manager_v1_interface;
extern const struct wl_interface zwlr_foreign_toplevel_handle_v1_interface;
}

namespace platform::wl {

// The wlr and ext data-control protocols have the same requests and events
// in the same order: one set of helpers serves both, given the family.
struct DataControl {
  const wl_interface* manager;
  const wl_interface* device;
  const wl_interface* source;
  const wl_interface* offer;
};
const DataControl& wlr_data_control();
const DataControl& ext_data_control();

// Manager requests.
wl_proxy* data_control_create_source(wl_proxy* manager, const DataControl& family);
wl_proxy* data_control_get_device(wl_proxy* manager, const DataControl& family, wl_seat* seat);
void data_control_manager_destroy(wl_proxy* manager);
// Device requests.
void data_control_set_selection(wl_proxy* device, wl_proxy* source);  // source may be null
void data_control_device_destroy(wl_proxy* device);
// Source requests.
void data_control_source_offer(wl_proxy* source, const char* mime);
void data_control_source_destroy(wl_proxy* source);
// Offer requests.
void data_control_offer_receive(wl_proxy* offer, const char* mime, int fd);
void data_control_offer_destroy(wl_proxy* offer);

// Listener layouts (the order of the events).
struct DataControlDeviceListener {
  void (*data_offer)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*selection)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*finished)(void* data, wl_proxy* device);
  void (*primary_selection)(void* data, wl_proxy* device, wl_proxy* offer);
};
struct DataControlSourceListener {
  void (*send)(void* data, wl_proxy* source, const char* mime, int32_t fd);
  void (*cancelled)(void* data, wl_proxy* source);
};
struct DataControlOfferListener {
  void (*offer)(void* data, wl_proxy* offer, const char* mime);
};

// Virtual keyboard.
wl_proxy* virtual_keyboard_create(wl_proxy* manager, wl_seat* seat);
void virtual_keyboard_keymap(wl_proxy* keyboard, uint32_t format, int fd, uint32_t size);
void virtual_keyboard_key(wl_proxy* keyboard, uint32_t time_ms, uint32_t key, uint32_t state);
void virtual_keyboard_modifiers(wl_proxy* keyboard, uint32_t depressed, uint32_t latched, uint32_t locked,
                                uint32_t group);
void virtual_keyboard_destroy(wl_proxy* keyboard);

// Foreign toplevels.
inline constexpr uint32_t kToplevelStateActivated = 2;
struct ForeignToplevelManagerListener {
  void (*toplevel)(void* data, wl_proxy* manager, wl_proxy* handle);
  void (*finished)(void* data, wl_proxy* manager);
};
struct ForeignToplevelHandleListener {
  void (*title)(void* data, wl_proxy* handle, const char* title);
  void (*app_id)(void* data, wl_proxy* handle, const char* app_id);
  void (*output_enter)(void* data, wl_proxy* handle, wl_proxy* output);
  void (*output_leave)(void* data, wl_proxy* handle, wl_proxy* output);
  void (*state)(void* data, wl_proxy* handle, wl_array* state);
  void (*done)(void* data, wl_proxy* handle);
  void (*closed)(void* data, wl_proxy* handle);
  void (*parent)(void* data, wl_proxy* handle, wl_proxy* parent);
};
void foreign_toplevel_manager_stop(wl_proxy* manager);
void foreign_toplevel_handle_destroy(wl_proxy* handle);

}  // namespace platform::wl
