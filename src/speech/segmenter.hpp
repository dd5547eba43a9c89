#pragma once
// Cuts a live recording into segments at pauses, so that each can be
// transcribed while the user is still speaking. Frames of 30 ms are classed
// voiced or silent against a running noise floor; a segment ends in the
// middle of a pause of 360 ms after at least 1 s with some speech, or at the
// quietest 50 ms between 23 s and 28 s when no pause comes.
//
// Not thread-safe: one owner feeds it in capture order.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace speech {

inline constexpr size_t kFrameSamples = 480;
inline constexpr float kMinNoiseFloor = 0.008f;
inline constexpr size_t kMinVoicedFrames = 5;

class Segmenter {
 public:
  // Feeds one block; returns the segments cut while framing it that hold
  // enough speech to be transcribed, in order.
  std::vector<std::vector<float>> push(std::span<const float> block);

  // The end of the audio: the rest (segment and unframed samples) when its
  // segment holds at least 5 voiced frames.
  std::optional<std::vector<float>> finish();

  float noise_floor() const { return floor_; }
  size_t silent_frames() const { return silent_; }
  size_t voiced_frames() const { return voiced_; }
  size_t segment_samples() const { return segment_.size(); }

 private:
  std::vector<float> pending_;
  std::vector<float> segment_;
  float floor_ = kMinNoiseFloor;
  size_t silent_ = 0;
  size_t voiced_ = 0;
};

}  // namespace speech
