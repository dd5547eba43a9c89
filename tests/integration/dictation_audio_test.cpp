// Capture from the default input through PortAudio and a private PulseAudio
// whose null sink is fed with spoken audio (the virtual microphone).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <portaudio.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <sstream>
#include <thread>

#include "dictation/capture.hpp"
#include "platform/audio_input.hpp"
#include "platform/linux/audio_errors.hpp"
#include "support/eventually.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_mic.hpp"

using namespace std::chrono_literals;

// PortAudio's list of streams and its device list are not safe from two
// threads at once. This test program puts a watch in front of the library's
// calls that touch them: it counts calls that find another thread already
// inside, and while a test asks, each call lingers so that two calls left
// unserialised would overlap rather than slip past each other.
namespace {

std::atomic<int> g_pa_inside{0};
std::atomic<int> g_pa_overlaps{0};
std::atomic<bool> g_pa_linger{false};
thread_local int t_pa_depth = 0;  // the library calls its own entry points too

template <class Fn>
Fn* next_pa(const char* name) {
  return reinterpret_cast<Fn*>(dlsym(RTLD_NEXT, name));
}

template <class F>
auto watched(F call) {
  const bool outer = t_pa_depth++ == 0;
  if (outer && g_pa_inside.fetch_add(1) > 0) ++g_pa_overlaps;
  if (outer && g_pa_linger) std::this_thread::sleep_for(2ms);
  auto result = call();
  if (outer) g_pa_inside.fetch_sub(1);
  --t_pa_depth;
  return result;
}

}  // namespace

PaError Pa_Initialize() {
  static auto* next = next_pa<PaError()>("Pa_Initialize");
  return watched([] { return next(); });
}
PaError Pa_Terminate() {
  static auto* next = next_pa<PaError()>("Pa_Terminate");
  return watched([] { return next(); });
}
PaDeviceIndex Pa_GetDefaultInputDevice() {
  static auto* next = next_pa<PaDeviceIndex()>("Pa_GetDefaultInputDevice");
  return watched([] { return next(); });
}
const PaDeviceInfo* Pa_GetDeviceInfo(PaDeviceIndex device) {
  static auto* next = next_pa<const PaDeviceInfo*(PaDeviceIndex)>("Pa_GetDeviceInfo");
  return watched([&] { return next(device); });
}
PaError Pa_OpenStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                      double rate, unsigned long frames, PaStreamFlags flags, PaStreamCallback* callback,
                      void* user) {
  static auto* next = next_pa<decltype(Pa_OpenStream)>("Pa_OpenStream");
  return watched([&] { return next(stream, input, output, rate, frames, flags, callback, user); });
}
PaError Pa_StartStream(PaStream* stream) {
  static auto* next = next_pa<PaError(PaStream*)>("Pa_StartStream");
  return watched([&] { return next(stream); });
}
PaError Pa_AbortStream(PaStream* stream) {
  static auto* next = next_pa<PaError(PaStream*)>("Pa_AbortStream");
  return watched([&] { return next(stream); });
}
PaError Pa_CloseStream(PaStream* stream) {
  static auto* next = next_pa<PaError(PaStream*)>("Pa_CloseStream");
  return watched([&] { return next(stream); });
}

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
  EXPECT_LT(std::chrono::steady_clock::now() - t_stop, testsupport::scaled(2s));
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

// A quick double tap overlaps the old capture's release with the new one's
// start (the controller does not wait for the old microphone thread), and a
// device probe may run meanwhile: the library's list of streams must survive
// it.
TEST(DictationAudio, RapidStartsAndStopsOnOverlappingThreadsKeepWorking) {
  testsupport::VirtualMic mic;
  ASSERT_TRUE(mic.ok()) << mic.error();
  mic.apply_to_this_process();
  ASSERT_TRUE(mic.keep_warm());
  auto input = platform::system_audio_input();
  g_pa_overlaps = 0;
  g_pa_linger = true;
  std::atomic<bool> done{false};
  std::thread prober([&] {
    while (!done) {
      (void)input->has_default_input();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> started{0};
  std::mutex lock;
  std::vector<std::string> failures;
  std::vector<std::thread> tappers;
  for (int t = 0; t < 3; ++t) {
    tappers.emplace_back([&] {
      int slow = 0;
      for (int round = 0; round < 25; ++round) {
        auto cap = dictation::start_microphone(dictation::buffer_sink(std::make_shared<dictation::SampleBuffer>()));
        // A sound server slow to answer on a loaded machine is not the race
        // looked for here: that round is tried again, a few times at most.
        if (!cap && cap.error().text().find("timed out") != std::string::npos && ++slow <= 5) {
          --round;
          continue;
        }
        if (!cap) {
          std::lock_guard lk(lock);
          failures.push_back(cap.error().text());
          continue;
        }
        ++started;
        // Dropped without waiting: its thread closes the stream while the
        // next round opens one.
      }
    });
  }
  for (auto& t : tappers) t.join();
  done = true;
  prober.join();
  g_pa_linger = false;
  EXPECT_EQ(started.load(), 75) << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(g_pa_overlaps.load(), 0) << "two threads were inside the audio library at once";
  // A capture afterwards still records.
  auto buffer = std::make_shared<dictation::SampleBuffer>();
  auto cap = dictation::start_microphone(dictation::buffer_sink(buffer));
  ASSERT_TRUE(cap) << cap.error().text();
  EXPECT_TRUE(testsupport::eventually([&] { return buffer->size() > 1600; }, 10s));
  dictation::stop_capture_handle(*cap);
}

TEST(DictationAudio, ASoundServerThatGoesAwayEndsTheCaptureWithAnError) {
  testsupport::VirtualMic mic;
  ASSERT_TRUE(mic.ok()) << mic.error();
  mic.apply_to_this_process();
  ASSERT_TRUE(mic.keep_warm());
  auto buffer = std::make_shared<dictation::SampleBuffer>();
  auto cap = dictation::start_microphone(dictation::buffer_sink(buffer));
  ASSERT_TRUE(cap) << cap.error().text();
  ASSERT_TRUE(testsupport::eventually([&] { return buffer->size() > 1600; }, 10s));
  EXPECT_FALSE(cap->failure());
  mic.kill_server();
  ASSERT_TRUE(testsupport::eventually([&] { return cap->failure().has_value(); }, 10s));
  EXPECT_EQ(*cap->failure(), "the microphone was disconnected");
  const auto t0 = std::chrono::steady_clock::now();
  dictation::stop_capture_handle(*cap);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::scaled(2s));
  EXPECT_GT(buffer->size(), 1600u);  // what came before is kept
}

// The audio library's failures, in the user's words: its own texts
// ("Unanticipated host error") say nothing about the microphone.
TEST(DictationAudio, LibraryFailuresSayWhatHappenedToTheMicrophone) {
  struct Case {
    PaError error;
    long host;  // ALSA's code, a negative errno
    const char* text;
  };
  const Case cases[] = {
      {paUnanticipatedHostError, -ENODEV, "no microphone found"},
      {paUnanticipatedHostError, -ENOENT, "no microphone found"},
      {paUnanticipatedHostError, -ECONNREFUSED, "no microphone found"},
      {paUnanticipatedHostError, -EBUSY, "the microphone is in use by another program"},
      {paUnanticipatedHostError, -EPIPE, "the microphone was disconnected"},
      {paUnanticipatedHostError, -ESTRPIPE, "the microphone was disconnected"},
      {paUnanticipatedHostError, -EIO, "the microphone was disconnected"},
      {paUnanticipatedHostError, 0, "the microphone could not be opened"},
      {paUnanticipatedHostError, -EINVAL, "the microphone could not be opened"},
      {paDeviceUnavailable, 0, "the microphone is in use by another program"},
      {paInvalidDevice, 0, "no microphone found"},
      {paBadIODeviceCombination, 0, "no microphone found"},
      {paInvalidSampleRate, 0, "the microphone does not record in the format it offers"},
      {paInvalidChannelCount, 0, "the microphone does not record in the format it offers"},
      {paInsufficientMemory, 0, "there is not enough memory to record"},
      {paTimedOut, 0, "the microphone did not answer"},
      {paInternalError, 0, "the microphone could not be opened"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::microphone_error_text(c.error, c.host), c.text) << Pa_GetErrorText(c.error) << " " << c.host;
  }
}

// The libraries under the audio layer print dozens of lines about devices
// that do not exist; a user's terminal gets one line of ours.
TEST(DictationAudio, StartingWithoutASoundServerPrintsOneLineOfOurOwn) {
  testsupport::TempDir dir;
  const std::string probe = std::string(QUILLORA_BINARY_DIR) + "/tests/audio_start_probe";
  const auto err_path = dir / "stderr.txt";
  std::string out;
  auto env = testsupport::no_sound_server_environment(dir / "no-sound");
  const auto rc = testsupport::run_to_end({"sh", "-c", "exec \"$0\" 2>\"$1\"", probe, err_path.string()}, env, 60s,
                                          &out);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "Microphone error: no microphone found\nMicrophone error: no microphone found\n");
  const std::string err = testsupport::read_all(err_path);
  std::istringstream lines(err);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  EXPECT_EQ(all, std::vector<std::string>{"[audio] no input device found"}) << err;
}
