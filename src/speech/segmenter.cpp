/*
 * Splits pushed audio into 480-sample frames, keeps an adaptive noise floor, and cuts the growing
 * segment either in the middle of a pause or, for long speech, where quietest_cut chooses. Samples
 * short of a frame wait in pending_ between push calls, and finish flushes the segment with that
 * remainder. segment_start_ keeps positions absolute, so each Cut's start continues from the
 * previous one, dropped heads included.
 */
#include "speech/segmenter.hpp"

#include <algorithm>
#include <cmath>

#include "speech/batch.hpp"

namespace speech {
namespace {

constexpr size_t kPauseFrames = 12;           // 360 ms
constexpr size_t kMinSegmentSamples = 16000;  // 1 s
constexpr size_t kLeadingKeep = 4800;         // 0.3 s of leading silence
constexpr size_t kLeadingMax = 9600;          // 0.6 s
constexpr size_t kLongCutFirst = 368000;      // 23 s
constexpr size_t kLongCutWindows = 100;

float rms(std::span<const float> frame) {
  float sum = 0.0f;
  for (float x : frame) sum += x * x;
  return std::sqrt(sum / static_cast<float>(frame.size()));
}

struct FrameCount {
  size_t voiced = 0;
  size_t trailing_silent = 0;
};

// Frames of 480 from the start (the last may be shorter) against `threshold`.
FrameCount count_frames(std::span<const float> samples, float threshold) {
  FrameCount c;
  for (size_t p = 0; p < samples.size(); p += kFrameSamples) {
    const auto frame = samples.subspan(p, std::min(kFrameSamples, samples.size() - p));
    if (rms(frame) > threshold) {
      ++c.voiced;
      c.trailing_silent = 0;
    } else {
      ++c.trailing_silent;
    }
  }
  return c;
}

}  // namespace

std::vector<Cut> Segmenter::push(std::span<const float> block) {
  std::vector<Cut> heads;
  pending_.insert(pending_.end(), block.begin(), block.end());
  size_t used = 0;
  for (; used + kFrameSamples <= pending_.size(); used += kFrameSamples) {
    const std::span<const float> frame(pending_.data() + used, kFrameSamples);
    const float r = rms(frame);
    const float threshold = std::max(3.0f * floor_, kMinNoiseFloor);
    bool voiced = false;
    // The floor falls at once to a quieter frame but rises by only 1% of the gap. For example,
    // with a floor of 0.010 the threshold is 0.03, so an r of 0.020 moves the floor to 0.0101.
    if (r < floor_) {
      floor_ = r;
    } else if (r > threshold) {
      voiced = true;
    } else {
      floor_ += 0.01f * (r - floor_);
    }
    segment_.insert(segment_.end(), frame.begin(), frame.end());
    if (voiced) {
      silent_ = 0;
      ++voiced_;
    } else {
      ++silent_;
    }
    // Before any speech, the segment is trimmed to its last 4800 samples whenever it passes 9600,
    // and segment_start_ advances by the dropped count.
    if (voiced_ == 0 && segment_.size() > kLeadingMax) {
      segment_start_ += segment_.size() - kLeadingKeep;
      segment_.erase(segment_.begin(), segment_.end() - static_cast<std::ptrdiff_t>(kLeadingKeep));
    }

    std::optional<size_t> cut;
    if (silent_ >= kPauseFrames && voiced_ >= kMinVoicedFrames && segment_.size() >= kMinSegmentSamples) {
      // This cuts in the middle of the trailing pause: with 12 silent frames, 12*240 = 2880 silent
      // samples stay in the tail and the head keeps the other 2880.
      cut = segment_.size() - silent_ * (kFrameSamples / 2);
    } else if (segment_.size() >= kMaxClipSamples) {
      cut = quietest_cut(segment_, kLongCutFirst, kLongCutWindows, kMaxClipSamples);
    }
    if (!cut) continue;

    // t2 uses the floor after this frame's update. The tail and the head are both recounted with
    // it, so voiced_ and silent_ then describe only the audio still in segment_.
    const float t2 = std::max(3.0f * floor_, kMinNoiseFloor);
    Cut head{segment_start_, std::vector<float>(segment_.begin(), segment_.begin() + static_cast<std::ptrdiff_t>(*cut))};
    segment_.erase(segment_.begin(), segment_.begin() + static_cast<std::ptrdiff_t>(*cut));
    segment_start_ += *cut;
    const FrameCount tail = count_frames(segment_, t2);
    voiced_ = tail.voiced;
    silent_ = tail.trailing_silent;
    // A head with fewer than 5 voiced frames is dropped, although segment_start_ has already moved
    // past it.
    if (count_frames(head.samples, t2).voiced >= kMinVoicedFrames) heads.push_back(std::move(head));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return heads;
}

std::optional<Cut> Segmenter::finish() {
  Cut rest{segment_start_, std::move(segment_)};
  // The unframed remainder is appended without being classed, so keep depends only on voiced_ from
  // framed audio.
  rest.samples.insert(rest.samples.end(), pending_.begin(), pending_.end());
  segment_start_ += rest.samples.size();
  segment_.clear();
  pending_.clear();
  const bool keep = voiced_ >= kMinVoicedFrames;
  silent_ = voiced_ = 0;
  if (!keep) return std::nullopt;
  return rest;
}

}  // namespace speech
