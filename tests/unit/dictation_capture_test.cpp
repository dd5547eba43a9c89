// start_microphone and the microphone thread against a scripted input device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>

#include "dictation/capture.hpp"
#include "support/dictation_fakes.hpp"
#include "support/fake_audio_input.hpp"
#include "support/eventually.hpp"

using namespace dictation;
using namespace std::chrono_literals;
using testsupport::dictation_sink;
using testsupport::FakeAudioInput;

namespace {

// Builds the options for one start: the fake device as input and a start timeout of 5000 ms by
// default, so that only the timeout test, which passes 60 ms, ever hits the bound.
MicrophoneOptions with(std::shared_ptr<FakeAudioInput> input, std::chrono::milliseconds timeout = 5000ms) {
  MicrophoneOptions o;
  o.input = std::move(input);
  o.start_timeout = timeout;
  return o;
}

// Polls `cond` every 5 ms until it holds or `limit` runs out. It is needed wherever the device is
// released on the microphone thread, after the call under test has returned.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3000ms) {
  return testsupport::eventually(cond, limit, 5ms);
}

}  // namespace

TEST(DictationCapture, StartFailuresCarryTheirText) {
  using platform::SampleFormat;
  struct Case {
    const char* name;
    std::function<void(FakeAudioInput&)> setup;
    const char* want;
  };
  // Each case breaks one part of the fake's setup, from finding the device to playing the stream.
  // Every text expected is the device's own message, or the rejected format's name, behind the
  // same "Microphone error: " prefix.
  const Case cases[] = {
      {"no device", [](FakeAudioInput& f) { f.has_device = false; }, "Microphone error: no microphone found"},
      {"config unreadable", [](FakeAudioInput& f) { f.config_error = "device busy"; }, "Microphone error: device busy"},
      {"I24", [](FakeAudioInput& f) { f.config.format = SampleFormat::I24; },
       "Microphone error: unsupported microphone sample format I24"},
      {"I8", [](FakeAudioInput& f) { f.config.format = SampleFormat::I8; },
       "Microphone error: unsupported microphone sample format I8"},
      {"I64", [](FakeAudioInput& f) { f.config.format = SampleFormat::I64; },
       "Microphone error: unsupported microphone sample format I64"},
      {"U8", [](FakeAudioInput& f) { f.config.format = SampleFormat::U8; },
       "Microphone error: unsupported microphone sample format U8"},
      {"U32", [](FakeAudioInput& f) { f.config.format = SampleFormat::U32; },
       "Microphone error: unsupported microphone sample format U32"},
      {"U64", [](FakeAudioInput& f) { f.config.format = SampleFormat::U64; },
       "Microphone error: unsupported microphone sample format U64"},
      {"F64", [](FakeAudioInput& f) { f.config.format = SampleFormat::F64; },
       "Microphone error: unsupported microphone sample format F64"},
      {"zero channels", [](FakeAudioInput& f) { f.config.channels = 0; },
       "Microphone error: the microphone reports 0 channels"},
      {"zero rate", [](FakeAudioInput& f) { f.config.sample_rate = 0; },
       "Microphone error: the microphone reports a sample rate of 0 Hz"},
      {"nan rate", [](FakeAudioInput& f) { f.config.sample_rate = std::nan(""); },
       "Microphone error: the microphone reports a sample rate of nan Hz"},
      {"build fails", [](FakeAudioInput& f) { f.build_error = "Invalid sample rate"; },
       "Microphone error: Invalid sample rate"},
      {"play fails", [](FakeAudioInput& f) { f.play_error = "Device unavailable"; },
       "Microphone error: Device unavailable"},
  };
  // A fresh fake for each case, so that one case's setup cannot carry over into the next.
  for (const auto& c : cases) {
    auto input = std::make_shared<FakeAudioInput>();
    c.setup(*input);
    auto cap = start_microphone(buffer_sink(std::make_shared<SampleBuffer>()), with(input));
    ASSERT_FALSE(cap) << c.name;
    EXPECT_EQ(cap.error().text(), c.want) << c.name;
    // A start that failed after building its stream must still release it. The release can finish
    // after `start_microphone` returns, so it is polled.
    EXPECT_TRUE(eventually([&] { return input->streams_alive() == 0; })) << c.name;
  }
}

TEST(DictationCapture, AcceptedFormatsStart) {
  using platform::SampleFormat;
  // The four sample formats accepted; any other format fails as in the cases above.
  for (auto format : {SampleFormat::F32, SampleFormat::U16, SampleFormat::I32, SampleFormat::I16}) {
    auto input = std::make_shared<FakeAudioInput>();
    input->config.format = format;
    auto cap = start_microphone(buffer_sink(std::make_shared<SampleBuffer>()), with(input));
    // The error text is read only when the assertion fails, so it names the format and the reason.
    ASSERT_TRUE(cap) << platform::sample_format_name(format) << ": " << cap.error().text();
    // Releases the stream before the next format starts.
    stop_capture_handle(*cap);
  }
}

TEST(DictationCapture, StartWaitIsBoundedAndALateStreamIsDropped) {
  auto input = std::make_shared<FakeAudioInput>();
  // The bound stretches with the test time scale, the late stream with it, so
  // that waiting for the stream still breaks the bound.
  input->play_delay = testsupport::scaled(400ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto cap = start_microphone(buffer_sink(std::make_shared<SampleBuffer>()), with(input, 60ms));
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().text(), "Microphone error: the microphone did not start within 60 ms");
  // The 350 ms bound lies below the 400 ms play delay at any scale, so passing shows that the
  // start gave up at its timeout instead of waiting for the stream.
  EXPECT_LT(waited, testsupport::scaled(350ms));
  // The thread finishes its start, sees nobody waits, and releases the device.
  EXPECT_EQ(input->streams_built(), 1);
  // Nobody holds the late stream, so it must be released without a stop call.
  EXPECT_TRUE(eventually([&] { return input->streams_alive() == 0; }));
}

TEST(DictationCapture, BlocksReachTheSinkUntilStopAndNotAfter) {
  auto input = std::make_shared<FakeAudioInput>();
  // Two channels at 48 kHz in I16, so every delivered block must be mixed down and converted.
  input->config = {2, 48000.0, platform::SampleFormat::I16};
  auto buffer = std::make_shared<SampleBuffer>();
  auto [tx, rx] = support::make_channel<AudioChunk>();
  auto cap = start_microphone(dictation_sink(buffer, std::move(tx)), with(input));
  ASSERT_TRUE(cap) << cap.error().text();
  // 960 interleaved stereo samples = 480 frames = 160 output samples.
  std::vector<int16_t> block(960, 16384);
  // The microphone thread converts each soon after.
  ASSERT_TRUE(input->deliver(block.data(), block.size()));
  // Each step waits for its own block, so the level read below comes from the second block only.
  ASSERT_TRUE(eventually([&] { return buffer->size() == 160u; }));
  ASSERT_TRUE(input->deliver(block.data(), block.size()));
  ASSERT_TRUE(eventually([&] { return buffer->size() == 320u; }));
  // 16384 / 32768 = 0.5, the full-scale share of every sample in the second block.
  EXPECT_FLOAT_EQ(cap->level()->load(), 0.5f);  // second block: all 0.5
  stop_capture_handle(*cap);
  // Unlike dropping the handle, a stop releases the stream before it returns, so no polling is
  // needed.
  EXPECT_EQ(input->streams_alive(), 0);
  // With no live stream, a delivery is refused.
  EXPECT_FALSE(input->deliver(block.data(), block.size()));
  const auto samples = buffer->take();
  ASSERT_EQ(samples.size(), 320u);
  // The first converted sample is 0, while the one after already carries the block's 0.5.
  EXPECT_EQ(samples[0], 0.0f);
  EXPECT_EQ(samples[1], 0.5f);
  // Each block also went out as an owned chunk, in order.
  size_t chunks = 0, total = 0;
  // Drains the queue without blocking. Any result that is not a chunk ends the loop, and it must
  // be the closed state.
  while (true) {
    auto got = rx.try_recv();
    if (!std::holds_alternative<AudioChunk>(got)) {
      // The sink (and with it the sender) went with the stream: closed.
      EXPECT_TRUE(std::holds_alternative<support::Closed>(got));
      break;
    }
    ++chunks;
    total += std::get<AudioChunk>(got).size();
  }
  // Two blocks of 160 output samples each make 320, the same count the buffer holds.
  EXPECT_EQ(chunks, 2u);
  EXPECT_EQ(total, 320u);
  stop_capture_handle(*cap);  // a second stop is harmless
}

TEST(DictationCapture, AClosedChunkQueueDropsCopiesButTheBufferStillFills) {
  auto input = std::make_shared<FakeAudioInput>();
  auto buffer = std::make_shared<SampleBuffer>();
  auto [tx, rx] = support::make_channel<AudioChunk>();
  // The queue is closed before the start, so every chunk sent is refused, while the buffer half of
  // the sink keeps working.
  rx.close();
  auto cap = start_microphone(dictation_sink(buffer, std::move(tx)), with(input));
  ASSERT_TRUE(cap);
  // With the fake's default config, 100 delivered samples come out as 100 samples in the buffer.
  ASSERT_TRUE(input->deliver_f32(std::vector<float>(100, 0.1f)));
  // The size is read right after stop, without polling, so stop must hand the queued audio to the
  // sink before it returns.
  stop_capture_handle(*cap);
  EXPECT_EQ(buffer->size(), 100u);
}

TEST(DictationCapture, DroppingTheHandleEndsTheCapture) {
  auto input = std::make_shared<FakeAudioInput>();
  {
    auto cap = start_microphone(buffer_sink(std::make_shared<SampleBuffer>()), with(input));
    ASSERT_TRUE(cap);
    EXPECT_EQ(input->streams_alive(), 1);
  }
  // Dropping the handle releases the device later than an explicit stop would, hence the polling.
  EXPECT_TRUE(eventually([&] { return input->streams_alive() == 0; }));
}

TEST(DictationCapture, ALostDeviceEndsTheCaptureWithItsTextAndKeepsWhatCameBefore) {
  auto input = std::make_shared<FakeAudioInput>();
  auto buffer = std::make_shared<SampleBuffer>();
  auto cap = start_microphone(buffer_sink(buffer), with(input));
  ASSERT_TRUE(cap);
  // No failure is reported while the device keeps delivering.
  EXPECT_FALSE(cap->failure());
  ASSERT_TRUE(input->deliver_f32(std::vector<float>(10, 0.1f)));
  testing::internal::CaptureStderr();
  input->report_error("the microphone stopped delivering audio");
  // The failure is set on the microphone thread, so it is polled.
  ASSERT_TRUE(eventually([&] { return cap->failure().has_value(); }));
  EXPECT_EQ(*cap->failure(), "the microphone stopped delivering audio");
  // The thread released the device by itself.
  EXPECT_TRUE(eventually([&] { return input->streams_alive() == 0; }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[audio] the recording ended: the microphone stopped delivering audio"), std::string::npos)
      << err;
  stop_capture_handle(*cap);
  // The 10 samples that arrived before the error stay in the buffer.
  EXPECT_EQ(buffer->size(), 10u);
}

// The device's thread only copies into the ring: no allocation there, even
// for the first block and with a sink that allocates (it runs elsewhere).
namespace {
// Thread-local, so only allocations made on the thread that sets the flag are counted; the
// microphone thread and the sink allocate freely.
thread_local bool count_allocations = false;
thread_local int allocations = 0;
}  // namespace
// GCC takes malloc/free here for a mismatch with the library's operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (count_allocations) ++allocations;
  // A request for zero bytes still asks malloc for one, so the returned pointer is never null. A
  // null from malloc becomes `bad_alloc`, as `operator new` must throw.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms of delete free with `free`, to match the `malloc` above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

TEST(DictationCapture, TheDeviceThreadNeitherAllocatesNorWaitsForTheSink) {
  auto input = std::make_shared<FakeAudioInput>();
  input->config = {2, 48000.0, platform::SampleFormat::F32};
  std::mutex sink_lock;
  auto buffer = std::make_shared<SampleBuffer>();
  auto [tx, rx] = support::make_channel<AudioChunk>();
  auto sink = dictation_sink(buffer, std::move(tx));
  auto cap = start_microphone([&](std::span<const float> b) {
    std::lock_guard lk(sink_lock);  // a sink that is held up
    sink(b);
  }, with(input));
  ASSERT_TRUE(cap);
  std::vector<float> block(960, 0.25f);
  // The sink now blocks on this lock, which keeps the microphone thread stuck in its first call to
  // the sink.
  std::unique_lock held(sink_lock);
  int allocated = 0;
  // Twenty stereo blocks of 960 samples at 48 kHz. If the device thread waited on the sink or
  // allocated, it would hang or count here.
  std::thread device([&] {
    count_allocations = true;
    for (int i = 0; i < 20; ++i) input->deliver_f32(block);
    count_allocations = false;
    allocated = allocations;
  });
  device.join();  // returns although the sink cannot run
  // Zero, even for the first block, so the ring must get all its storage before delivery starts.
  EXPECT_EQ(allocated, 0);
  held.unlock();
  // Once the sink runs again, every block must arrive: 20 × 160 = 3200 samples.
  EXPECT_TRUE(eventually([&] { return buffer->size() == 20u * 160u; }));
  stop_capture_handle(*cap);
}

TEST(DictationCapture, AFullRingDropsBlocksAndTheMicrophoneThreadSaysSo) {
  auto input = std::make_shared<FakeAudioInput>();
  std::mutex sink_lock;
  auto buffer = std::make_shared<SampleBuffer>();
  auto sink = buffer_sink(buffer);
  auto cap = start_microphone([&](std::span<const float> b) {
    std::lock_guard lk(sink_lock);
    sink(b);
  }, with(input));
  ASSERT_TRUE(cap);
  testing::internal::CaptureStderr();
  {
    // Six seconds of audio while the microphone thread is held up: the ring
    // keeps about four, the rest is dropped without waiting.
    std::unique_lock held(sink_lock);
    std::vector<float> block(160, 0.25f);
    // 600 blocks of 160 samples at the default 16 kHz come to 96000 samples, or six seconds.
    for (int i = 0; i < 600; ++i) input->deliver_f32(block);
  }
  stop_capture_handle(*cap);
  const std::string err = testing::internal::GetCapturedStderr();
  // The microphone thread reports the dropped blocks once it runs again; the text after the colon
  // is not checked.
  EXPECT_NE(err.find("[audio] the microphone thread fell behind:"), std::string::npos) << err;
  // More than three seconds kept and fewer than the six delivered, so some audio was dropped but
  // the ring held most of it.
  EXPECT_GT(buffer->size(), 16000u * 3);
  EXPECT_LT(buffer->size(), 16000u * 6);
}
