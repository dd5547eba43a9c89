// Live segmentation with the cloud fake doing the recognising: segments are
// transcribed as they are cut, the overlay gets the running text in order,
// and the first failing segment decides the result.
#include <future>
#include <mutex>

#include "support/channel.hpp"
#include "shell/events.hpp"
#include "speech/stream_transcription.hpp"
#include "speech_fixture.hpp"

namespace {

using testsupport::TranscribeAnswer;

class Stream : public speechtest::SpeechTest {
 protected:
  Stream() : fake(speechtest::kApiKey, speechtest::kToken) {
    fake.mount(server.server());
    // Segment k is spoken at the level (k + 1) / 10.
    fake.set_responder([this](const testsupport::ReceivedClip& c) {
      int16_t peak = 0;
      for (size_t i = 0; i < c.samples(); ++i) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(c.sample(i))));
      const int k = static_cast<int>(std::lround(peak / 3276.7)) - 1;
      if (answer_for) return answer_for(k);
      return TranscribeAnswer::transcript("seg" + std::to_string(k));
    });
  }
  void SetUp() override {
    SpeechTest::SetUp();
    shell::set_event_sink([this](std::string_view target, std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lk(lock);
      events.push_back(std::string(target) + " " + std::string(name) + " " + payload.dump());
    });
  }
  void TearDown() override {
    shell::set_event_sink(nullptr);
    SpeechTest::TearDown();
  }

  // Speech of `frames` 30 ms frames at the level of segment k, then a pause.
  static void utterance(std::vector<float>& out, int k, size_t frames, size_t pause_frames = 15) {
    const float level = static_cast<float>(k + 1) / 10.0f;
    for (size_t i = 0; i < frames * 480; ++i) out.push_back(level * std::sin(static_cast<float>(i) * 0.07f));
    out.insert(out.end(), pause_frames * 480, 0.0f);
  }

  // Plays `audio` through a channel in device-sized blocks, then ends it.
  speech::StreamTask play(const std::vector<float>& audio, bool end = true) {
    auto [tx, rx] = support::make_channel<std::vector<float>>();
    store::Settings s;
    auto task = speech::spawn_stream_task(engine, s, client, std::move(rx), cloud(server));
    for (size_t p = 0; p < audio.size(); p += 441)
      tx.send(std::vector<float>(audio.begin() + p, audio.begin() + std::min(audio.size(), p + 441)));
    if (end) tx.reset();
    else sender = std::move(tx);
    return task;
  }

  std::vector<std::string> taken_events() {
    std::lock_guard lk(lock);
    return std::exchange(events, {});
  }

  testsupport::FakeTranscribe fake;
  support::HttpClient client;
  std::function<TranscribeAnswer(int)> answer_for;
  std::mutex lock;
  std::vector<std::string> events;
  // Declared after what its workers call into, so it stops before those go.
  testsupport::LoopbackServer server;
  support::Sender<std::vector<float>> sender;
};

TEST_F(Stream, EachSegmentSendsTheWholeRunningTextInOrder) {
  answer_for = [](int k) {
    auto a = TranscribeAnswer::transcript(" seg" + std::to_string(k) + " ");
    if (k == 0) a.delay = std::chrono::milliseconds(400);  // a slow first segment holds the others back
    return a;
  };
  std::vector<float> audio;
  utterance(audio, 0, 40);
  utterance(audio, 1, 50);
  utterance(audio, 2, 45, 3);
  auto task = play(audio);
  const auto& r = task.result().get();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, "seg0 seg1 seg2");
  EXPECT_EQ(taken_events(), (std::vector<std::string>{R"(overlay live-text "seg0")", R"(overlay live-text "seg0 seg1")",
                                                      R"(overlay live-text "seg0 seg1 seg2")"}));
  EXPECT_EQ(fake.clips().size(), 3u);
}

TEST_F(Stream, AFailingSegmentFailsTheStreamEvenWhenLaterOnesSucceed) {
  answer_for = [](int k) {
    if (k == 1) return TranscribeAnswer{503, R"({"message":"segment 2 failed"})", std::chrono::milliseconds(200)};
    return TranscribeAnswer::transcript("seg" + std::to_string(k));
  };
  std::vector<float> audio;
  utterance(audio, 0, 40);
  utterance(audio, 1, 40);
  utterance(audio, 2, 40);
  auto task = play(audio);
  const auto& r = task.result().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "segment 2 failed");
  EXPECT_EQ(taken_events(), (std::vector<std::string>{R"(overlay live-text "seg0")"}));
}

TEST_F(Stream, SilenceSendsNothing) {
  auto task = play(std::vector<float>(3 * 16000, 0.0f));
  const auto& r = task.result().get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(taken_events().empty());
  EXPECT_TRUE(fake.clips().empty());
}

TEST_F(Stream, ALastSegmentOfFourVoicedFramesIsDropped) {
  std::vector<float> audio;
  utterance(audio, 0, 40);
  utterance(audio, 1, 4, 0);
  auto task = play(audio);
  const auto& r = task.result().get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "seg0");
  EXPECT_EQ(fake.clips().size(), 1u);
}

TEST_F(Stream, ResultWaitsForTheEndOfTheAudio) {
  std::vector<float> audio;
  utterance(audio, 0, 40);
  auto task = play(audio, /*end=*/false);
  ASSERT_TRUE(speechtest::wait_for([&] { return taken_events().size() == 1; }));
  // The segment is done, but the recording goes on.
  EXPECT_EQ(task.result().wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  sender.reset();
  EXPECT_EQ(task.result().get().value(), "seg0");
}

TEST_F(Stream, AbortEndsTheTaskAtOnce) {
  std::vector<float> audio;
  utterance(audio, 0, 40);
  auto task = play(audio, /*end=*/false);
  task.abort();
  ASSERT_EQ(task.result().wait_for(testsupport::scaled(std::chrono::seconds(2))), std::future_status::ready);
  ASSERT_FALSE(task.result().get());
  EXPECT_EQ(task.result().get().error().text(), std::string(speech::kStreamStopped));
}

TEST_F(Stream, SegmentsGoToTheDeviceWhenNobodyIsSignedIn) {
  testsupport::TinyModelOptions o;
  o.one_word = true;
  install("base", o);
  auto [tx, rx] = support::make_channel<std::vector<float>>();
  store::Settings s;
  s.local_model = "base";
  auto task = speech::spawn_stream_task(engine, s, client, std::move(rx), cloud(server, /*signed_in=*/false));
  std::vector<float> audio;
  utterance(audio, 0, 40);
  utterance(audio, 1, 40);
  tx.send(audio);
  tx.reset();
  const auto& r = task.result().get();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(take_pass_log().size(), 2u);
  EXPECT_TRUE(fake.clips().empty());
  EXPECT_EQ(taken_events().size(), 2u);
}

// The device does the work: a stream of `audio` with the given language.
class DeviceStream : public Stream {
 protected:
  void SetUp() override {
    Stream::SetUp();
    testsupport::TinyModelOptions o;
    o.one_word = true;
    install("base", o);
  }
  speech::StreamTask start(const std::string& language) {
    auto [tx, rx] = support::make_channel<std::vector<float>>();
    store::Settings s;
    s.local_model = "base";
    s.stt_language = language;
    sender = std::move(tx);
    return speech::spawn_stream_task(engine, s, client, std::move(rx), cloud(server, /*signed_in=*/false));
  }
  void say(const std::vector<float>& audio) {
    for (size_t p = 0; p < audio.size(); p += 441)
      sender.send(std::vector<float>(audio.begin() + p, audio.begin() + std::min(audio.size(), p + 441)));
  }
};

TEST_F(DeviceStream, TheLanguageIsDetectedOnceWhileTheUserSpeaks) {
  auto task = start("");
  std::vector<float> first;
  utterance(first, 0, 100, 0);  // 3 s of speech, no pause yet
  say(first);
  int detections = 0;
  ASSERT_TRUE(speechtest::wait_for([&] { return (detections += take_detection_count()) == 1; }));
  EXPECT_TRUE(take_pass_log().empty());  // before any segment was cut
  std::vector<float> rest;
  rest.insert(rest.end(), 15 * 480, 0.0f);
  utterance(rest, 1, 40);
  say(rest);
  sender.reset();
  const auto& r = task.result().get();
  ASSERT_TRUE(r) << r.error().chain();
  const auto passes = take_pass_log();
  ASSERT_EQ(passes.size(), 2u);
  for (const auto& p : passes) {
    EXPECT_FALSE(p.detected);
    EXPECT_EQ(p.language, "auto");
    EXPECT_NE(p.engine_language, "auto");
    EXPECT_EQ(p.engine_language, passes[0].engine_language);
  }
  EXPECT_EQ(take_detection_count(), 0);
}

TEST_F(DeviceStream, OnceALanguageWasFoundNothingIsDetectedAheadOfThePass) {
  auto first = start("");
  std::vector<float> said;
  utterance(said, 0, 40);
  say(said);
  sender.reset();
  ASSERT_TRUE(first.result().get());
  (void)take_pass_log();
  (void)probe->take_order();
  const auto language = engine->last_language();
  ASSERT_TRUE(language);
  // Long enough to detect on before any cut; the pass runs in the language
  // found before and reads this recording's from its own encoding instead.
  auto task = start("");
  std::vector<float> speech;
  utterance(speech, 1, 100, 0);
  say(speech);
  sender.reset();
  const auto& r = task.result().get();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(probe->take_order(), (std::vector<std::string>{"pass " + *language, "detection"}));
}

TEST_F(DeviceStream, WithShortSegmentsTheFirstPassDetectsForTheOthers) {
  auto task = start("multi");
  std::vector<float> audio;
  utterance(audio, 0, 40);
  utterance(audio, 1, 40);
  utterance(audio, 2, 40);
  say(audio);
  sender.reset();
  ASSERT_TRUE(task.result().get());
  const auto passes = take_pass_log();
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_EQ(take_detection_count(), 1);
  EXPECT_TRUE(passes[0].detected);
  for (const auto& p : passes) EXPECT_EQ(p.engine_language, passes[0].engine_language);
}

TEST_F(DeviceStream, GivingUpKeepsFinishedSegmentsAndStopsTheRest) {
  auto task = start("auto");
  std::vector<float> audio;
  utterance(audio, 0, 40);
  utterance(audio, 1, 40);
  say(audio);
  size_t texts = 0;
  ASSERT_TRUE(speechtest::wait_for([&] { return (texts += taken_events().size()) == 2; }));
  const auto finished = take_pass_log();
  ASSERT_EQ(finished.size(), 2u);
  std::vector<float> last;
  utterance(last, 2, 40);
  const size_t total = audio.size() + last.size();
  speech::StreamLeftover left;
  {
    // The engine is busy elsewhere: the last segment waits for it.
    auto turn = engine->take_turn();
    say(last);
    sender.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the cut, usually
    left = task.give_up();
  }
  ASSERT_GE(left.pieces.size(), 2u);
  ASSERT_TRUE(left.pieces[0].text);
  ASSERT_TRUE(left.pieces[1].text);
  EXPECT_EQ(left.pieces[0].start, 0u);
  EXPECT_LE(left.pieces[0].end, left.pieces[1].start);
  // What is left has no text and lies after the finished segments.
  for (size_t i = 2; i < left.pieces.size(); ++i) {
    EXPECT_FALSE(left.pieces[i].text);
    EXPECT_GE(left.pieces[i].start, left.pieces[1].end);
    EXPECT_LE(left.pieces[i].end, total);
  }
  if (left.pieces.size() == 2) {
    EXPECT_GE(left.cut_until, left.pieces[1].end);
  }
  // The language found for the finished segments is handed on with the rest.
  EXPECT_EQ(left.language, std::optional<std::string>(finished[0].engine_language));
  // The last segment never runs: its audio is the caller's now.
  ASSERT_EQ(task.result().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(task.result().get());
  EXPECT_TRUE(take_pass_log().empty());
}

TEST_F(DeviceStream, GivingUpWaitsForTheSegmentOnTheEngineAndNeverStartsTheNext) {
  auto task = start("en");
  std::vector<float> first, second;
  utterance(first, 0, 40);
  utterance(second, 1, 40);
  probe->hold_passes(true);
  say(first);
  // The first segment's pass has begun and is held there; the second then
  // waits for the engine.
  ASSERT_TRUE(speechtest::wait_for([&] { return probe->pass_waiting(); }));
  say(second);
  sender.reset();
  auto leaving = std::async(std::launch::async, [&] { return task.give_up(); });
  probe->hold_passes(false);
  const speech::StreamLeftover left = leaving.get();
  ASSERT_EQ(left.pieces.size(), 2u);
  // The running pass was not thrown away: its text is in the leftover.
  ASSERT_TRUE(left.pieces[0].text);
  EXPECT_FALSE(left.pieces[1].text);
  EXPECT_EQ(left.pieces[0].start, 0u);
  EXPECT_LE(left.pieces[0].end, left.pieces[1].start);
  ASSERT_EQ(task.result().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(task.result().get());
  // One pass in all: the second segment's audio is the caller's.
  EXPECT_EQ(take_pass_log().size(), 1u);
}

TEST_F(DeviceStream, GivingUpWaitsForTheLanguageDetectionOnTheEngineAndHandsItsLanguageOn) {
  auto task = start("");
  probe->hold_detections(true);
  std::vector<float> speech;
  utterance(speech, 0, 100, 0);  // long enough to detect on before any cut
  say(speech);
  ASSERT_TRUE(speechtest::wait_for([&] { return probe->detection_waiting(); }));
  sender.reset();
  auto leaving = std::async(std::launch::async, [&] { return task.give_up(); });
  // Given up: the last segment, waiting for the engine, never runs and the
  // task ends while the detection is still on the engine.
  ASSERT_EQ(task.result().wait_for(testsupport::scaled(std::chrono::seconds(10))), std::future_status::ready);
  EXPECT_FALSE(task.result().get());
  probe->hold_detections(false);
  const speech::StreamLeftover left = leaving.get();
  // Detecting again in the caller's batch would cost as much once more.
  ASSERT_TRUE(left.language);
  EXPECT_FALSE(left.language->empty());
  EXPECT_EQ(take_detection_count(), 1);
  EXPECT_TRUE(take_pass_log().empty());
}

}  // namespace
