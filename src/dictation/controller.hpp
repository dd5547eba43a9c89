#pragma once
// The controller thread: turns hotkey events into recordings. On a press it
// starts the microphone, the live transcription, the level meter and the
// overlay; on a release it stops the recording and hands it to the dictation
// task (or drops it when the key was only tapped); a chord cancels; the
// recording limit stops a recording that runs too long.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "dictation/capture.hpp"
#include "support/clock.hpp"
#include "dictation/hotkey_event.hpp"
#include "dictation/pipeline.hpp"
#include "dictation/speech_link.hpp"

namespace store {
struct AppState;
}

namespace dictation {

inline constexpr auto kMinHeld = std::chrono::milliseconds(300);
// The pill's short notice for a press while the last dictation is still at
// work (HUD state "busy"): the press was heard, and records nothing.
inline constexpr const char* kStillTranscribingText = "Still transcribing your last dictation";

struct ControllerDeps {
  std::shared_ptr<store::AppState> state;
  SpeechLink speech;
  std::function<support::Result<CaptureHandle>(AudioSink)> start_microphone;
  // The target-app thread's body: the frontmost app's name; places the
  // overlay and shows "listening".
  std::function<std::string()> target_app;
  std::function<void(StoppedRecording, std::shared_ptr<std::atomic<bool>>)> spawn_dictation;
  // Run once when the thread starts (readies the audio library).
  std::function<void()> prepare_audio;
  const support::Clock* clock = &support::steady_clock();
  std::chrono::milliseconds wait{500};  // per hotkey wait; the limit is checked on each time-out
};

// The registered AppState, the speech link on `engine`, the default
// microphone, the real overlay and the real dictation task.
ControllerDeps system_controller_deps(std::shared_ptr<speech::LocalEngine> engine);

// The recording limit in whole seconds: 60 for 0 minutes, else at most 60 minutes.
uint32_t recording_limit_secs(uint32_t max_recording_mins);

// `hotkey-state` with true or false to the main window.
void emit_hotkey_state(bool down);

// The thread body; returns when the hotkey channel closes.
void controller_thread(HotkeyReceiver events, ControllerDeps deps);

// The setup step's entry: starts the controller thread for the rest of the
// process (detached) with the receiving end of the hotkey channel.
void run_controller(HotkeyReceiver events, std::shared_ptr<speech::LocalEngine> engine);

}  // namespace dictation
