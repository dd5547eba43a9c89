#pragma once
// The dictation task: from a stopped recording to pasted text and a history
// record. Takes the live transcription's text (or transcribes the whole
// recording when the stream fails, is empty for a recording that was not
// quiet, or is too slow), applies the dictionary and replacements, pastes,
// stores the Dictation and drives the HUD.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.hpp"
#include "dictation/paste.hpp"
#include "dictation/speech_link.hpp"
#include "store/history.hpp"

namespace store {
struct AppState;
}

namespace dictation {

// What the controller hands over when a recording stops.
struct StoppedRecording {
  std::string app;
  std::vector<float> samples;  // 16 kHz mono
  std::chrono::nanoseconds held{0};
  std::shared_ptr<StreamTaskHandle> stream_task;  // may be null: no live transcription
  // The error that ended the recording early (a lost microphone): what was
  // captured is still dictated, and this shows once the task is done.
  std::optional<std::string> ended_by;
};

// Follows `ended_by` on the pill when the words captured until then were
// pasted: without it the error reads as if everything said was lost.
inline constexpr std::string_view kTypedUntilThenText = ". What you said until then was typed.";

// A third of a second: anything shorter is dropped without a word.
inline constexpr size_t kMinDictationSamples = 5333;
// Louder than this somewhere means the recording was not quiet.
inline constexpr float kQuietLevel = 0.02f;

// How long the live transcription may take after the key came up: 8 s plus
// 1 s for every 20 s of audio.
std::chrono::seconds stream_wait(size_t samples);

struct PipelineDeps {
  std::shared_ptr<store::AppState> state;
  SpeechLink speech;
  std::function<PasteResult(const std::string&)> paste;
  const support::Clock* clock = &support::steady_clock();
  std::function<uint64_t()> epoch_ms;  // `at` of the record
};

// The registered AppState, the speech link on `engine`, the real paste.
PipelineDeps system_pipeline_deps(std::shared_ptr<speech::LocalEngine> engine);

// The HUD text of a dictation task that ended by an exception.
inline constexpr std::string_view kDictationFailedText = "Something went wrong with this dictation. Please try again.";

// Runs the whole task on the calling thread; clears `busy` at its end,
// whichever way it ends. An exception ends it with the diagnostic line and
// the HUD error kDictationFailedText.
void dictation_task(StoppedRecording recording, const std::shared_ptr<std::atomic<bool>>& busy,
                    const PipelineDeps& deps);

// Starts dictation_task on the runtime's blocking pool (it waits on the
// stream, the batch and the paste).
void spawn_dictation_task(StoppedRecording recording, std::shared_ptr<std::atomic<bool>> busy, PipelineDeps deps);

// Milliseconds since the Unix epoch (0 before it).
uint64_t epoch_ms_now();

// The named event with a null payload to the main window.
void emit_to_main(std::string_view name);

}  // namespace dictation
