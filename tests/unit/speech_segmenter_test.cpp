// Where the live segmenter cuts a recording, and what it keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "speech/segmenter.hpp"

namespace {

constexpr size_t kFrame = 480;

// Audio built frame by frame: speech is a tone well above the noise floor,
// silence is exact zeros.
struct Audio {
  std::vector<float> samples;
  Audio& speech(size_t frames, float amplitude = 0.3f) {
    for (size_t i = 0; i < frames * kFrame; ++i)
      samples.push_back(amplitude * std::sin(static_cast<float>(samples.size()) * 0.07f));
    return *this;
  }
  Audio& silence(size_t frames) {
    samples.insert(samples.end(), frames * kFrame, 0.0f);
    return *this;
  }
};

// Feeds in blocks of `block` samples, as a device would.
std::vector<speech::Cut> feed(speech::Segmenter& s, const std::vector<float>& audio, size_t block = 441) {
  std::vector<speech::Cut> heads;
  for (size_t p = 0; p < audio.size(); p += block) {
    const size_t n = std::min(block, audio.size() - p);
    for (auto& h : s.push(std::span<const float>(audio.data() + p, n))) heads.push_back(std::move(h));
  }
  return heads;
}

TEST(Segmenter, SilentRecordingSendsNothing) {
  speech::Segmenter s;
  EXPECT_TRUE(feed(s, Audio().silence(400).samples).empty());
  EXPECT_EQ(s.voiced_frames(), 0u);
  EXPECT_FALSE(s.finish());
}

TEST(Segmenter, PauseAfterSpeechCutsInTheMiddleOfThePause) {
  speech::Segmenter s;
  // 66 frames (about 2 s) of speech, then silence up to the 12th silent frame.
  const auto heads = feed(s, Audio().speech(66).silence(12).samples);
  ASSERT_EQ(heads.size(), 1u);
  // The head keeps the speech and the first 180 ms of the pause ...
  EXPECT_EQ(heads[0].samples.size(), (66 + 6) * kFrame);
  // ... and the other six silent frames start the next segment.
  EXPECT_EQ(s.segment_samples(), 6 * kFrame);
  EXPECT_EQ(s.voiced_frames(), 0u);
  EXPECT_EQ(s.silent_frames(), 6u);
}

TEST(Segmenter, NoCutBeforeOneSecondOrBeforeTwelveSilentFrames) {
  {
    speech::Segmenter s;  // 0.9 s with a long pause: too short to cut
    EXPECT_TRUE(feed(s, Audio().speech(10).silence(20).samples).empty());
  }
  {
    speech::Segmenter s;  // pauses of 11 frames never cut
    Audio a;
    for (int i = 0; i < 8; ++i) a.speech(30).silence(11);
    EXPECT_TRUE(feed(s, a.samples).empty());
    EXPECT_GT(s.voiced_frames(), 200u);
  }
}

TEST(Segmenter, LeadingSilenceIsTrimmedToItsLastThreeTenths) {
  speech::Segmenter s;
  feed(s, Audio().silence(20).samples, kFrame);
  EXPECT_EQ(s.segment_samples(), 9600u);  // 0.6 s is kept as it is
  feed(s, Audio().silence(1).samples, kFrame);
  EXPECT_EQ(s.segment_samples(), 4800u);  // more is cut to the last 0.3 s
  feed(s, Audio().silence(100).samples, kFrame);
  EXPECT_LE(s.segment_samples(), 9600u);
  EXPECT_GE(s.segment_samples(), 4800u);
  // The speech that follows is cut with only a little silence before it.
  const auto heads = feed(s, Audio().speech(40).silence(12).samples, kFrame);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_LE(heads[0].samples.size(), 9600u + 46 * kFrame);
  // Its position in the recording counts the trimmed silence.
  EXPECT_EQ(heads[0].end(), (121 + 40 + 6) * kFrame);
}

TEST(Segmenter, UnbrokenSpeechIsCutAtTheQuietestPointBetween23And28Seconds) {
  Audio a;
  a.speech(933);  // 447,840 samples
  // A quiet 50 ms at 25 s (segment position 400,000), shorter than a pause.
  for (size_t i = 400000; i < 400800; ++i) a.samples[i] = 0.0f;
  a.speech(10);
  speech::Segmenter s;
  const auto heads = feed(s, a.samples);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].samples.size(), 400400u);
  // Everything after the cut stays in the segment being collected.
  EXPECT_EQ(s.segment_samples(), a.samples.size() - 400400u);
}

TEST(Segmenter, FinalSegmentNeedsFiveVoicedFrames) {
  {
    speech::Segmenter s;
    feed(s, Audio().silence(5).speech(4).samples);
    EXPECT_FALSE(s.finish());
  }
  {
    speech::Segmenter s;
    Audio a;
    a.silence(5).speech(5);
    a.samples.insert(a.samples.end(), 200, 0.2f);  // less than a frame
    feed(s, a.samples, 1000);
    auto last = s.finish();
    ASSERT_TRUE(last);
    // The segment and the unframed rest.
    EXPECT_EQ(last->samples.size(), 10 * kFrame + 200);
  }
}

TEST(Segmenter, ThreeUtterancesGiveThreeSegmentsAndNothingIsLost) {
  Audio a;
  a.speech(40).silence(15).speech(50).silence(15).speech(45);
  speech::Segmenter s;
  auto heads = feed(s, a.samples, 512);
  ASSERT_EQ(heads.size(), 2u);
  auto last = s.finish();
  ASSERT_TRUE(last);
  heads.push_back(*last);
  size_t total = 0;
  for (const auto& h : heads) total += h.samples.size();
  // The cuts drop no sample except leading silence (none here).
  EXPECT_EQ(total, a.samples.size());
  // Each segment starts where the one before ended, and holds the
  // recording's own samples there.
  for (size_t i = 0; i < heads.size(); ++i) {
    EXPECT_EQ(heads[i].start, i == 0 ? 0 : heads[i - 1].end()) << i;
    EXPECT_TRUE(std::equal(heads[i].samples.begin(), heads[i].samples.end(),
                           a.samples.begin() + static_cast<std::ptrdiff_t>(heads[i].start)))
        << i;
  }
}

}  // namespace
