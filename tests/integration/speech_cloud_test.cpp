// The cloud client against the fake transcription function: the request as
// sent, the answers and their error texts, the warm-up, and batches with at
// most six requests outstanding.
#include <cstdlib>

#include "speech/batch.hpp"
#include "speech/cloud_client.hpp"
#include "speech_fixture.hpp"

namespace {

using speechtest::tone;
using testsupport::TranscribeAnswer;

// Fixture for the cloud tests. The fake transcription function is mounted on a loopback server,
// each test talks to it over HTTP through `client`, and `fake` records every clip it receives for
// the test to inspect.
class Cloud : public speechtest::SpeechTest {
 protected:
  // The fake's handlers are mounted in the constructor, before any test body runs, so the first
  // request a test sends already finds them.
  Cloud() : fake(speechtest::kApiKey, speechtest::kToken) { fake.mount(server.server()); }

  // Only `stt_language` is set, so everything else the request carries comes from `cloud(server)`.
  // The first test shows that " hi " reaches the service as `language_code` "hi-IN".
  support::Result<std::string> send(const std::vector<float>& samples, const std::string& language = "") {
    store::Settings s;
    s.stt_language = language;
    return speech::cloud_transcribe(samples, client, s, cloud(server));
  }

  testsupport::FakeTranscribe fake;
  support::HttpClient client;
  // Declared last, so it stops first: its workers call into the members above.
  testsupport::LoopbackServer server;
};

TEST_F(Cloud, SendsTheWavAndTheLanguageAsAMultipartForm) {
  // `tone(0.25)` gives 4000 samples, 16000 per second, and the fake's default answer reports that
  // count back. The short-recording test below relies on the same rate: 28 s gives 448000 samples.
  const auto samples = tone(0.25);
  auto text = send(samples, " hi ");
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, "heard 4000 samples");
  const auto clips = fake.clips();
  ASSERT_EQ(clips.size(), 1u);
  const auto& c = clips[0];
  EXPECT_EQ(c.apikey, speechtest::kApiKey);
  EXPECT_EQ(c.authorization, std::string("Bearer ") + speechtest::kToken);
  // `rfind` from position 0 returns 0 only when `content_type` starts with the given prefix, so
  // this is a prefix check that allows any boundary.
  EXPECT_EQ(c.content_type.rfind("multipart/form-data; boundary=", 0), 0u) << c.content_type;
  EXPECT_EQ(c.part_names, (std::vector<std::string>{"file", "language_code"}));
  EXPECT_EQ(c.file_name, "audio.wav");
  EXPECT_EQ(c.file_content_type, "audio/wav");
  EXPECT_EQ(c.wav, speech::encode_wav(samples));
  EXPECT_EQ(c.language_code, "hi-IN");
}

TEST_F(Cloud, AnswersAndTheirTexts) {
  struct Case {
    const char* name;
    TranscribeAnswer answer;
    bool ok;
    std::string text;
  };
  // Fields, as the cases use them: status, body, a delay, whether the connection is cut off during
  // the answer, and a content type. Error texts come from a non-empty "message" in the body.
  // Otherwise they fall back to the status and its reason phrase.
  const std::vector<Case> cases = {
      {"trimmed transcript", TranscribeAnswer::transcript("  hi there "), true, "hi there"},
      {"empty transcript", {200, R"({"transcript":""})"}, true, ""},
      {"no transcript key", {200, R"({"other":1})"}, true, ""},
      {"message of an error", {401, R"({"message":"Invalid JWT"})"}, false, "Invalid JWT"},
      {"error without a body", {500, ""}, false, "Quillora Ultra error (500 Internal Server Error)"},
      {"error with an empty message", {503, R"({"error":"x","message":""})"}, false,
       "Quillora Ultra error (503 Service Unavailable)"},
      {"error page that is not JSON", {502, "<html>bad gateway</html>", {}, false, "text/html"}, false,
       "Quillora Ultra error (502 Bad Gateway)"},
      {"status without a reason", {599, ""}, false, "Quillora Ultra error (599 <unknown status code>)"},
      // A success whose body cannot be read would lose the words silently.
      {"success that is not JSON", {200, "hello", {}, false, "text/plain"}, false,
       std::string(speech::kUnreadableUltraAnswer)},
      {"success with a key twice", {200, R"({"transcript":"a","transcript":"b"})"}, false,
       std::string(speech::kUnreadableUltraAnswer)},
      {"success cut off", {200, R"({"transcript":"a long transcript that breaks"})", {}, true}, false,
       std::string(speech::kUnreadableUltraAnswer)},
      {"error cut off", {503, R"({"message":"overloaded, try again later please"})", {}, true}, false,
       "Quillora Ultra error (503 Service Unavailable)"},
      // The status line and headers came, then the connection broke before
      // a byte of the body: an answer, not an unreachable service.
      {"error cut off after its headers", {503, "x", {}, true}, false, "Quillora Ultra error (503 Service Unavailable)"},
      {"success cut off after its headers", {200, "x", {}, true}, false, std::string(speech::kUnreadableUltraAnswer)},
  };
  for (const auto& c : cases) {
    // Each case scripts the fake's next answer before sending. The check compares the transcript
    // on success and the error text on failure.
    fake.script(c.answer);
    auto r = send(tone(0.1));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(r ? *r : r.error().text(), c.text) << c.name;
  }
}

TEST_F(Cloud, NoTokenNoRequest) {
  auto service = cloud(server);
  service.access_token = [](const support::HttpClient&) -> support::Result<std::string> {
    return support::fail("Sign in to use Quillora Ultra.");
  };
  store::Settings s;
  auto r = speech::cloud_transcribe(tone(0.1), client, s, service);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Sign in to use Quillora Ultra.");
  // The token lookup fails, and no clip reached the fake, so no request was sent.
  EXPECT_TRUE(fake.clips().empty());
}

TEST_F(Cloud, UnreachableServiceSaysSo) {
  auto service = cloud(server);
  {
    // The server is destroyed when this block ends, so the URL names a server that has already
    // stopped.
    testsupport::LoopbackServer gone;
    service.function_url = gone.base_url() + "/functions/v1/transcribe";
  }
  store::Settings s;
  auto r = speech::cloud_transcribe(tone(0.1), client, s, service);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Can't reach Quillora Ultra. Check your internet connection.");
}

TEST_F(Cloud, WrongKeyOrTokenIsRefusedByTheService) {
  auto service = cloud(server);
  // "stale" is not `kToken`, so the fake refuses the request. The error text is the message from
  // its 401 body.
  service.access_token = [](const support::HttpClient&) -> support::Result<std::string> { return "stale"; };
  store::Settings s;
  auto r = speech::cloud_transcribe(tone(0.1), client, s, service);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid JWT");
}

TEST_F(Cloud, WarmUpIsOneBareHeadRequest) {
  // The warm-up counts as done as soon as the call returns, while the spawned warm-up only
  // finishes later. That is why the second count is polled with `wait_for`.
  speech::warm_up_cloud_task(client, cloud(server).function_url);
  EXPECT_EQ(fake.head_requests(), 1u);
  EXPECT_TRUE(fake.clips().empty());
  speech::spawn_warm_up_task(client, cloud(server).function_url);
  EXPECT_TRUE(speechtest::wait_for([&] { return fake.head_requests() == 2; }));
}

// Chunk k of a batch recording has the level (k + 1) / 100, so every cut
// falls at the first window and the fake can tell chunks apart.
std::vector<float> levelled_recording(size_t chunks) {
  std::vector<float> s;
  for (size_t k = 0; k < chunks; ++k) {
    // Every chunk but the last has 320400 samples, and the last has 200000. For 10 chunks that
    // totals 9 × 320400 + 200000 = 3083600 samples.
    const size_t n = k + 1 < chunks ? 320400 : 200000;
    s.insert(s.end(), n, static_cast<float>(k + 1) / 100.0f);
  }
  return s;
}
size_t chunk_of(const testsupport::ReceivedClip& c) {
  // This reads the clip's last sample, scaled to 16-bit, as 327.67 × (k + 1). Example: chunk 3 has
  // level 0.04, which comes back near 1311; 1311 / 327.67 rounds to 4, and 4 − 1 gives 3.
  return static_cast<size_t>(std::lround(c.sample(c.samples() - 1) / 327.67)) - 1;
}

TEST_F(Cloud, BatchKeepsAtMostSixRequestsOutstandingAndJoinsInOrder) {
  fake.set_responder([](const testsupport::ReceivedClip& c) {
    const size_t k = chunk_of(c);
    auto a = TranscribeAnswer::transcript(" chunk " + std::to_string(k) + " ");
    // Later chunks finish first; long enough that six are out at once on a loaded machine.
    a.delay = std::chrono::milliseconds(1500 - 100 * static_cast<int>(k));
    return a;
  });
  store::Settings s;
  auto text = speech::transcribe_batch(engine, client, s, levelled_recording(10), cloud(server));
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, "chunk 0 chunk 1 chunk 2 chunk 3 chunk 4 chunk 5 chunk 6 chunk 7 chunk 8 chunk 9");
  EXPECT_EQ(fake.clips().size(), 10u);
  // The count is exactly six, not at most six: the delays are long enough that the limit is
  // actually reached.
  EXPECT_EQ(fake.max_in_flight(), 6u);
  EXPECT_TRUE(take_pass_log().empty());
}

TEST_F(Cloud, FirstFailingChunkInOrderFailsTheBatch) {
  fake.set_responder([](const testsupport::ReceivedClip& c) {
    switch (chunk_of(c)) {
      // Chunk 1 fails after 300 ms, while chunk 3 fails at once. Chunk 1's message still wins
      // because it is first in order, not first in time. The messages count chunks from one.
      case 1: return TranscribeAnswer{503, R"({"message":"chunk 2 failed"})", std::chrono::milliseconds(300)};
      case 3: return TranscribeAnswer{503, R"({"message":"chunk 4 failed"})"};
      default: return TranscribeAnswer::transcript("fine");
    }
  });
  store::Settings s;
  auto r = speech::transcribe_batch(engine, client, s, levelled_recording(4), cloud(server));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "chunk 2 failed");
}

TEST_F(Cloud, ShortRecordingIsOneRequest) {
  store::Settings s;
  // A 28 s recording is sent whole, as a single request of 448000 samples.
  auto r = speech::transcribe_batch(engine, client, s, tone(28.0), cloud(server));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, "heard 448000 samples");
}

}  // namespace
