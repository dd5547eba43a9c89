#pragma once
// What an audio library failure means to the user: PortAudio's own texts
// ("Unanticipated host error", "Device unavailable") name the library's
// trouble, not the microphone's.
#include <string>

namespace platform {

// `library_error`: a PortAudio error code; `host_error`: the host API's code
// from the last host error (ALSA's negative errno), 0 when there is none.
std::string microphone_error_text(int library_error, long host_error);

// A running stream that ended by itself.
inline constexpr const char* kMicrophoneDisconnectedText = "the microphone was disconnected";

}  // namespace platform
