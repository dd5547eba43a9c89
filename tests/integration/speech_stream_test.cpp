// Live segmentation with the cloud fake doing the recognising: segments are
// transcribed as they are cut, the overlay gets the running text in order,
// and the first failing segment decides the result.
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
    auto task = speech::spawn_stream_task(s, client, std::move(rx), cloud(server));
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

  testsupport::LoopbackServer server;
  testsupport::FakeTranscribe fake;
  support::HttpClient client;
  std::function<TranscribeAnswer(int)> answer_for;
  support::Sender<std::vector<float>> sender;
  std::mutex lock;
  std::vector<std::string> events;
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
  ASSERT_EQ(task.result().wait_for(std::chrono::seconds(2)), std::future_status::ready);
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
  auto task = speech::spawn_stream_task(s, client, std::move(rx), cloud(server, /*signed_in=*/false));
  std::vector<float> audio;
  utterance(audio, 0, 40);
  utterance(audio, 1, 40);
  tx.send(audio);
  tx.reset();
  const auto& r = task.result().get();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(speech::testing::take_pass_log().size(), 2u);
  EXPECT_TRUE(fake.clips().empty());
  EXPECT_EQ(taken_events().size(), 2u);
}

}  // namespace
