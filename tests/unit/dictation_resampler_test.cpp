// The device-to-16 kHz path: format conversions, mix-down and the resampler.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "dictation/resampler.hpp"

using namespace dictation;

namespace {

// Collector gathers every output sample and the size of each sink call, so tests can check both
// the stream as a whole and the count per block.
struct Collector {
  std::vector<float> all;
  std::vector<size_t> block_sizes;
  AudioSink sink() {
    return [this](std::span<const float> b) {
      all.insert(all.end(), b.begin(), b.end());
      block_sizes.push_back(b.size());
    };
  }
};

// The values are distinct and non-zero, so an output of 0.0 can only be the fresh resampler's
// initial previous sample.
std::vector<float> ramp(size_t n, float start = 0.001f, float step = 0.001f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

}  // namespace

// At ratio 3 the outputs sit at whole positions 0, 3, 6 and so on, and each one equals the input
// one index earlier: position 0 gives the carried previous sample, and position 3k gives x[3k-1].
// 480 inputs give 160 outputs, and pos returns to 0.
TEST(DictationResampler, FortyEightKilohertzTakesEveryThirdSampleDelayedByOne) {
  Collector c;
  auto level = std::make_shared<LevelCell>();
  Resampler r(48000.0, level, c.sink());
  EXPECT_DOUBLE_EQ(r.ratio(), 3.0);
  const auto x = ramp(480);
  r.resample_to_16k(x);
  ASSERT_EQ(c.all.size(), 160u);
  EXPECT_EQ(c.all[0], 0.0f);  // the previous sample of a fresh stream
  for (size_t k = 1; k < 160; ++k) EXPECT_EQ(c.all[k], x[3 * k - 1]) << k;
  EXPECT_EQ(r.pos(), 0.0);
  EXPECT_EQ(r.prev(), x[479]);
  // The next block starts from the carried sample.
  c.all.clear();
  r.resample_to_16k(std::vector<float>(480, 0.5f));
  ASSERT_EQ(c.all.size(), 160u);
  EXPECT_EQ(c.all[0], x[479]);
}

// 44100 / 16000 = 2.75625. Ten seconds fed in 512-sample blocks should give 160000 outputs, give
// or take one. The last block is only 168 samples long, so the loop below skips it.
TEST(DictationResampler, FortyFourOneCarriesTheFractionAndTotalsSixteenThousandPerSecond) {
  Collector c;
  Resampler r(44100.0, std::make_shared<LevelCell>(), c.sink());
  EXPECT_DOUBLE_EQ(r.ratio(), 2.75625);
  const auto block = std::vector<float>(512, 0.25f);
  size_t fed = 0;
  const size_t total = 44100 * 10;
  while (fed < total) {
    const size_t n = std::min<size_t>(512, total - fed);
    r.resample_to_16k(std::span<const float>(block.data(), n));
    fed += n;
  }
  EXPECT_NEAR(static_cast<double>(c.all.size()), 160000.0, 1.0);
  // 512 / 2.75625 = 185.76: the per-block count alternates.
  size_t n185 = 0, n186 = 0;
  for (size_t i = 0; i + 1 < c.block_sizes.size(); ++i) {
    n185 += c.block_sizes[i] == 185;
    n186 += c.block_sizes[i] == 186;
  }
  EXPECT_GT(n185, 0u);
  EXPECT_GT(n186, 0u);
  EXPECT_EQ(n185 + n186, c.block_sizes.size() - 1);
}

// At ratio 1 each output is the input one place earlier, and the last sample of block a leads
// block b.
TEST(DictationResampler, SixteenKilohertzIsTheInputDelayedByOneSample) {
  Collector c;
  Resampler r(16000.0, std::make_shared<LevelCell>(), c.sink());
  const std::vector<float> a{0.1f, 0.2f, 0.3f};
  const std::vector<float> b{0.4f, 0.5f};
  r.resample_to_16k(a);
  r.resample_to_16k(b);
  EXPECT_EQ(c.all, (std::vector<float>{0.0f, 0.1f, 0.2f, 0.3f, 0.4f}));
}

TEST(DictationResampler, InterpolatesBetweenNeighbours) {
  Collector c;
  // ratio 1.5: positions 0, 1.5, 3.0 ...
  Resampler r(24000.0, std::make_shared<LevelCell>(), c.sink());
  r.resample_to_16k(std::vector<float>{1.0f, 3.0f, 5.0f, 7.0f});
  // p=0 -> prev(0); p=1.5 -> x0 + (x1-x0)*0.5 = 2; p=3 -> x2 = 5
  EXPECT_EQ(c.all, (std::vector<float>{0.0f, 2.0f, 5.0f}));
  // The next position, 4.5, is past the 4 inputs, so 4.5 - 4 = 0.5 is carried into the next block.
  EXPECT_DOUBLE_EQ(r.pos(), 0.5);
}

// The level is only updated by a block that produces output, while the position and previous
// sample advance with every non-empty block.
TEST(DictationResampler, ShortBlockAdvancesStateButLeavesLevelAndSinkAlone) {
  Collector c;
  auto level = std::make_shared<LevelCell>();
  Resampler r(48000.0, level, c.sink());
  r.resample_to_16k(std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f});  // outputs at 0 and 3; pos 6 - 4 = 2
  ASSERT_EQ(c.block_sizes.size(), 1u);
  EXPECT_DOUBLE_EQ(r.pos(), 2.0);
  const float before = level->load();
  r.resample_to_16k(std::vector<float>{0.9f});  // pos 2 >= 1: no output
  EXPECT_EQ(c.block_sizes.size(), 1u);
  EXPECT_EQ(level->load(), before);
  // A block of one sample lowers the carried position by one, from 2 to 1.
  EXPECT_DOUBLE_EQ(r.pos(), 1.0);
  EXPECT_EQ(r.prev(), 0.9f);
  // An empty block changes nothing at all.
  r.resample_to_16k({});
  EXPECT_DOUBLE_EQ(r.pos(), 1.0);
  EXPECT_EQ(c.block_sizes.size(), 1u);
}

// The sink may be null, and the level is still computed. The outputs are 0, 0.6, -0.6 and 0.6, so
// the RMS is sqrt(3 * 0.36 / 4), about 0.52.
TEST(DictationResampler, LevelIsTheRootMeanSquareOfTheOutput) {
  auto level = std::make_shared<LevelCell>();
  EXPECT_EQ(level->load(), 0.0f);
  Resampler r(16000.0, level, nullptr);
  r.resample_to_16k(std::vector<float>{0.6f, -0.6f, 0.6f, -0.6f});  // out: 0, .6, -.6, .6
  EXPECT_FLOAT_EQ(level->load(), std::sqrt(3 * 0.36f / 4));
}

// Unsigned 16-bit values are shifted by 32768 before scaling. Signed values are divided by 2^15 or
// 2^31, so each minimum maps to exactly -1 and each maximum stays just below 1.
TEST(DictationSampleFormats, ConversionEdges) {
  struct Case {
    const char* name;
    float got;
    float want;
  };
  const Case cases[] = {
      {"u16 mid", sample_to_f32(uint16_t{32768}), 0.0f},
      {"u16 zero", sample_to_f32(uint16_t{0}), -1.0f},
      {"u16 max", sample_to_f32(uint16_t{65535}), 32767.0f / 32768.0f},
      {"i16 min", sample_to_f32(int16_t{-32768}), -1.0f},
      {"i16 max", sample_to_f32(int16_t{32767}), 32767.0f / 32768.0f},
      {"i32 min", sample_to_f32(std::numeric_limits<int32_t>::min()), -1.0f},
      {"i32 half", sample_to_f32(int32_t{1 << 30}), 0.5f},
      {"f32", sample_to_f32(-0.25f), -0.25f},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Each frame averages its two channels: (0.2 + 0.4) / 2 = 0.3 and (-1 + 0) / 2 = -0.5. The lone
// 0.6 is still divided by 2, giving 0.3. The resampler then receives the mono block, which at 16
// kHz comes out as 0, 0.3, -0.5.
TEST(DictationMixDown, StereoAveragesAndAShortLastFrameIsDividedByTheFullCount) {
  Collector c;
  InputState st(2, Resampler(16000.0, std::make_shared<LevelCell>(), c.sink()));
  const std::vector<float> block{0.2f, 0.4f, -1.0f, 0.0f, 0.6f};  // (L,R),(L,R),(L)
  on_samples_f32(st, block);
  ASSERT_EQ(st.mono.size(), 3u);
  EXPECT_FLOAT_EQ(st.mono[0], 0.3f);
  EXPECT_FLOAT_EQ(st.mono[1], -0.5f);
  EXPECT_FLOAT_EQ(st.mono[2], 0.3f);
  // 16 kHz: delayed by one.
  ASSERT_EQ(c.all.size(), 3u);
  EXPECT_EQ(c.all[0], 0.0f);
  EXPECT_FLOAT_EQ(c.all[2], -0.5f);
}

// mono holds only the latest block's mix-down. Worked: i16 {-32768, 0} gives (-1 + 0) / 2 = -0.5,
// and {16384, 16384} gives 0.5. The i32 pair gives (-1 + 0.5) / 2 = -0.25, so after the last call
// mono holds a single value.
TEST(DictationMixDown, IntegerFormatsGoThroughTheirConversion) {
  Collector c;
  InputState st(2, Resampler(16000.0, std::make_shared<LevelCell>(), c.sink()));
  on_samples_i16(st, std::vector<int16_t>{-32768, 0, 16384, 16384});
  EXPECT_EQ(st.mono, (std::vector<float>{-0.5f, 0.5f}));
  on_samples_u16(st, std::vector<uint16_t>{0, 0, 32768, 65535});
  EXPECT_EQ(st.mono[0], -1.0f);
  EXPECT_FLOAT_EQ(st.mono[1], (32767.0f / 32768.0f) / 2);
  on_samples_i32(st, std::vector<int32_t>{std::numeric_limits<int32_t>::min(), 1 << 30});
  EXPECT_EQ(st.mono, (std::vector<float>{-0.25f}));
}
