#include "platform/permissions.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <portaudio.h>
#include <unistd.h>
#include <fcntl.h>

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

// PortAudio (through ALSA and JACK probes) is noisy on stderr at start;
// silence it for the probe only.
struct QuietStderr {
  int saved = -1;
  QuietStderr() {
    saved = dup(2);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 2);
      close(null);
    }
  }
  ~QuietStderr() {
    if (saved >= 0) {
      dup2(saved, 2);
      close(saved);
    }
  }
};

}  // namespace

bool input_monitoring_granted() {
  return with_display([](Display* d) {
    int opcode, event, error;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return false;
    int major = 2, minor = 2;
    return XIQueryVersion(d, &major, &minor) == Success;
  });
}

bool accessibility_granted() {
  return with_display([](Display* d) {
    int event, error, major, minor;
    return XTestQueryExtension(d, &event, &error, &major, &minor) != 0;
  });
}

bool microphone_granted() {
  QuietStderr quiet;
  if (Pa_Initialize() != paNoError) return false;
  const bool ok = Pa_GetDefaultInputDevice() != paNoDevice;
  Pa_Terminate();
  return ok;
}

uint32_t permission_flags() {
  uint32_t flags = 0;
  if (accessibility_granted()) flags |= kAccessibility;
  if (input_monitoring_granted()) flags |= kInputMonitoring;
  if (microphone_granted()) flags |= kMicrophone;
  return flags;
}

void request_permission(const char*) {}

}  // namespace platform
