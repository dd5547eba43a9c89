// The controller thread with a scripted microphone, clock and transcription.
#include <gtest/gtest.h>

#include <thread>

#include "store/app_state.hpp"
#include "dictation/controller.hpp"
#include "dictation/gestures.hpp"
#include "dictation/overlay.hpp"
#include "platform/wayland/key_tap.hpp"
#include "support/dictation_fakes.hpp"
#include "support/fake_audio_input.hpp"

using namespace dictation;
using namespace std::chrono_literals;

namespace {

// Set when the last copy of the stream's feed is gone: the recording's end.
struct InputEnd {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  ~InputEnd() { flag->store(true); }
};

class DictationController : public testing::Test {
 protected:
  void SetUp() override {
    HANDS_FREE_RESET = false;
    input->config = {1, 16000.0, platform::SampleFormat::F32};
    std::vector<float> block(160, 0.25f);
    input->feed_block.assign(reinterpret_cast<unsigned char*>(block.data()),
                             reinterpret_cast<unsigned char*>(block.data() + block.size()));
    input->feed_samples = block.size();
    input->feed_period = 10ms;

    deps.state = state;
    deps.clock = &clock;
    deps.wait = 20ms;
    deps.start_microphone = [this](AudioSink sink) {
      MicrophoneOptions o;
      o.input = input;
      auto capture = start_microphone(std::move(sink), o);
      // The controller's next look at the clock is the recording's start.
      reads_at_microphone_start = clock.reads();
      microphone_started = true;
      return capture;
    };
    deps.target_app = [] {
      emit_hud("listening");
      return std::string("Gedit");
    };
    deps.speech.effective_provider = [this](const store::Settings& s) {
      return s.stt_provider == store::SttProvider::Sarvam && signed_in ? store::SttProvider::Sarvam
                                                                       : store::SttProvider::Local;
    };
    deps.speech.warm_up = [this](const support::HttpClient&) { ++warm_ups; };
    deps.speech.start_stream = [this](const store::Settings&, const support::HttpClient&) {
      auto task = std::make_shared<testsupport::ScriptedStream>();
      auto end = std::make_shared<InputEnd>();
      {
        std::lock_guard lk(lock);
        streams.push_back(task);
        input_ends.push_back(end->flag);
      }
      LiveStream s;
      s.feed = [this, end](std::span<const float> b) { fed += b.size(); };
      s.task = task;
      return s;
    };
    deps.spawn_dictation = [this](StoppedRecording rec, std::shared_ptr<std::atomic<bool>> busy) {
      std::lock_guard lk(lock);
      dictations.push_back(std::move(rec));
      busy_flag = busy;
    };
  }

  void TearDown() override {
    stop();
    HANDS_FREE_RESET = false;
  }

  void start() {
    auto [t, r] = make_hotkey_channel();
    tx = std::move(t);
    thread = std::thread([rx = std::make_shared<HotkeyReceiver>(std::move(r)), d = deps]() mutable {
      controller_thread(std::move(*rx), d);
    });
  }
  void stop() {
    tx.reset();
    if (thread.joinable()) thread.join();
  }
  void send(HotkeyEvent e) { tx.send(e); }

  bool wait_hud(size_t n) {
    return events.wait_for([n](const testsupport::EventRecorder& r) { return r.hud().size() >= n; });
  }
  bool wait_states(size_t n) {
    return events.wait_for([n](const testsupport::EventRecorder& r) { return r.hotkey_states().size() >= n; });
  }
  // Waits until the recording has taken its start time and the capture has
  // delivered some audio: only then does moving the clock on count as held.
  bool recording() {
    return events.wait_for([&](auto&) {
      return microphone_started.load() && clock.reads() > reads_at_microphone_start.load() && fed.load() >= 800;
    });
  }
  size_t dictation_count() {
    std::lock_guard lk(lock);
    return dictations.size();
  }

  std::shared_ptr<store::AppState> state = std::make_shared<store::AppState>();
  std::shared_ptr<testsupport::FakeAudioInput> input = std::make_shared<testsupport::FakeAudioInput>();
  testsupport::ManualClock clock;
  testsupport::EventRecorder events;
  ControllerDeps deps;
  HotkeySender tx;
  std::thread thread;
  std::mutex lock;
  std::vector<std::shared_ptr<testsupport::ScriptedStream>> streams;
  std::vector<std::shared_ptr<std::atomic<bool>>> input_ends;
  std::vector<StoppedRecording> dictations;
  std::shared_ptr<std::atomic<bool>> busy_flag;
  std::atomic<size_t> fed{0};
  std::atomic<bool> microphone_started{false};
  std::atomic<uint64_t> reads_at_microphone_start{0};
  std::atomic<int> warm_ups{0};
  bool signed_in = false;
};

}  // namespace

TEST_F(DictationController, AHoldOf299MsIsATapAndIsDropped) {
  start();
  send(HotkeyEvent::Press);
  ASSERT_TRUE(wait_hud(1));
  ASSERT_TRUE(recording());
  clock.advance(299ms);
  send(HotkeyEvent::Release);
  ASSERT_TRUE(wait_hud(2));
  stop();
  EXPECT_EQ(events.hotkey_states(), (std::vector<bool>{true, false}));
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"listening", "hidden"}));
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0]->aborted());
  EXPECT_EQ(dictation_count(), 0u);
  // The device is released on the microphone thread, soon after.
  EXPECT_TRUE(events.wait_for([&](auto&) { return input->streams_alive() == 0; }));
}

TEST_F(DictationController, AHoldOf300MsGoesToTheDictationAndBlocksPressesUntilItEnds) {
  start();
  send(HotkeyEvent::Press);
  ASSERT_TRUE(wait_hud(1));
  ASSERT_TRUE(recording());
  clock.advance(300ms);
  send(HotkeyEvent::Release);
  ASSERT_TRUE(events.wait_for([&](auto&) { return dictation_count() == 1; }));
  {
    std::lock_guard lk(lock);
    const auto& d = dictations[0];
    EXPECT_EQ(d.app, "Gedit");
    EXPECT_EQ(d.held, 300ms);
    EXPECT_GE(d.samples.size(), 800u);
    EXPECT_EQ(d.samples.size(), fed.load());  // the buffer and the stream saw the same audio
    EXPECT_EQ(d.stream_task, streams[0]);
    EXPECT_FALSE(streams[0]->aborted());
    ASSERT_TRUE(busy_flag);
    EXPECT_TRUE(busy_flag->load());
  }
  EXPECT_TRUE(input_ends[0]->load());  // the stream was told the recording ended
  // Busy: a press records nothing, and the pill says why.
  send(HotkeyEvent::Press);
  send(HotkeyEvent::Release);
  ASSERT_TRUE(wait_states(4));
  ASSERT_TRUE(wait_hud(2));
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"listening", std::string("busy:") + kStillTranscribingText}));
  EXPECT_EQ(streams.size(), 1u);
  // The task ends: the next press records again.
  busy_flag->store(false);
  send(HotkeyEvent::Press);
  ASSERT_TRUE(wait_hud(2));
  // "listening" comes from another thread than the one starting the stream.
  EXPECT_TRUE(events.wait_for([&](auto&) {
    std::lock_guard lk(lock);
    return streams.size() == 2u;
  }));
}

// `quillora --hotkey toggle` from a press-only desktop shortcut, through the
// command key tap and the gestures: a toggle while idle records hands-free,
// the next ends the recording and it is dictated; a toggle while the last
// dictation is still at work records nothing.
TEST_F(DictationController, ToggleCommandsRecordHandsFreeAndTheNextDictates) {
  state->settings.max_recording_mins = 5;
  start();
  auto tap = platform::install_command_key_tap();
  ASSERT_TRUE(tap);
  GestureState gestures(tx, clock);
  std::thread runner([&] {
    (void)(*tap)->run(
        [&](const platform::KeyTapEvent& ev) { on_hotkey_tap(gestures, ev, (*tap)->hotkey_key_codes()); });
  });
  struct Joined {
    platform::KeyTap& tap;
    std::thread& runner;
    ~Joined() {
      tap.stop();
      runner.join();
    }
  } joined{**tap, runner};
  const auto toggle = [] { platform::deliver_hotkey_command(platform::HotkeyCommand::Toggle); };

  toggle();
  ASSERT_TRUE(wait_hud(2));
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"listening", "locked:5"}));
  ASSERT_TRUE(recording());
  clock.advance(4s);
  std::this_thread::sleep_for(60ms);  // several time-outs: hands-free keeps recording
  EXPECT_EQ(dictation_count(), 0u);
  toggle();
  ASSERT_TRUE(events.wait_for([&](auto&) { return dictation_count() == 1; }));
  {
    std::lock_guard lk(lock);
    EXPECT_EQ(dictations[0].held, 4s);
    EXPECT_GE(dictations[0].samples.size(), 800u);
    EXPECT_FALSE(streams[0]->aborted());
  }
  EXPECT_EQ(events.hotkey_states(), (std::vector<bool>{true, false}));

  // Still dictating: the toggle's press records nothing (the pill says so),
  // and the one after ends the hands-free that never recorded.
  const std::string busy = std::string("busy:") + kStillTranscribingText;
  toggle();
  toggle();
  ASSERT_TRUE(wait_states(4));
  ASSERT_TRUE(wait_hud(3));
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"listening", "locked:5", busy}));
  EXPECT_EQ(streams.size(), 1u);

  // Done: the next toggle records again.
  busy_flag->store(false);
  toggle();
  ASSERT_TRUE(wait_hud(5));
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"listening", "locked:5", busy, "listening", "locked:5"}));
}

TEST_F(DictationController, HandsFreeShowsTheLimitInMinutes) {
  struct Case {
    uint32_t mins;
    const char* shown;
  };
  for (const Case c : {Case{20, "20"}, Case{0, "1"}, Case{90, "60"}, Case{1, "1"}}) {
    EXPECT_EQ(recording_limit_secs(c.mins) / 60, std::stoul(c.shown));
    state->replace_settings([&] {
      store::Settings s;
      s.max_recording_mins = c.mins;
      return s;
    }());
    events.clear();
    start();
    send(HotkeyEvent::HandsFree);  // no recording yet: nothing
    send(HotkeyEvent::Press);
    send(HotkeyEvent::HandsFree);
    ASSERT_TRUE(wait_hud(2));
    EXPECT_EQ(events.hud(), (std::vector<std::string>{"listening", std::string("locked:") + c.shown}));
    send(HotkeyEvent::Chord);
    ASSERT_TRUE(wait_hud(3));
    stop();
  }
}

TEST_F(DictationController, TheLimitStopsTheRecordingAndTheLaterKeyUpOnlyTogglesState) {
  state->settings.max_recording_mins = 1;
  start();
  send(HotkeyEvent::Press);
  ASSERT_TRUE(wait_hud(1));
  ASSERT_TRUE(recording());
  testing::internal::CaptureStderr();
  clock.advance(59s);
  std::this_thread::sleep_for(80ms);  // several time-outs: not yet
  EXPECT_EQ(dictation_count(), 0u);
  clock.advance(1s);
  ASSERT_TRUE(events.wait_for([&](auto&) { return dictation_count() == 1; }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[controller] reached the 1 min limit; stopping"), std::string::npos) << err;
  EXPECT_TRUE(HANDS_FREE_RESET.load());
  EXPECT_EQ(events.hotkey_states(), (std::vector<bool>{true, false}));
  send(HotkeyEvent::Release);
  ASSERT_TRUE(wait_states(3));
  stop();
  EXPECT_EQ(events.hotkey_states(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(events.hud(), std::vector<std::string>{"listening"});
  EXPECT_EQ(dictation_count(), 1u);
}

TEST_F(DictationController, AChordCancels) {
  start();
  send(HotkeyEvent::Press);
  ASSERT_TRUE(wait_hud(1));
  clock.advance(2s);
  send(HotkeyEvent::Chord);
  ASSERT_TRUE(wait_hud(2));
  send(HotkeyEvent::Release);
  ASSERT_TRUE(wait_states(3));
  stop();
  EXPECT_EQ(events.hotkey_states(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"listening", "hidden"}));
  EXPECT_TRUE(streams[0]->aborted());
  EXPECT_EQ(dictation_count(), 0u);
}

TEST_F(DictationController, NoMicrophoneShowsTheErrorAfterListening) {
  input->has_device = false;
  start();
  send(HotkeyEvent::Press);
  ASSERT_TRUE(wait_hud(2));
  send(HotkeyEvent::Release);
  ASSERT_TRUE(wait_states(2));
  stop();
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"listening", "error:Microphone error: no microphone found"}));
  EXPECT_EQ(dictation_count(), 0u);
  // The stream was not aborted, but its input ended with the failed start.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_FALSE(streams[0]->aborted());
  EXPECT_TRUE(events.wait_for([&](auto&) { return input_ends[0]->load(); }));
}

// What was captured before the microphone went is dictated like a recording
// let go there; the error travels with it, to show once the text is in.
TEST_F(DictationController, AMicrophoneLostWhileRecordingEndsItAndKeepsWhatItCaptured) {
  start();
  send(HotkeyEvent::Press);
  send(HotkeyEvent::HandsFree);
  ASSERT_TRUE(wait_hud(2));
  ASSERT_TRUE(recording());
  clock.advance(3s);
  testing::internal::CaptureStderr();
  input->report_error("the microphone stopped delivering audio");
  const bool handed_over = events.wait_for([&](auto&) { return dictation_count() == 1; });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(handed_over);
  EXPECT_NE(err.find("[controller] the microphone failed while recording"), std::string::npos) << err;
  {
    std::lock_guard lk(lock);
    const StoppedRecording& rec = dictations[0];
    EXPECT_GE(rec.samples.size(), 800u);
    EXPECT_EQ(rec.held, 3s);
    EXPECT_EQ(rec.app, "Gedit");
    EXPECT_EQ(rec.ended_by, "Microphone error: the microphone stopped delivering audio");
    EXPECT_EQ(rec.stream_task, streams[0]);
  }
  // The live transcription gets the end of its input, not an abort.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_FALSE(streams[0]->aborted());
  EXPECT_TRUE(events.wait_for([&](auto&) { return input_ends[0]->load(); }));
  // The pill stays for the dictation task; the gestures start over.
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"listening", "locked:20"}));
  EXPECT_TRUE(HANDS_FREE_RESET.load());
  EXPECT_EQ(events.hotkey_states(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(events.wait_for([&](auto&) { return input->streams_alive() == 0; }));
  // Once that task is done, the next press starts a new recording.
  busy_flag->store(false);
  send(HotkeyEvent::Press);
  ASSERT_TRUE(wait_hud(3));
  EXPECT_EQ(events.hud().back(), "listening");
  stop();
}

// Lost within the tap time there is nothing to dictate: only the error shows.
TEST_F(DictationController, AMicrophoneLostAtOnceShowsOnlyTheError) {
  start();
  send(HotkeyEvent::Press);
  ASSERT_TRUE(wait_hud(1));
  ASSERT_TRUE(recording());
  testing::internal::CaptureStderr();
  input->report_error("the microphone stopped delivering audio");
  ASSERT_TRUE(wait_hud(2));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"listening",
                                                    "error:Microphone error: the microphone stopped delivering audio"}));
  EXPECT_EQ(dictation_count(), 0u);
  EXPECT_TRUE(streams[0]->aborted());
  stop();
}

TEST_F(DictationController, TheWarmUpRequestIsSentOnlyForASignedInCloudUser) {
  struct Case {
    store::SttProvider provider;
    bool signed_in;
    int warm_ups;
  };
  for (const Case c : {Case{store::SttProvider::Sarvam, false, 0}, Case{store::SttProvider::Sarvam, true, 1},
                       Case{store::SttProvider::Local, true, 0}}) {
    state->settings.stt_provider = c.provider;
    signed_in = c.signed_in;
    warm_ups = 0;
    events.clear();
    start();
    send(HotkeyEvent::Press);
    ASSERT_TRUE(wait_hud(1));
    send(HotkeyEvent::Chord);
    ASSERT_TRUE(wait_hud(2));
    stop();
    EXPECT_EQ(warm_ups.load(), c.warm_ups);
  }
}

TEST_F(DictationController, LevelsFlowWhileRecordingAndStopAfter) {
  start();
  send(HotkeyEvent::Press);
  ASSERT_TRUE(events.wait_for([](const testsupport::EventRecorder& r) {
    for (const auto& e : r.events()) {
      if (e.name == "level" && e.target == "overlay" && e.payload.is_number() && e.payload.get<double>() > 0.2) {
        return true;
      }
    }
    return false;
  }));
  send(HotkeyEvent::Chord);
  ASSERT_TRUE(wait_hud(2));
  std::this_thread::sleep_for(120ms);
  const size_t after_stop = events.count("level");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(events.count("level"), after_stop);
}

TEST_F(DictationController, AClosedChannelEndsTheThreadAndTheCapture) {
  start();
  send(HotkeyEvent::Press);
  ASSERT_TRUE(wait_hud(1));
  stop();  // joins: the thread returned
  EXPECT_TRUE(events.wait_for([&](auto&) { return input->streams_alive() == 0; }));
}
