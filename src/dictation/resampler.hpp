#pragma once
// Device audio to 16 kHz mono float: the per-format sample conversions, the
// channel mix-down and a linear-interpolation resampler with one input sample
// of delay. Everything here runs on the microphone thread: buffers are reused
// from block to block and nothing blocks.
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace dictation {

// Receives each resampled block (16 kHz mono) on the microphone thread. Must
// not block for long.
using AudioSink = std::function<void(std::span<const float>)>;

// The root mean square of the last resampled block. One writer (the audio
// thread), readers anywhere; relaxed, as a meter needs no ordering.
class LevelCell {
 public:
  float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
  void store(float v) { bits_.store(std::bit_cast<uint32_t>(v), std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> bits_{0};  // 0.0f
};

// One sample of each accepted device format as float.
inline float sample_to_f32(float x) { return x; }
inline float sample_to_f32(uint16_t x) { return (static_cast<float>(x) - 32768.0f) * 0x1p-15f; }
inline float sample_to_f32(int32_t x) { return static_cast<float>(x) * 0x1p-31f; }
inline float sample_to_f32(int16_t x) { return static_cast<float>(x) * 0x1p-15f; }

class Resampler {
 public:
  Resampler(double device_rate, std::shared_ptr<LevelCell> level, AudioSink sink);

  // One mono block at the device rate. Carries the fractional read position
  // and the last sample into the next block; stores the level and calls the
  // sink when the block produced output.
  void resample_to_16k(std::span<const float> mono);

  double ratio() const { return ratio_; }
  double pos() const { return pos_; }
  float prev() const { return prev_; }

 private:
  std::vector<float> out_;
  std::shared_ptr<LevelCell> level_;
  AudioSink sink_;
  double ratio_;
  double pos_ = 0.0;
  float prev_ = 0.0f;
};

// What the data callback owns: the reusable mono block, the channel count
// (at least 1) and the resampler.
struct InputState {
  std::vector<float> mono;
  uint32_t channels;
  Resampler resampler;
  InputState(uint32_t channels_, Resampler r) : channels(channels_), resampler(std::move(r)) {}
};

// Mixes interleaved frames down to mono (a short last frame is still divided
// by the full channel count) and resamples.
template <class T>
void on_samples(InputState& st, std::span<const T> block) {
  st.mono.clear();
  const size_t ch = st.channels;
  const auto divisor = static_cast<float>(ch);
  for (size_t i = 0; i < block.size(); i += ch) {
    const size_t end = i + ch < block.size() ? i + ch : block.size();
    float sum = 0.0f;
    for (size_t k = i; k < end; ++k) sum += sample_to_f32(block[k]);
    st.mono.push_back(sum / divisor);
  }
  st.resampler.resample_to_16k(st.mono);
}

inline void on_samples_f32(InputState& st, std::span<const float> b) { on_samples(st, b); }
inline void on_samples_u16(InputState& st, std::span<const uint16_t> b) { on_samples(st, b); }
inline void on_samples_i32(InputState& st, std::span<const int32_t> b) { on_samples(st, b); }
inline void on_samples_i16(InputState& st, std::span<const int16_t> b) { on_samples(st, b); }

}  // namespace dictation
