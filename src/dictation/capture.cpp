#include "dictation/capture.hpp"

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <string>

#include "dictation/audio_ring.hpp"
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

namespace {

// A wake-up that the audio I/O thread may post: sem_post takes no lock and
// is safe even in a signal handler.
class Wakeup {
 public:
  Wakeup() { sem_init(&sem_, 0, 0); }
  ~Wakeup() { sem_destroy(&sem_); }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  void post() { sem_post(&sem_); }
  // Waits for at least one post, then takes every post pending.
  void wait() {
    while (sem_wait(&sem_) != 0 && errno == EINTR) {
    }
    while (sem_trywait(&sem_) == 0) {
    }
  }

 private:
  sem_t sem_;
};

}  // namespace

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
  // The stream failed while running (the device went away).
  std::optional<std::string> failure;
  // Wakes the microphone thread: audio arrived, or stop, or a failure.
  Wakeup wake;
};

}  // namespace detail

namespace {

// Between the audio I/O thread and the microphone thread: the device's raw
// interleaved samples go through the ring; the conversion, the resampler and
// the sink run on the microphone thread.
struct MicFeed {
  MicFeed(size_t ring_bytes, std::shared_ptr<detail::CaptureShared> s) : ring(ring_bytes), shared(std::move(s)) {}
  SpscRing<unsigned char> ring;
  std::shared_ptr<detail::CaptureShared> shared;
  size_t sample_bytes = 4;
  std::atomic<bool> failed{false};
  std::mutex failure_lock;  // never taken on the audio I/O thread's data path
  std::string failure_text;
};

// Room for this much audio when the microphone thread is held up.
constexpr double kRingSeconds = 4.0;
// Between two reports of lost audio.
constexpr auto kLossReportEvery = std::chrono::seconds(5);

size_t bytes_per_sample(platform::SampleFormat f) {
  switch (f) {
    case platform::SampleFormat::U16:
    case platform::SampleFormat::I16: return 2;
    default: return 4;
  }
}

// The conversion of one run of raw device samples (microphone thread).
using Converter = void (*)(InputState&, const unsigned char*, size_t samples);

template <class T>
void convert(InputState& st, const unsigned char* d, size_t n) {
  on_samples(st, std::span<const T>(reinterpret_cast<const T*>(d), n));
}

struct OpenedMicrophone {
  std::unique_ptr<platform::InputStream> stream;
  std::shared_ptr<MicFeed> feed;
  InputState state;
  Converter converter;
  size_t frame_bytes;
};

// The input stream for the default input; its data callback only copies the
// device's blocks into the feed's ring.
support::Result<OpenedMicrophone> open_microphone(platform::AudioInput& input, AudioSink sink,
                                                  std::shared_ptr<LevelCell> level,
                                                  std::shared_ptr<detail::CaptureShared> shared) {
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
  Converter converter = nullptr;
  switch (config->format) {
    case platform::SampleFormat::F32: converter = convert<float>; break;
    case platform::SampleFormat::U16: converter = convert<uint16_t>; break;
    case platform::SampleFormat::I32: converter = convert<int32_t>; break;
    case platform::SampleFormat::I16: converter = convert<int16_t>; break;
    default:
      return support::fail("unsupported microphone sample format " +
                           std::string(platform::sample_format_name(config->format)));
  }
  const size_t sample_bytes = bytes_per_sample(config->format);
  const double ring_bytes =
      std::min(config->sample_rate, 1e6) * config->channels * static_cast<double>(sample_bytes) * kRingSeconds;
  auto feed = std::make_shared<MicFeed>(static_cast<size_t>(ring_bytes), shared);
  feed->sample_bytes = sample_bytes;
  // Audio I/O thread: no lock, no allocation, no output.
  platform::InputDataCallback on_data = [f = feed.get()](const void* d, size_t n) {
    f->ring.push({static_cast<const unsigned char*>(d), n * f->sample_bytes});
    f->shared->wake.post();
  };
  platform::InputErrorCallback on_error = [f = feed.get()](const std::string& text) {
    {
      std::lock_guard lk(f->failure_lock);
      if (f->failed.load()) return;
      f->failure_text = text;
    }
    f->failed.store(true);
    f->shared->wake.post();
  };
  auto stream = input.build_input_stream(*config, std::move(on_data), std::move(on_error));
  if (!stream) return std::unexpected(stream.error());
  return OpenedMicrophone{std::move(*stream), std::move(feed),
                          InputState(config->channels, Resampler(config->sample_rate, std::move(level), std::move(sink))),
                          converter, sample_bytes * config->channels};
}

// Microphone thread: converts what the ring holds, in whole frames (all of
// it with `to_end`, a short last frame included).
void drain(OpenedMicrophone& mic, std::vector<unsigned char>& scratch, bool to_end) {
  while (true) {
    size_t n = std::min(mic.feed->ring.available(), scratch.size());
    if (!to_end || n == scratch.size()) n -= n % mic.frame_bytes;
    n -= n % mic.feed->sample_bytes;
    if (n == 0) return;
    mic.feed->ring.pop(std::span(scratch).first(n));
    mic.converter(mic.state, scratch.data(), n / mic.feed->sample_bytes);
  }
}

// One line now and then about audio that never reached the recording.
class LossReport {
 public:
  void update(const OpenedMicrophone& mic, bool final) {
    const uint64_t behind = mic.feed->ring.overflows();
    const uint64_t device = mic.stream ? mic.stream->input_overflows() : device_;
    device_ = device;
    if (behind == reported_behind_ && device == reported_device_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!final && now - last_ < kLossReportEvery) return;
    last_ = now;
    if (behind != reported_behind_) {
      support::log("audio", "the microphone thread fell behind: " + std::to_string(behind) +
                                " blocks of audio dropped so far");
    }
    if (device != reported_device_) {
      support::log("audio", "the device lost input " + std::to_string(device) + " times so far");
    }
    reported_behind_ = behind;
    reported_device_ = device;
  }

 private:
  uint64_t reported_behind_ = 0, reported_device_ = 0, device_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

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
  auto mic = open_microphone(*input, std::move(sink), std::move(level), shared);
  if (!mic) return report(mic.error().text());
  if (auto played = mic->stream->play(); !played) return report(played.error().text());
  report("");
  std::vector<unsigned char> scratch(std::max<size_t>(mic->frame_bytes, 64 * 1024) / mic->frame_bytes *
                                     mic->frame_bytes);
  LossReport losses;
  while (true) {
    shared->wake.wait();
    drain(*mic, scratch, false);
    losses.update(*mic, false);
    std::lock_guard lk(shared->lock);
    if (shared->stop || shared->abandoned) break;
    if (mic->feed->failed.load()) {
      std::lock_guard fl(mic->feed->failure_lock);
      shared->failure = mic->feed->failure_text;
      break;
    }
  }
  // Capture stops and the device is released; then what was already
  // captured still reaches the sink.
  mic->stream.reset();
  drain(*mic, scratch, true);
  losses.update(*mic, true);
  if (shared->failure) support::log("audio", "the recording ended: " + *shared->failure);
}

}  // namespace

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
  {
    std::lock_guard lk(shared_->lock);
    shared_->stop = true;
    shared_->changed.notify_all();
  }
  shared_->wake.post();
}

std::optional<std::string> CaptureHandle::failure() const {
  if (!shared_) return std::nullopt;
  std::lock_guard lk(shared_->lock);
  return shared_->failure;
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
    shared->wake.post();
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
