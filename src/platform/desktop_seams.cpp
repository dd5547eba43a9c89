// Each desktop seam's implementation, chosen from the session in this one
// place: the X11 and Wayland folders are siblings that never ask which of
// them runs.
#include <string>
#include <string_view>

#include "platform/audio_input.hpp"
#include "platform/clipboard.hpp"
#include "platform/frontmost_app.hpp"
#include "platform/key_tap.hpp"
#include "platform/microphone_probe.hpp"
#include "platform/paste_keys.hpp"
#include "platform/permissions.hpp"
#include "platform/session.hpp"
#include "platform/synthetic_keys.hpp"
#include "platform/wayland/key_tap.hpp"
#include "platform/wayland/paste_route.hpp"
#include "platform/wayland/seams.hpp"
#include "platform/x11/seams.hpp"
#include "support/log.hpp"

namespace platform {

support::Result<std::shared_ptr<Clipboard>> system_clipboard() {
  // Without data-control (GNOME) XWayland's clipboard is the one that
  // reaches the focused native application.
  if (session().wayland() && session().has_data_control()) return wayland::system_clipboard();
  return x11::system_clipboard();
}

std::string frontmost_app_name() {
  if (session().wayland()) return wayland::frontmost_app_name();
  return x11::frontmost_app_name();
}

support::Result<std::unique_ptr<KeyTap>> install_key_tap() {
  // XWayland sees no key that goes to a native client.
  if (session().wayland()) return install_wayland_key_tap();
  return x11::install_key_tap();
}

void prepare_paste_keys() {
  switch (paste_route(session())) {
    case PasteRoute::VirtualKeyboard: wayland::prepare_paste_keys(); break;
    case PasteRoute::RemoteDesktop: wayland::prepare_remote_desktop_keys(); break;
    case PasteRoute::Uinput: wayland::prepare_uinput_keys(); break;
    case PasteRoute::XTest: break;
  }
}

support::Result<void> post_paste_shortcut() {
  // Terminals paste on keys of their own: Control+V would type 0x16 there.
  const std::string app = frontmost_app_name();
  const PasteKeys keys = paste_keys_for(app);
  if (keys != PasteKeys::ControlV) support::log("paste", app + " pastes on " + std::string(paste_keys_name(keys)));
  if (keys == PasteKeys::ShiftInsert) {
    // Those paste the primary selection: it offers the clipboard's text.
    auto clip = system_clipboard();
    if (!clip) return std::unexpected(clip.error());
    if (auto offered = (*clip)->offer_as_primary(); !offered) {
      return std::unexpected(support::Error(app + " pastes the primary selection, which cannot hold the text",
                                            offered.error()));
    }
  }
  switch (paste_route(session())) {
    case PasteRoute::VirtualKeyboard: return wayland::post_paste_shortcut(keys);
    case PasteRoute::RemoteDesktop: return wayland::post_remote_desktop_paste(keys);
    case PasteRoute::Uinput: return wayland::post_uinput_paste(keys);
    case PasteRoute::XTest: break;
  }
  return x11::post_xtest_paste(keys);
}

bool input_monitoring_granted() {
  if (session().wayland()) return permission_cards().input_monitoring.granted;
  return x11::input_monitoring_granted();
}

bool accessibility_granted() {
  if (session().wayland()) return permission_cards().accessibility.granted;
  return x11::accessibility_granted();
}

// The audio layer owns the audio library (it is not safe to start and stop
// it from two threads at once), so ask it rather than probing here.
bool microphone_granted() { return system_audio_input()->has_default_input(); }

namespace {

// Without a device each check restarts the audio library (a third of a
// second or more), so the polled answer comes from a background probe.
bool microphone_granted_now() {
  // Leaked on purpose: a check may still run while statics are destroyed at
  // exit.
  static MicrophoneProbe& probe = *new MicrophoneProbe({.check = microphone_granted});
  return probe.answer();
}

}  // namespace

uint32_t permission_flags() {
  uint32_t flags = 0;
  if (accessibility_granted()) flags |= kAccessibility;
  if (input_monitoring_granted()) flags |= kInputMonitoring;
  if (microphone_granted_now()) flags |= kMicrophone;
  return flags;
}

void request_permission(const char* kind) {
  // The remote-control prompt is asked for here, when the user presses the
  // card's button and knows what it is for.
  if (kind && std::string_view(kind) == "accessibility" && paste_route(session()) == PasteRoute::RemoteDesktop) {
    wayland::ask_remote_desktop_consent();
  }
}

}  // namespace platform
