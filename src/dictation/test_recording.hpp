#pragma once
// The test transcription of the Models page: a capture of the default
// microphone into a buffer of its own, then the whole recording transcribed
// with the chosen model (or the user's provider) and the dictionary pass.
// Nothing is shown in the overlay or kept in the history.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "store/app_state.hpp"
#include "dictation/capture.hpp"
#include "speech/cloud_client.hpp"
#include "speech/local_engine.hpp"
#include "support/error.hpp"

namespace dictation {

// The running test capture (one at a time, process-wide).
struct TestRecording {
  CaptureHandle capture;
  std::shared_ptr<SampleBuffer> buffer;
};

// Starts the test capture; a second start leaves the running one alone.
// Main thread: holds the test capture's lock while the microphone starts.
support::Result<void> start_test_recording(const MicrophoneOptions& mic = {});

// Whether a test capture is running.
bool test_recording_running();

// Stops the capture and transcribes it: {text, audio_secs, transcribe_ms}.
// `model` (a model id, or none/empty for the user's provider) must be
// installed. Blocks for the transcription (on `engine` when on the device):
// run it as a task.
support::Result<nlohmann::ordered_json> stop_test_recording(store::AppState& state,
                                                            const std::optional<std::string>& model,
                                                            const std::shared_ptr<speech::LocalEngine>& engine,
                                                            const speech::CloudService& service = speech::CloudService::from_config());

}  // namespace dictation
