#include "platform/permissions.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "platform/audio_input.hpp"
#include "platform/microphone_probe.hpp"
#include "platform/session.hpp"
#include "platform/wayland/paste_route.hpp"
#include "platform/wayland/seams.hpp"

namespace platform {
namespace {

template <class F>
bool with_display(F&& f) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool ok = f(d);
  XCloseDisplay(d);
  return ok;
}

}  // namespace

bool input_monitoring_granted() {
  if (session().wayland()) return permission_cards().input_monitoring.granted;
  return with_display([](Display* d) {
    int opcode, event, error;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return false;
    int major = 2, minor = 2;
    return XIQueryVersion(d, &major, &minor) == Success;
  });
}

bool accessibility_granted() {
  if (session().wayland()) return permission_cards().accessibility.granted;
  return with_display([](Display* d) {
    int event, error, major, minor;
    return XTestQueryExtension(d, &event, &error, &major, &minor) != 0;
  });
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
