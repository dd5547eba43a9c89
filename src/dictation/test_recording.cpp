/*
 * Keeps at most one test capture for the whole process: start_test_recording records the
 * microphone into a fresh sample buffer, and stop_test_recording takes that capture out under the
 * lock, stops it and transcribes the samples. A given model id switches only a copy of the
 * settings to the local provider with that model, so the user's stored settings stay as they were.
 * The transcript goes through the dictionary pass, and the answer reports the text, the audio
 * length and the milliseconds spent.
 */
#include "dictation/test_recording.hpp"

#include <chrono>
#include <mutex>
#include <string>

#include "dictation/text_rules.hpp"
#include "speech/batch.hpp"
#include "speech/model_catalogue.hpp"
#include "support/json.hpp"

namespace dictation {
namespace {

// The running test capture; the lock is held only to start one or to take it.
std::mutex g_test_recording_lock;
std::shared_ptr<TestRecording> g_test_recording;

}  // namespace

support::Result<void> start_test_recording(const MicrophoneOptions& mic) {
  std::lock_guard lk(g_test_recording_lock);
  // A running capture is left as it is and the call still succeeds, so a repeated start does no
  // harm.
  if (g_test_recording) return {};
  auto buffer = std::make_shared<SampleBuffer>();
  auto capture = start_microphone(buffer_sink(buffer), mic);
  if (!capture) return std::unexpected(capture.error());
  g_test_recording = std::make_shared<TestRecording>(TestRecording{std::move(*capture), std::move(buffer)});
  return {};
}

bool test_recording_running() {
  std::lock_guard lk(g_test_recording_lock);
  return g_test_recording != nullptr;
}

support::Result<nlohmann::ordered_json> stop_test_recording(store::AppState& state,
                                                            const std::optional<std::string>& model,
                                                            const std::shared_ptr<speech::LocalEngine>& engine,
                                                            const speech::CloudService& service) {
  std::shared_ptr<TestRecording> rec;
  {
    std::lock_guard lk(g_test_recording_lock);
    // The slot is cleared under the lock, so of two concurrent stops only one gets the capture;
    // the other answers "Not recording".
    rec = std::exchange(g_test_recording, nullptr);
  }
  if (!rec) return support::fail("Not recording");
  stop_capture_handle(rec->capture);
  const std::vector<float> samples = rec->buffer->take();

  store::Settings settings = state.settings_copy();
  if (model && !model->empty()) {
    // The capture has already been stopped and released here, so a missing model discards this
    // recording.
    if (!speech::is_model_installed(engine->params().models, *model)) return support::fail("Download this model first");
    settings.stt_provider = store::SttProvider::Local;
    settings.local_model = *model;
  }

  const auto started = std::chrono::steady_clock::now();
  auto text = speech::transcribe_batch(engine, state.http_client, settings, samples, service);
  if (!text) return std::unexpected(text.error());
  const auto fixed = apply_dictionary(settings, *text);
  // The time covers both the transcription and the dictionary pass.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  nlohmann::ordered_json answer;
  answer["text"] = fixed.text;
  // Written as the 32-bit value reads (3.2, not 3.2000000476837158).
  const float secs = static_cast<float>(samples.size()) / 16000.0f;
  answer["audio_secs"] = std::stod(support::format_f32(secs));
  answer["transcribe_ms"] = static_cast<uint32_t>(ms);
  return answer;
}

}  // namespace dictation
