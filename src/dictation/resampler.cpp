#include "dictation/resampler.hpp"

#include <cmath>

namespace dictation {

Resampler::Resampler(double device_rate, std::shared_ptr<LevelCell> level, AudioSink sink)
    : level_(std::move(level)), sink_(std::move(sink)), ratio_(device_rate / 16000.0) {
  // A block's output is at most block / ratio + 1 samples; common device
  // blocks stay well under this, so the audio thread rarely grows it.
  out_.reserve(4096);
}

void Resampler::resample_to_16k(std::span<const float> x) {
  out_.clear();
  const size_t n = x.size();
  if (n == 0) return;
  const auto nd = static_cast<double>(n);
  while (pos_ < nd) {
    const auto i = static_cast<size_t>(pos_);  // pos_ >= 0, so this is the floor
    const float a = i == 0 ? prev_ : x[i - 1];
    const float b = x[i];
    const auto frac = static_cast<float>(pos_ - static_cast<double>(i));
    out_.push_back(a + (b - a) * frac);
    pos_ += ratio_;
  }
  pos_ -= nd;
  prev_ = x[n - 1];
  if (out_.empty()) return;
  float sum = 0.0f;
  for (float v : out_) sum += v * v;
  if (level_) level_->store(std::sqrt(sum / static_cast<float>(out_.size())));
  if (sink_) sink_(out_);
}

}  // namespace dictation
