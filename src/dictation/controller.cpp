#include "dictation/controller.hpp"

#include <optional>

#include "store/app_state.hpp"
#include "support/os_thread.hpp"
#include "dictation/overlay.hpp"
#include "dictation/gestures.hpp"
#include "shell/events.hpp"
#include "support/log.hpp"

namespace dictation {
namespace {

// Between the microphone thread and the recording: once sealed, no block reaches
// the buffer or the live transcription any more, and the transcription's
// input has ended. Sealing lets a recording end at once, while the device is
// released on the microphone thread (closing it takes 10-25 ms).
class SinkGate {
 public:
  SinkGate(std::shared_ptr<SampleBuffer> buffer, std::function<void(std::span<const float>)> feed)
      : buffer_(std::move(buffer)), feed_(std::move(feed)) {}

  // Microphone thread.
  void deliver(std::span<const float> block) {
    std::lock_guard lk(lock_);
    if (sealed_) return;
    buffer_->append(block);
    if (feed_) feed_(block);
  }

  // Controller thread: after this returns, the buffer holds every sample it
  // will ever hold.
  void seal() {
    std::function<void(std::span<const float>)> feed;
    {
      std::lock_guard lk(lock_);
      sealed_ = true;
      feed = std::move(feed_);
      feed_ = nullptr;
    }
    // Dropped outside the lock: the last copy tells the task the audio ended.
  }

 private:
  std::mutex lock_;
  bool sealed_ = false;
  std::shared_ptr<SampleBuffer> buffer_;
  std::function<void(std::span<const float>)> feed_;
};

struct ActiveRecording {
  CaptureHandle capture;
  std::string app;
  support::Instant started_at;
  std::shared_ptr<SampleBuffer> samples;
  std::shared_ptr<SinkGate> gate;
  std::shared_ptr<std::atomic<bool>> level_stop;
  std::shared_ptr<StreamTaskHandle> stream_task;
};

class Controller {
 public:
  explicit Controller(ControllerDeps deps) : deps_(std::move(deps)) {}

  void run(HotkeyReceiver& events) {
    while (true) {
      auto got = events.recv_until(std::chrono::steady_clock::now() + deps_.wait);
      if (std::holds_alternative<support::Closed>(got)) {
        // Dropping the capture stops it; the meter and the stream need telling.
        if (active_) {
          active_->level_stop->store(true);
          active_->gate->seal();
        }
        active_.reset();
        return;
      }
      if (std::holds_alternative<support::Timeout>(got)) {
        check_microphone();
        check_limit();
        continue;
      }
      switch (std::get<HotkeyEvent>(got)) {
        case HotkeyEvent::Press:
          emit_hotkey_state(true);
          if (active_) break;
          if (busy_->load()) {
            // Nothing records until the last dictation is in; say so rather
            // than leave the press unanswered.
            emit_hud("busy", kStillTranscribingText);
            break;
          }
          start();
          break;
        case HotkeyEvent::HandsFree:
          if (active_) emit_hud("locked", std::to_string(limit_secs() / 60));
          break;
        case HotkeyEvent::Release:
          emit_hotkey_state(false);
          if (active_) finish();
          break;
        case HotkeyEvent::Chord:
          emit_hotkey_state(false);
          if (active_) cancel();
          break;
      }
    }
  }

 private:
  uint32_t limit_secs() const {
    if (!deps_.state) support::internal_error("the application state is missing");
    std::shared_lock lk(deps_.state->settings_lock);
    return recording_limit_secs(deps_.state->settings.max_recording_mins);
  }

  void check_limit() {
    const uint32_t limit = limit_secs();
    if (!active_) return;
    const auto elapsed = deps_.clock->now() - active_->started_at;
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < static_cast<int64_t>(limit)) return;
    support::log("controller", "reached the " + std::to_string(limit / 60) + " min limit; stopping");
    HANDS_FREE_RESET.store(true);
    emit_hotkey_state(false);
    finish();
  }

  // A microphone lost mid-recording ends the recording there instead of
  // recording silence until the key is let go; what it captured until then
  // is dictated as usual, and its error shows after.
  void check_microphone() {
    if (!active_) return;
    auto failure = active_->capture.failure();
    if (!failure) return;
    support::log("controller", "the microphone failed while recording; stopping");
    HANDS_FREE_RESET.store(true);
    emit_hotkey_state(false);
    finish("Microphone error: " + *failure);
  }

  void start() {
    if (!deps_.state) support::internal_error("the application state is missing");
    // The overlay and the name lookup run while the microphone starts.
    auto app_name = std::make_shared<std::string>();
    support::OsThread target = support::OsThread::spawn([app_name, fn = deps_.target_app] {
      if (fn) *app_name = fn();
    });

    std::optional<store::Settings> settings = deps_.state->settings_copy();
    LiveStream stream;
    if (deps_.speech.start_stream) stream = deps_.speech.start_stream(*settings, deps_.state->http_client);
    if (deps_.speech.warm_up && deps_.speech.effective_provider &&
        deps_.speech.effective_provider(*settings) == store::SttProvider::Sarvam) {
      deps_.speech.warm_up(deps_.state->http_client);
    }
    settings.reset();

    auto buffer = std::make_shared<SampleBuffer>();
    auto gate = std::make_shared<SinkGate>(buffer, std::move(stream.feed));
    auto capture = deps_.start_microphone([gate](std::span<const float> b) { gate->deliver(b); });
    std::shared_ptr<std::atomic<bool>> level_stop;
    support::Instant started_at{};
    if (capture) {
      level_stop = std::make_shared<std::atomic<bool>>(false);
      support::spawn_detached([level = capture->level(), level_stop] { level_meter_thread(level, level_stop); });
      started_at = deps_.clock->now();
    }
    // On failure the stream's input went with the sink, so the task sees
    // its end; it is left to finish by itself.

    target.join();
    if (!capture) {
      emit_hud("error", capture.error().text());
      return;
    }
    active_ = ActiveRecording{std::move(*capture), std::move(*app_name), started_at, std::move(buffer),
                              std::move(gate), std::move(level_stop), std::move(stream.task)};
  }

  StoppedRecording stop_recording() {
    ActiveRecording rec = std::move(*active_);
    active_.reset();
    rec.level_stop->store(true);
    // No sample arrives after the seal; the microphone thread releases the
    // device by itself when the handle goes.
    rec.gate->seal();
    { CaptureHandle ending = std::move(rec.capture); }
    StoppedRecording out;
    out.samples = rec.samples->take();
    const support::Instant now = deps_.clock->now();
    out.held = now > rec.started_at ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - rec.started_at)
                                    : std::chrono::nanoseconds(0);
    out.app = std::move(rec.app);
    out.stream_task = std::move(rec.stream_task);
    return out;
  }

  void finish(std::optional<std::string> ended_by = std::nullopt) {
    StoppedRecording rec = stop_recording();
    rec.ended_by = std::move(ended_by);
    if (rec.held >= kMinHeld) {
      busy_->store(true);
      deps_.spawn_dictation(std::move(rec), busy_);
      return;
    }
    discard(rec);
  }

  void cancel() {
    StoppedRecording rec = stop_recording();
    discard(rec);
  }

  void discard(StoppedRecording& rec) {
    if (rec.stream_task) rec.stream_task->abort();
    if (rec.ended_by) {
      emit_hud("error", *rec.ended_by);
    } else {
      emit_hud("hidden");
    }
  }

  ControllerDeps deps_;
  std::optional<ActiveRecording> active_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

uint32_t recording_limit_secs(uint32_t max_recording_mins) {
  if (max_recording_mins == 0) return 60;
  return std::min<uint32_t>(max_recording_mins, 60) * 60;
}

void emit_hotkey_state(bool down) { shell::emit("main", "hotkey-state", down); }

ControllerDeps system_controller_deps(std::shared_ptr<speech::LocalEngine> engine) {
  ControllerDeps d;
  d.state = store::app_state();
  d.speech = speech_link(engine);
  d.start_microphone = [](AudioSink sink) { return dictation::start_microphone(std::move(sink)); };
  d.target_app = target_app_thread;
  // The first start of the audio library probes every device (half a
  // second); done here, the first press does not pay for it.
  d.prepare_audio = [] { (void)platform::system_audio_input()->has_default_input(); };
  d.spawn_dictation = [engine](StoppedRecording rec, std::shared_ptr<std::atomic<bool>> busy) {
    spawn_dictation_task(std::move(rec), std::move(busy), system_pipeline_deps(engine));
  };
  return d;
}

void controller_thread(HotkeyReceiver events, ControllerDeps deps) {
  if (deps.prepare_audio) deps.prepare_audio();
  Controller controller(std::move(deps));
  controller.run(events);
}

void run_controller(HotkeyReceiver events, std::shared_ptr<speech::LocalEngine> engine) {
  auto rx = std::make_shared<HotkeyReceiver>(std::move(events));
  support::spawn_detached([rx, engine] { controller_thread(std::move(*rx), system_controller_deps(engine)); });
}

}  // namespace dictation
