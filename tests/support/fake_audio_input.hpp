#pragma once
// A scripted default input for capture tests: a chosen configuration, chosen
// failures, and blocks that the test delivers itself (as the audio thread
// would) or that a feeder thread plays at a steady pace after play().
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_input.hpp"

namespace testsupport {

class FakeAudioInput : public platform::AudioInput {
 public:
  bool has_device = true;
  platform::InputConfig config{1, 16000.0, platform::SampleFormat::F32};
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  std::chrono::milliseconds play_delay{0};  // play() blocks this long
  // When set, play() starts a thread that delivers `feed_block` (interleaved,
  // device format as raw bytes) every `feed_period` until the stream goes.
  std::vector<unsigned char> feed_block;
  size_t feed_samples = 0;
  std::chrono::milliseconds feed_period{10};

  bool has_default_input() override { return has_device; }
  support::Result<platform::InputConfig> default_input_config() override;
  support::Result<std::unique_ptr<platform::InputStream>> build_input_stream(
      const platform::InputConfig& config, platform::InputDataCallback on_data,
      platform::InputErrorCallback on_error) override;

  // Delivers one block to the live stream's callback from the calling thread.
  // False when no stream is playing.
  bool deliver(const void* data, size_t samples);
  bool deliver_f32(const std::vector<float>& block) { return deliver(block.data(), block.size()); }
  void report_error(const std::string& text);

  int streams_built() const { return built_.load(); }
  int streams_alive() const { return alive_.load(); }

 private:
  friend class FakeInputStream;
  std::mutex lock_;
  platform::InputDataCallback on_data_;
  platform::InputErrorCallback on_error_;
  bool playing_ = false;
  std::atomic<int> built_{0};
  std::atomic<int> alive_{0};
};

}  // namespace testsupport
