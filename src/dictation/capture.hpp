#pragma once
// Microphone capture: the default input, converted to 16 kHz mono float and
// handed block by block to an AudioSink. Each capture runs on its own
// microphone thread, which owns the input stream: the audio I/O thread only
// copies the device's blocks into a ring, and the microphone thread converts
// them, resamples and calls the sink.
//
//   auto buffer = std::make_shared<dictation::SampleBuffer>();
//   auto cap = dictation::start_microphone(dictation::buffer_sink(buffer));
//   if (!cap) show(cap.error().text());          // "Microphone error: ..."
//   ... cap->level()->load() ...                 // for a meter
//   dictation::stop_capture_handle(*cap);        // no sample arrives after this
//   std::vector<float> samples = buffer->take();
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/os_thread.hpp"
#include "dictation/resampler.hpp"
#include "platform/audio_input.hpp"
#include "support/error.hpp"

namespace dictation {

// One resampled block, owned, in capture order.
using AudioChunk = std::vector<float>;

// The samples of one recording. The sink appends on the microphone thread; the
// owner takes them all at the end. The lock is held only for the append/take.
class SampleBuffer {
 public:
  void append(std::span<const float> block);
  std::vector<float> take();
  size_t size() const;

 private:
  mutable std::mutex lock_;
  std::vector<float> samples_;
};

// A sink that appends every block to `buffer`.
AudioSink buffer_sink(std::shared_ptr<SampleBuffer> buffer);

struct MicrophoneOptions {
  // Null: the platform's default input.
  std::shared_ptr<platform::AudioInput> input;
  // How long start_microphone waits for the microphone thread's report.
  std::chrono::milliseconds start_timeout{5000};
};

namespace detail {
struct CaptureShared;
}

// A running capture. Dropping it without stop_capture_handle also ends the
// capture, but nobody waits for the thread.
class CaptureHandle {
 public:
  CaptureHandle(std::shared_ptr<detail::CaptureShared> shared, std::shared_ptr<LevelCell> level, support::OsThread thread);
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) noexcept;
  ~CaptureHandle();

  // The level of the last resampled block; written by the microphone thread.
  const std::shared_ptr<LevelCell>& level() const { return level_; }
  // Set when the microphone failed while recording (the device went away):
  // the capture has ended; the library's text, without the "Microphone
  // error: " prefix.
  std::optional<std::string> failure() const;

 private:
  friend void stop_capture_handle(CaptureHandle& handle);
  void signal_stop();
  std::shared_ptr<detail::CaptureShared> shared_;
  std::shared_ptr<LevelCell> level_;
  support::OsThread thread_;
};

// Starts a capture of the default input with `sink`. Blocks until the
// microphone thread reports its start, at most options.start_timeout.
// Errors: "Microphone error: no microphone found", "Microphone error:
// unsupported microphone sample format I24", "Microphone error: ..." with the
// library's text, "Microphone thread exited unexpectedly".
support::Result<CaptureHandle> start_microphone(AudioSink sink, const MicrophoneOptions& options = {});

// Ends a capture and returns when the microphone thread has ended: the
// stream is gone, so no callback runs again. Safe to call twice.
void stop_capture_handle(CaptureHandle& handle);

}  // namespace dictation
