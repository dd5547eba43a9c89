#pragma once
// The three permissions dictation needs: posting keys (accessibility),
// listening to keys (input monitoring) and the microphone. On Linux/X11 each
// is "granted" when the facility is there: XTest, XInput 2.2, an input device.
#include <cstdint>

namespace platform {

inline constexpr uint32_t kAccessibility = 1u << 0;
inline constexpr uint32_t kInputMonitoring = 1u << 8;
inline constexpr uint32_t kMicrophone = 1u << 16;

// The three flags (the main window polls them). The microphone bit is the
// last finished probe's answer, refreshed in the background when it is older
// than a second; only calls made before the first probe has finished wait,
// for that probe. Not for the main thread.
uint32_t permission_flags();
bool input_monitoring_granted();
bool accessibility_granted();
// Probes the audio library now; may take half a second without a device.
bool microphone_granted();

// Asks the system for a permission ("microphone", "input_monitoring",
// "accessibility"). X11 has nothing to ask; kept so callers need not know.
void request_permission(const char* kind);

}  // namespace platform
