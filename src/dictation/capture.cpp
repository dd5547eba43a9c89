#include "dictation/capture.hpp"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <string>

#include "support/log.hpp"

namespace dictation {

void SampleBuffer::append(std::span<const float> block) {
  std::lock_guard lk(lock_);
  samples_.insert(samples_.end(), block.begin(), block.end());
}

std::vector<float> SampleBuffer::take() {
  std::lock_guard lk(lock_);
  return std::exchange(samples_, {});
}

size_t SampleBuffer::size() const {
  std::lock_guard lk(lock_);
  return samples_.size();
}

AudioSink buffer_sink(std::shared_ptr<SampleBuffer> buffer) {
  return [buffer = std::move(buffer)](std::span<const float> block) { buffer->append(block); };
}

AudioSink dictation_sink(std::shared_ptr<SampleBuffer> buffer, support::Sender<AudioChunk> chunks) {
  return [buffer = std::move(buffer), chunks = std::move(chunks)](std::span<const float> block) {
    buffer->append(block);
    chunks.send(AudioChunk(block.begin(), block.end()));
  };
}

namespace detail {

// Shared by the caller of start_microphone and the microphone thread.
struct CaptureShared {
  std::mutex lock;
  std::condition_variable changed;
  // The start report: empty while starting; "" for success, else the error text.
  std::optional<std::string> start_result;
  bool thread_done = false;   // the thread ended (with or without a report)
  bool abandoned = false;     // the starter stopped waiting: stop at once
  bool stop = false;
};

}  // namespace detail

namespace {

void stream_error(const std::string& text) { support::log("audio", "stream error: " + text); }

void microphone_thread(std::shared_ptr<detail::CaptureShared> shared, std::shared_ptr<platform::AudioInput> input,
                       AudioSink sink, std::shared_ptr<LevelCell> level) {
  auto report = [&](std::string result) {
    std::lock_guard lk(shared->lock);
    shared->start_result = std::move(result);
    shared->changed.notify_all();
  };
  // Whatever happens below, the starter must learn that the thread ended.
  struct DoneMark {
    detail::CaptureShared& s;
    ~DoneMark() {
      std::lock_guard lk(s.lock);
      s.thread_done = true;
      s.changed.notify_all();
    }
  } done{*shared};
  {
    auto stream = open_microphone(*input, std::move(sink), std::move(level));
    if (!stream) {
      report(stream.error().text());
    } else if (auto played = (*stream)->play(); !played) {
      report(played.error().text());
    } else {
      report("");
      std::unique_lock lk(shared->lock);
      shared->changed.wait(lk, [&] { return shared->stop || shared->abandoned; });
    }
    // The stream is dropped here: capture stops and the device is released.
  }
}

}  // namespace

support::Result<std::unique_ptr<platform::InputStream>> open_microphone(platform::AudioInput& input, AudioSink sink,
                                                                        std::shared_ptr<LevelCell> level) {
  if (!input.has_default_input()) return support::fail("no microphone found");
  auto config = input.default_input_config();
  if (!config) return std::unexpected(config.error());
  // A device reporting no channels or no rate cannot be read (the frame walk
  // needs a channel, the resampler a positive rate).
  if (config->channels == 0) return support::fail("the microphone reports 0 channels");
  if (!(config->sample_rate > 0.0) || !std::isfinite(config->sample_rate)) {
    char rate[64];
    std::snprintf(rate, sizeof rate, "%g", config->sample_rate);
    return support::fail(std::string("the microphone reports a sample rate of ") + rate + " Hz");
  }
  auto state = std::make_shared<InputState>(config->channels,
                                            Resampler(config->sample_rate, std::move(level), std::move(sink)));
  platform::InputDataCallback on_data;
  switch (config->format) {
    case platform::SampleFormat::F32:
      on_data = [state](const void* d, size_t n) { on_samples_f32(*state, {static_cast<const float*>(d), n}); };
      break;
    case platform::SampleFormat::U16:
      on_data = [state](const void* d, size_t n) { on_samples_u16(*state, {static_cast<const uint16_t*>(d), n}); };
      break;
    case platform::SampleFormat::I32:
      on_data = [state](const void* d, size_t n) { on_samples_i32(*state, {static_cast<const int32_t*>(d), n}); };
      break;
    case platform::SampleFormat::I16:
      on_data = [state](const void* d, size_t n) { on_samples_i16(*state, {static_cast<const int16_t*>(d), n}); };
      break;
    default:
      return support::fail("unsupported microphone sample format " +
                           std::string(platform::sample_format_name(config->format)));
  }
  return input.build_input_stream(*config, std::move(on_data), stream_error);
}

CaptureHandle::CaptureHandle(std::shared_ptr<detail::CaptureShared> shared, std::shared_ptr<LevelCell> level,
                             support::OsThread thread)
    : shared_(std::move(shared)), level_(std::move(level)), thread_(std::move(thread)) {}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& o) noexcept {
  if (this != &o) {
    signal_stop();
    shared_ = std::move(o.shared_);
    level_ = std::move(o.level_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { signal_stop(); }

void CaptureHandle::signal_stop() {
  if (!shared_) return;
  std::lock_guard lk(shared_->lock);
  shared_->stop = true;
  shared_->changed.notify_all();
}

support::Result<CaptureHandle> start_microphone(AudioSink sink, const MicrophoneOptions& options) {
  auto shared = std::make_shared<detail::CaptureShared>();
  auto level = std::make_shared<LevelCell>();
  auto input = options.input ? options.input : platform::system_audio_input();
  support::OsThread thread = support::OsThread::spawn([shared, input, sink = std::move(sink), level]() mutable {
    microphone_thread(shared, std::move(input), std::move(sink), std::move(level));
  });

  std::unique_lock lk(shared->lock);
  const bool reported = shared->changed.wait_for(lk, options.start_timeout, [&] {
    return shared->start_result.has_value() || shared->thread_done;
  });
  if (!reported) {
    // A device that never answers must not hang the caller; the thread drops
    // its stream as soon as it gets one.
    shared->abandoned = true;
    shared->changed.notify_all();
    lk.unlock();
    thread.detach();
    return support::fail("Microphone error: the microphone did not start within " +
                         std::to_string(options.start_timeout.count()) + " ms");
  }
  if (!shared->start_result) {
    lk.unlock();
    thread.detach();
    return support::fail("Microphone thread exited unexpectedly");
  }
  if (!shared->start_result->empty()) {
    std::string text = *shared->start_result;
    lk.unlock();
    thread.detach();
    return support::fail("Microphone error: " + text);
  }
  lk.unlock();
  return CaptureHandle(std::move(shared), std::move(level), std::move(thread));
}

void stop_capture_handle(CaptureHandle& handle) {
  handle.signal_stop();
  handle.thread_.join();
}

}  // namespace dictation
