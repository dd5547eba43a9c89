/*
 * Implements the scripted input device. build_input_stream stores the data and error callbacks
 * under the lock and returns a FakeInputStream that refers back to its owner. play() on that
 * stream marks the owner as playing and, when a feed block is set, starts a thread that delivers
 * it every feed_period. deliver() forwards a block to the stored callback only while playing. The
 * stream's destructor stops and joins the feeder, then clears the playing flag and both callbacks,
 * so later deliver() calls return false.
 */
#include "support/fake_audio_input.hpp"

namespace testsupport {

class FakeInputStream : public platform::InputStream {
 public:
  explicit FakeInputStream(FakeAudioInput& owner) : owner_(owner) { ++owner_.alive_; }
  // The feeder captures this and reads the owner, so it is joined before the owner's state is
  // cleared and before the stream is freed.
  ~FakeInputStream() override {
    stop_feed_ = true;
    if (feeder_.joinable()) feeder_.join();
    {
      std::lock_guard lk(owner_.lock_);
      owner_.playing_ = false;
      owner_.on_data_ = nullptr;
      owner_.on_error_ = nullptr;
    }
    --owner_.alive_;
  }
  support::Result<void> play() override {
    // The delay and the scripted error both come before playing_ is set, so a failed play() leaves
    // deliver() returning false.
    if (owner_.play_delay.count() > 0) std::this_thread::sleep_for(owner_.play_delay);
    if (owner_.play_error) return support::fail(*owner_.play_error);
    {
      std::lock_guard lk(owner_.lock_);
      owner_.playing_ = true;
    }
    if (!owner_.feed_block.empty()) {
      feeder_ = std::thread([this] {
        // The feeder stops only when the destructor sets stop_feed_; until then it keeps
        // delivering, and each deliver() returns false once playing_ is cleared.
        while (!stop_feed_) {
          owner_.deliver(owner_.feed_block.data(), owner_.feed_samples);
          std::this_thread::sleep_for(owner_.feed_period);
        }
      });
    }
    return {};
  }

 private:
  FakeAudioInput& owner_;
  std::atomic<bool> stop_feed_{false};
  std::thread feeder_;
};

support::Result<platform::InputConfig> FakeAudioInput::default_input_config() {
  if (config_error) return support::fail(*config_error);
  return config;
}

support::Result<std::unique_ptr<platform::InputStream>> FakeAudioInput::build_input_stream(
    const platform::InputConfig&, platform::InputDataCallback on_data, platform::InputErrorCallback on_error) {
  if (build_error) return support::fail(*build_error);
  ++built_;
  {
    std::lock_guard lk(lock_);
    on_data_ = std::move(on_data);
    on_error_ = std::move(on_error);
  }
  return std::unique_ptr<platform::InputStream>(std::make_unique<FakeInputStream>(*this));
}

bool FakeAudioInput::deliver(const void* data, size_t samples) {
  // Held across the call, as a real library keeps the stream alive while its
  // callback runs; the stream's destructor waits for it.
  std::lock_guard lk(lock_);
  if (!playing_ || !on_data_) return false;
  on_data_(data, samples);
  return true;
}

void FakeAudioInput::report_error(const std::string& text) {
  std::lock_guard lk(lock_);
  if (on_error_) on_error_(text);
}

}  // namespace testsupport
