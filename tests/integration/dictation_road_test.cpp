// The road of a dictation in one process with the real parts a user has: the
// key tap on X (keys injected by key code), the controller, the microphone
// (a virtual one fed with speech), the pipeline, the clipboard and the paste
// into a GTK text field of another application. Only the recogniser is a
// stand-in: it answers with a fixed text once it has heard sound.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "store/app_state.hpp"
#include "dictation/controller.hpp"
#include "speech/local_engine.hpp"
#include "dictation/hotkey_choice.hpp"
#include "dictation/hotkey_listener.hpp"
#include "support/dictation_fakes.hpp"
#include "support/gtk_peer.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_mic.hpp"
#include "support/xvfb_for_dictation.hpp"
#include "support/eventually.hpp"

using namespace std::chrono_literals;

namespace {

// The text the recogniser hands back. Tests match the pasted entry and the history record against
// it, and its four words are the count the history is expected to hold.
constexpr const char* kTranscript = "hello from the microphone";

// Gives the shared helper a 10 s default limit, so test bodies can pass only the condition.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  return testsupport::eventually(cond, limit);
}

// A recogniser stand-in: the text once the recording held sound, else nothing.
class HeardStream : public dictation::StreamTaskHandle {
 public:
  // Keeps only the largest absolute sample seen, not the samples themselves. It runs under lock_
  // because wait_until reads peak_.
  void feed(std::span<const float> block) {
    std::lock_guard lk(lock_);
    for (float s : block) peak_ = std::max(peak_, std::fabs(s));
  }
  // Marks the stream finished and wakes any waiter in wait_until. It is called by abort and by the
  // EndOnDrop destructor once the last copy of the feed function is gone.
  void end() {
    std::lock_guard lk(lock_);
    ended_ = true;
    cv_.notify_all();
  }
  // Blocks until end() or the deadline, giving TimedOut if the deadline passes first. Otherwise it
  // gives Text, which is kTranscript only when some sample exceeded 0.05 in magnitude: a peak of
  // 0.3 gives the transcript, while near-silence with a peak of 0.01 gives an empty text.
  dictation::StreamOutcome wait_until(support::Instant deadline) override {
    std::unique_lock lk(lock_);
    if (!cv_.wait_until(lk, deadline, [&] { return ended_; })) return {dictation::StreamOutcome::Kind::TimedOut, {}, {}};
    return {dictation::StreamOutcome::Kind::Text, peak_ > 0.05f ? kTranscript : "", {}};
  }
  // Sets aborted, which the chord test checks, then ends the stream so a waiter returns at once.
  void abort() override {
    aborted = true;
    end();
  }
  std::atomic<bool> aborted{false};

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool ended_ = false;
  float peak_ = 0;
};

// Each test gets its own temp directory, its own X display with a window manager and its own
// AppState. Because x is built before SetUp, SetUp only checks that it came up.
class DictationRoad : public testing::Test {
 protected:
  // Prepares the picture the peer copies and the spoken recording fed to the microphone. png_bytes
  // is kept to compare the restored image clipboard byte for byte.
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << x.error();
    png = dir / "picture.png";
    png_bytes = testsupport::make_png(png);
    ASSERT_FALSE(png_bytes.empty());
    wav = testsupport::speech_wav("hello from the microphone", dir.path());
    ASSERT_FALSE(wav.empty());
  }

  // Releases the listener and the sender first, then joins the controller thread. HOTKEY_CHOICE
  // goes back to 0 so the value 3 set by start_engine does not outlive the test.
  void TearDown() override {
    listener.reset();
    tx.reset();
    if (controller.joinable()) controller.join();
    dictation::HOTKEY_CHOICE = 0;
  }

  // The other application: a focused text field, and the clipboard holding
  // a text and an image.
  void start_peer() {
    // The peer offers both a text and a PNG on the clipboard, and later checks expect both formats
    // back after the paste.
    peer = testsupport::GtkPeer({.copy_text = "user's text", .copy_png = png}, x.environment(), dir / "peer.log");
    ASSERT_TRUE(peer.wait_ready()) << peer.log_text();
  }

  // Points this process's audio either at the virtual microphone or at a directory with no sound
  // server. It then waits until the listener is listening, so the first injected key is not lost.
  void start_engine(bool with_mic = true) {
    if (with_mic) {
      mic = std::make_unique<testsupport::VirtualMic>();
      ASSERT_TRUE(mic->ok()) << mic->error();
      mic->apply_to_this_process();
      mic->keep_warm();
    } else {
      testsupport::apply_no_sound_server(dir / "nosound");
    }
    state->history.path = dir / "data" / "history.json";
    state->settings.stt_provider = store::SttProvider::Local;
    dictation::HOTKEY_CHOICE = 3;
    auto [t, r] = dictation::make_hotkey_channel();
    listener = std::make_unique<dictation::HotkeyListener>(std::move(t));
    ASSERT_TRUE(eventually([&] { return listener->listening(); }));

    // Starts from the system dependencies and overrides only speech. Batch transcription returns
    // an empty text, and streaming hands out HeardStream objects, which are kept in streams so
    // tests can inspect them.
    dictation::ControllerDeps deps = dictation::system_controller_deps(std::make_shared<speech::LocalEngine>());
    deps.state = state;
    deps.speech.effective_provider = [](const store::Settings&) { return store::SttProvider::Local; };
    deps.speech.warm_up = nullptr;
    deps.speech.transcribe_batch = [](const support::HttpClient&, const store::Settings&,
                                      std::span<const float>) -> support::Result<std::string> { return std::string(); };
    deps.speech.start_stream = [this](const store::Settings&, const support::HttpClient&) {
      auto stream = std::make_shared<HeardStream>();
      streams.push_back(stream);
      // The feed function holds the only other shared_ptr to this object. When the last copy of
      // live.feed is destroyed, the destructor ends the stream, and wait_until returns with what
      // was heard.
      struct EndOnDrop {
        std::shared_ptr<HeardStream> s;
        ~EndOnDrop() { s->end(); }
      };
      auto end = std::make_shared<EndOnDrop>(EndOnDrop{stream});
      dictation::LiveStream live;
      live.task = stream;
      live.feed = [end](std::span<const float> b) { end->s->feed(b); };
      return live;
    };
    // Each stopped recording goes through the real pipeline dependencies, with speech replaced by
    // the same overrides through speech_stub.
    deps.spawn_dictation = [this](dictation::StoppedRecording rec, std::shared_ptr<std::atomic<bool>> busy) {
      dictation::PipelineDeps p = dictation::system_pipeline_deps(std::make_shared<speech::LocalEngine>());
      p.state = state;
      p.speech = speech_stub();
      dictation::spawn_dictation_task(std::move(rec), std::move(busy), p);
    };
    // Captures a copy of deps taken after the speech overrides and spawn_dictation are set, so the
    // pipeline sees exactly those.
    speech_stub = [deps] { return deps.speech; };
    controller = std::thread([rx = std::make_shared<dictation::HotkeyReceiver>(std::move(r)), deps]() mutable {
      dictation::controller_thread(std::move(*rx), deps);
    });
    tx = std::make_unique<dictation::HotkeySender>();  // keeps nothing; the listener holds the sender
    ctrl_r = testsupport::keycode_of("Control_R");
  }

  // Injects a real Right Control press or release through XTEST, and fails the test if the
  // injection fails.
  void key(bool down) { ASSERT_TRUE(testsupport::xtest_key(ctrl_r, down)); }

  std::string clipboard(const std::string& target) { return testsupport::read_clipboard(x.environment(), target); }

  // Reads the count under history_lock, the lock AppState provides for the history that the
  // pipeline appends to.
  size_t records() {
    std::lock_guard lk(state->history_lock);
    return state->history.entries.size();
  }

  // True if the string appears anywhere in the HUD sequence recorded so far, not only as the
  // latest entry.
  bool hud_has(const std::string& s) {
    const auto h = events.hud();
    return std::find(h.begin(), h.end(), s) != h.end();
  }

  testsupport::TempDir dir;
  testsupport::DictationXvfb x{{.window_manager = true}};
  std::filesystem::path png, wav;
  std::string png_bytes;
  testsupport::GtkPeer peer;
  std::unique_ptr<testsupport::VirtualMic> mic;
  testsupport::EventRecorder events;
  std::shared_ptr<store::AppState> state = std::make_shared<store::AppState>();
  std::unique_ptr<dictation::HotkeyListener> listener;
  std::unique_ptr<dictation::HotkeySender> tx;
  std::thread controller;
  std::function<dictation::SpeechLink()> speech_stub;
  std::vector<std::shared_ptr<HeardStream>> streams;
  unsigned ctrl_r = 0;
};

}  // namespace

TEST_F(DictationRoad, HoldSpeakReleasePastesRecordsAndRestoresTheClipboard) {
  start_peer();
  start_engine();
  key(true);
  ASSERT_TRUE(eventually([&] { return hud_has("listening"); }));
  ASSERT_TRUE(mic->play(wav));
  key(false);
  ASSERT_TRUE(peer.wait_for_entry(kTranscript)) << peer.log_text();
  ASSERT_TRUE(eventually([&] { return records() == 1; }));
  // The HUD and hotkey sequences are compared exactly, so any extra state shown during the run
  // fails the test.
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"listening", "thinking", "done"}));
  EXPECT_EQ(events.hotkey_states(), (std::vector<bool>{true, false}));
  bool loud_level = false;
  for (const auto& e : events.events()) {
    if (e.name == "level" && e.payload.is_number() && e.payload.get<double>() > 0.0) loud_level = true;
  }
  EXPECT_TRUE(loud_level);
  {
    std::lock_guard lk(state->history_lock);
    const auto& d = state->history.entries[0];
    EXPECT_EQ(d.text, kTranscript);
    // Four words, counted from "hello from the microphone".
    EXPECT_EQ(d.words, 4u);
    EXPECT_EQ(d.app, "Dictation_gtk_peer");
    EXPECT_EQ(d.provider, "local");
    EXPECT_GT(d.audio_secs, 1.0f);
  }
  // The history file must be readable and writable by its owner only.
  EXPECT_EQ(testsupport::file_mode(dir / "data" / "history.json"), 0600u);
  // Both formats the clipboard held come back, 400 ms later (later on a
  // loaded machine).
  std::string text;
  EXPECT_TRUE(testsupport::eventually([&] { return (text = clipboard("UTF8_STRING")) == "user's text"; }, 10000ms,
                                      100ms))
      << text;
  EXPECT_EQ(clipboard("image/png"), png_bytes);
}

TEST_F(DictationRoad, DoubleTapRecordsHandsFreeUntilTheNextPress) {
  start_peer();
  start_engine();
  key(true);
  key(false);
  key(true);
  key(false);
  ASSERT_TRUE(eventually([&] { return hud_has("locked:20"); }));
  // The recording continues with the key up: the double tap locked it, and only the next press
  // ends it.
  ASSERT_TRUE(mic->play(wav));  // the key is up all this time
  key(true);
  key(false);
  ASSERT_TRUE(peer.wait_for_entry(kTranscript)) << peer.log_text();
  ASSERT_TRUE(eventually([&] { return records() == 1; }));
  // The first tap was a recording too short to keep.
  EXPECT_EQ(events.hud(),
            (std::vector<std::string>{"listening", "hidden", "listening", "locked:20", "thinking", "done"}));
}

// Another key pressed while Control is held cancels the dictation. No record is made, nothing is
// pasted, the single stream is aborted and the clipboard keeps the user's text.
TEST_F(DictationRoad, AChordCancelsAndNothingIsPasted) {
  start_peer();
  start_engine();
  const unsigned key_a = testsupport::keycode_of("a");
  key(true);
  ASSERT_TRUE(eventually([&] { return hud_has("listening"); }));
  ASSERT_TRUE(mic->play(wav));
  // Ctrl+A in the focused field, as the user typed it.
  testsupport::xtest_key(key_a, true);
  testsupport::xtest_key(key_a, false);
  key(false);
  ASSERT_TRUE(eventually([&] { return hud_has("hidden"); }));
  // Gives a late "thinking" or a paste time to show up before the sequence is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"listening", "hidden"}));
  EXPECT_EQ(records(), 0u);
  EXPECT_FALSE(peer.entry_changed()) << peer.log_text();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0]->aborted.load());
  EXPECT_EQ(clipboard("UTF8_STRING"), "user's text");
}

TEST_F(DictationRoad, WithoutASoundServerTheHudSaysThereIsNoMicrophone) {
  start_peer();
  start_engine(/*with_mic=*/false);
  key(true);
  // Waits for the error before releasing, so it appears while the key is still down.
  ASSERT_TRUE(eventually([&] { return events.hud().size() >= 2; }));
  key(false);
  ASSERT_TRUE(eventually([&] { return events.hotkey_states().size() >= 2; }));
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"listening", "error:Microphone error: no microphone found"}));
  EXPECT_EQ(records(), 0u);
}

TEST_F(DictationRoad, WhenTheFieldsClientIsGoneTheTextStaysOnTheClipboardAndIsRecorded) {
  start_peer();
  start_engine();
  key(true);
  ASSERT_TRUE(eventually([&] { return hud_has("listening"); }));
  ASSERT_TRUE(mic->play(wav));
  // The peer is killed before the release, so the paste finds no client for the focused field.
  peer.kill_now();
  key(false);
  ASSERT_TRUE(eventually([&] { return events.hud().size() >= 3; }));
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"listening", "thinking",
                                                    "error:Couldn't paste into the app. The text is on the clipboard."}));
  ASSERT_TRUE(eventually([&] { return records() == 1; }));
  // After 700 ms the clipboard still holds the transcript rather than the user's text, unlike the
  // restore after a successful paste.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(clipboard("UTF8_STRING"), kTranscript);
}
