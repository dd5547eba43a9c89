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

// One segment and where it starts in the recording (samples fed so far).
struct Cut {
  size_t start = 0;
  std::vector<float> samples;
  size_t end() const { return start + samples.size(); }
};

class Segmenter {
 public:
  // Feeds one block; returns the segments cut while framing it that hold
  // enough speech to be transcribed, in order.
  std::vector<Cut> push(std::span<const float> block);

  // The end of the audio: the rest (segment and unframed samples) when its
  // segment holds at least 5 voiced frames.
  std::optional<Cut> finish();

  // The segment being collected (for a look at the speech so far).
  std::span<const float> segment() const { return segment_; }

  float noise_floor() const { return floor_; }
  size_t silent_frames() const { return silent_; }
  size_t voiced_frames() const { return voiced_; }
  size_t segment_samples() const { return segment_.size(); }

 private:
  std::vector<float> pending_;
  std::vector<float> segment_;
  size_t segment_start_ = 0;  // position of segment_[0] in the recording
  float floor_ = kMinNoiseFloor;
  size_t silent_ = 0;
  size_t voiced_ = 0;
};

}  // namespace speech
