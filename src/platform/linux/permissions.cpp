#include "platform/permissions.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/audio_input.hpp"
#include "platform/session.hpp"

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
  if (session().wayland()) return wayland_permissions(session(), hotkey_commands_seen()).input_monitoring.granted;
  return with_display([](Display* d) {
    int opcode, event, error;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return false;
    int major = 2, minor = 2;
    return XIQueryVersion(d, &major, &minor) == Success;
  });
}

bool accessibility_granted() {
  if (session().wayland()) return wayland_permissions(session(), hotkey_commands_seen()).accessibility.granted;
  return with_display([](Display* d) {
    int event, error, major, minor;
    return XTestQueryExtension(d, &event, &error, &major, &minor) != 0;
  });
}

// The audio layer owns the audio library (it is not safe to start and stop
// it from two threads at once), so ask it rather than probing here.
bool microphone_granted() { return system_audio_input()->has_default_input(); }

namespace {

// Without a device each probe restarts the audio library (a third of a
// second or more), so the polled answer comes from a background probe.
constexpr auto kProbeAge = std::chrono::seconds(1);
// How long a first question waits for the first probe: under a frame.
constexpr auto kFirstWait = std::chrono::milliseconds(10);

struct MicrophoneProbe {
  std::mutex lock;
  std::condition_variable done;
  bool running = false;
  std::chrono::steady_clock::time_point started{};
  uint64_t finished = 0;
};
// Leaked on purpose: a probe thread may still run while statics are destroyed
// at exit.
MicrophoneProbe& probe = *new MicrophoneProbe;

bool microphone_granted_now() {
  std::unique_lock lk(probe.lock);
  const auto now = std::chrono::steady_clock::now();
  if (!probe.running && (probe.finished == 0 || now - probe.started >= kProbeAge)) {
    probe.running = true;
    probe.started = now;
    std::thread([] {
      (void)microphone_granted();
      std::lock_guard l(probe.lock);
      probe.running = false;
      ++probe.finished;
      probe.done.notify_all();
    }).detach();
  }
  if (!known_default_input()) probe.done.wait_for(lk, kFirstWait, [] { return probe.finished > 0; });
  return known_default_input().value_or(false);
}

}  // namespace

uint32_t permission_flags() {
  uint32_t flags = 0;
  if (accessibility_granted()) flags |= kAccessibility;
  if (input_monitoring_granted()) flags |= kInputMonitoring;
  if (microphone_granted_now()) flags |= kMicrophone;
  return flags;
}

void request_permission(const char*) {}

}  // namespace platform
