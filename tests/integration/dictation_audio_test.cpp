// Capture from the default input through PortAudio and a private PulseAudio
// whose null sink is fed with spoken audio (the virtual microphone).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "dictation/capture.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_mic.hpp"

using namespace std::chrono_literals;

TEST(DictationAudio, CapturesSpeechFromTheVirtualMicrophoneAt16Kilohertz) {
  testsupport::TempDir dir;
  testsupport::VirtualMic mic;
  ASSERT_TRUE(mic.ok()) << mic.error();
  mic.apply_to_this_process();
  ASSERT_TRUE(mic.keep_warm());
  const auto wav = testsupport::speech_wav("the quick brown fox jumps over the lazy dog", dir.path());
  ASSERT_FALSE(wav.empty());

  auto buffer = std::make_shared<dictation::SampleBuffer>();
  auto cap = dictation::start_microphone(dictation::buffer_sink(buffer));
  ASSERT_TRUE(cap) << cap.error().text();
  float loudest_level = 0;
  {
    auto player = mic.play_async(wav);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (player.running() && std::chrono::steady_clock::now() < end) {
      loudest_level = std::max(loudest_level, cap->level()->load());
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(player.wait(0ms), 0);
  }
  std::this_thread::sleep_for(300ms);
  const auto t_stop = std::chrono::steady_clock::now();
  dictation::stop_capture_handle(*cap);
  EXPECT_LT(std::chrono::steady_clock::now() - t_stop, 2s);
  const auto samples = buffer->take();

  // The speech lasts about 2.5 s; live frame counts are irregular, so only
  // bounds are asserted.
  EXPECT_GT(samples.size(), 16000u * 2);
  EXPECT_LT(samples.size(), 16000u * 30);
  float peak = 0;
  double energy = 0;
  for (float s : samples) {
    peak = std::max(peak, std::fabs(s));
    energy += static_cast<double>(s) * s;
  }
  EXPECT_GT(peak, 0.1f);
  EXPECT_LE(peak, 1.0f);
  EXPECT_GT(std::sqrt(energy / static_cast<double>(samples.size())), 0.01);
  EXPECT_GT(loudest_level, 0.01f);
  // Nothing arrives after the stop.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(buffer->size(), 0u);
}

TEST(DictationAudio, WithoutASoundServerThereIsNoMicrophone) {
  testsupport::TempDir dir;
  testsupport::apply_no_sound_server(dir.path());
  auto cap = dictation::start_microphone(dictation::buffer_sink(std::make_shared<dictation::SampleBuffer>()));
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().text(), "Microphone error: no microphone found");
}
