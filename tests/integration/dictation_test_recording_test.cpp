// The test transcription of the Models page: on a scripted input for the
// rules, and through the commands on the virtual microphone fed with speech.
#include <future>

#include "store/app_state.hpp"
#include "app/commands.hpp"
#include "dictation/test_recording.hpp"
#include "speech_fixture.hpp"
#include "support/fake_audio_input.hpp"
#include "support/virtual_mic.hpp"

namespace {

using testsupport::TranscribeAnswer;

class TestRecordingRules : public speechtest::SpeechTest {
 protected:
  // One channel of 32-bit float samples at 16000 Hz, the rate say() divides by when it turns
  // sample counts into seconds.
  TestRecordingRules() : fake(speechtest::kApiKey, speechtest::kToken) {
    fake.mount(server.server());
    input->config = {1, 16000.0, platform::SampleFormat::F32};
    mic.input = input;
    // Stops that are given no model name work out which model to use from these settings, so the
    // fixture points the local choice at the model that SetUp installs.
    state.settings.local_model = "base";
  }
  void SetUp() override {
    // The base SetUp runs first, before the tiny "base" model is installed, here set to answer
    // with one word.
    SpeechTest::SetUp();
    testsupport::TinyModelOptions o;
    o.one_word = true;
    install("base", o);
  }
  void TearDown() override {
    // A test that fails between start and stop leaves the capture running, and the next test's
    // start would then keep that capture. The stop's result is ignored because it only has to end
    // the recording.
    if (dictation::test_recording_running()) (void)dictation::stop_test_recording(state, "base", engine, cloud(server, false));
    SpeechTest::TearDown();
  }

  // Delivers `n` samples of a tone through the scripted device.
  void say(size_t n) {
    // The tone lasts n / 16000 seconds (51200 samples gives 3.2 s) and is delivered in slices of
    // 800 samples. std::min clips the last slice when n is not a multiple of 800.
    const auto t = speechtest::tone(static_cast<double>(n) / 16000.0);
    for (size_t p = 0; p < t.size(); p += 800)
      ASSERT_TRUE(input->deliver_f32(std::vector<float>(t.begin() + p, t.begin() + std::min(t.size(), p + 800))));
  }

  // The fake cloud transcription service. The constructor mounts it on the loopback server, and
  // fake.clips() counts the audio it received.
  testsupport::FakeTranscribe fake;
  std::shared_ptr<testsupport::FakeAudioInput> input = std::make_shared<testsupport::FakeAudioInput>();
  dictation::MicrophoneOptions mic;
  store::AppState state;
  // Declared last, so it stops first: its workers call into the members above.
  testsupport::LoopbackServer server;
};

TEST_F(TestRecordingRules, AnswerHasTextSecondsAndMillisecondsInThatOrder) {
  ASSERT_TRUE(dictation::start_test_recording(mic));
  say(51200);  // 3.2 s
  auto answer = dictation::stop_test_recording(state, "base", engine, cloud(server, false));
  ASSERT_TRUE(answer) << answer.error().chain();
  std::vector<std::string> keys;
  // The keys are compared in the order the answer iterates them, so this pins their order and not
  // only their presence.
  for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "audio_secs", "transcribe_ms"}));
  // 51200 samples / 16000 Hz = 3.2. Matching the trailing comma in the dump also checks that
  // another key follows "audio_secs".
  EXPECT_NE(answer->dump().find("\"audio_secs\":3.2,"), std::string::npos) << answer->dump();
  EXPECT_TRUE((*answer)["transcribe_ms"].is_number_unsigned());
  EXPECT_TRUE((*answer)["text"].is_string());
  EXPECT_EQ(take_pass_log().size(), 1u);
}

TEST_F(TestRecordingRules, SecondStartKeepsTheFirstCaptureAndOneStopEndsIt) {
  ASSERT_TRUE(dictation::start_test_recording(mic));
  // A second start while a capture runs still succeeds. The stream count shows that no second
  // stream was opened.
  ASSERT_TRUE(dictation::start_test_recording(mic));
  EXPECT_EQ(input->streams_built(), 1);
  ASSERT_TRUE(dictation::stop_test_recording(state, std::nullopt, engine, cloud(server, false)));
  EXPECT_EQ(input->streams_alive(), 0);
  auto again = dictation::stop_test_recording(state, std::nullopt, engine, cloud(server, false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Not recording");
}

TEST_F(TestRecordingRules, StopRightAfterStartTranscribesSilence) {
  ASSERT_TRUE(dictation::start_test_recording(mic));
  // Even with no audio delivered, the stop runs one local pass.
  auto answer = dictation::stop_test_recording(state, "", engine, cloud(server, false));
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ((*answer)["audio_secs"], 0.0);
  const auto passes = take_pass_log();
  ASSERT_EQ(passes.size(), 1u);
  // 1.1 s × 16000 Hz = 17600 samples, so an empty capture is padded before the pass.
  EXPECT_EQ(passes[0].samples, 17600u);  // padded to 1.1 s
}

TEST_F(TestRecordingRules, ModelThatIsNotInstalledDiscardsTheRecording) {
  ASSERT_TRUE(dictation::start_test_recording(mic));
  say(16000);
  auto r = dictation::stop_test_recording(state, "small", engine, cloud(server, false));
  // The failure closes the stream and drops the capture. The following stop reports "Not
  // recording" instead of retrying with the old audio.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Download this model first");
  EXPECT_EQ(input->streams_alive(), 0);
  auto again = dictation::stop_test_recording(state, "small", engine, cloud(server, false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Not recording");
}

TEST_F(TestRecordingRules, UsersProviderUnlessAModelIsNamedAndTheDictionaryApplies) {
  state.settings.stt_provider = store::SttProvider::Sarvam;
  state.settings.dictionary = {{"Kubernetes", "cooper netties", ""}};
  // The replacement starts with a space, so the answer ends up with two spaces before "be right
  // back".
  state.settings.replacements = {{"brb", " be right back"}};
  fake.script(TranscribeAnswer::transcript("Cooper Netties is up brb"));

  ASSERT_TRUE(dictation::start_test_recording(mic));
  say(8000);
  auto cloud_answer = dictation::stop_test_recording(state, std::nullopt, engine, cloud(server, true));
  ASSERT_TRUE(cloud_answer) << cloud_answer.error().chain();
  // The fake's "Cooper Netties" matches the dictionary's spoken form despite the different case,
  // and it becomes "Kubernetes".
  EXPECT_EQ((*cloud_answer)["text"], "Kubernetes is up  be right back");
  EXPECT_EQ(fake.clips().size(), 1u);
  EXPECT_TRUE(take_pass_log().empty());

  ASSERT_TRUE(dictation::start_test_recording(mic));
  say(8000);
  // Naming a model runs it on the device even when the cloud is available. The clip count stays at
  // 1 and one local pass is logged.
  ASSERT_TRUE(dictation::stop_test_recording(state, "base", engine, cloud(server, true)));
  EXPECT_EQ(fake.clips().size(), 1u);
  EXPECT_EQ(take_pass_log().size(), 1u);

  // Nobody signed in: the device does the work.
  ASSERT_TRUE(dictation::start_test_recording(mic));
  // The cloud is unavailable here, so the clip count still stays at 1.
  ASSERT_TRUE(dictation::stop_test_recording(state, std::nullopt, engine, cloud(server, false)));
  EXPECT_EQ(fake.clips().size(), 1u);
}

TEST_F(TestRecordingRules, MicrophoneErrorsAreTheCapturesText) {
  input->has_device = false;
  auto r = dictation::start_test_recording(mic);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Microphone error: no microphone found");
  EXPECT_FALSE(dictation::test_recording_running());
}

TEST_F(TestRecordingRules, TranscriptionErrorsAreAnswered) {
  state.settings.stt_provider = store::SttProvider::Sarvam;
  // The fake answers with status 500 and an empty body. The error text names the provider and the
  // HTTP status.
  fake.script(TranscribeAnswer{500, ""});
  ASSERT_TRUE(dictation::start_test_recording(mic));
  auto r = dictation::stop_test_recording(state, std::nullopt, engine, cloud(server, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Quillora Ultra error (500 Internal Server Error)");
}

// Through the command table, with speech played into the virtual microphone.
// The application's table on the test's engine.
class TestRecordingCommands : public speechtest::SpeechTest {
 protected:
  // The command table is built on the first call from the system services, with the engine
  // replaced by the test's. Later calls reuse it.
  support::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    if (!table) {
      app::CommandServices services = app::system_command_services(model_folder());
      services.engine = engine;
      table = std::make_unique<support::CommandTable>(app::make_command_table(services));
    }
    std::promise<support::Answer> answered;
    const bool handled = support::dispatch(*table, support::Call{name, std::move(args), "main"},
                                           [&](support::Answer a) { answered.set_value(std::move(a)); });
    // A name the table does not know produces no answer at all, so the not-found text is returned
    // instead of waiting on the future.
    if (!handled) return std::unexpected(support::not_found_text(name));
    return answered.get_future().get();
  }

  std::unique_ptr<support::CommandTable> table;
};

TEST_F(TestRecordingCommands, SpeechFromTheVirtualMicrophone) {
  testsupport::VirtualMic vmic;
  ASSERT_TRUE(vmic.ok()) << vmic.error();
  vmic.apply_to_this_process();
  ASSERT_TRUE(vmic.keep_warm());
  const auto wav = testsupport::speech_wav("testing one two three", dir.path());
  ASSERT_FALSE(wav.empty());
  install("base");
  auto state = std::make_shared<store::AppState>();
  state->settings.stt_provider = store::SttProvider::Local;
  // The commands read the application state registered here. It is unregistered at the end of the
  // test so later tests do not see it.
  store::register_app_state(state);

  auto models = call("local_models");
  ASSERT_TRUE(models);
  // Only "base" was installed, so exactly one of the two listed models reports that it is
  // downloaded.
  EXPECT_EQ((*models)[0]["downloaded"], true);
  EXPECT_EQ((*models)[1]["downloaded"], false);

  auto started = call("start_test_recording");
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->is_null());
  ASSERT_TRUE(vmic.play(wav));
  auto stopped = call("stop_test_recording", {{"model", "base"}});
  ASSERT_TRUE(stopped) << stopped.error();
  std::vector<std::string> keys;
  for (auto it = stopped->begin(); it != stopped->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "audio_secs", "transcribe_ms"}));
  // Loose bounds, because the recorded length depends on the synthesized speech and on when the
  // stop arrives.
  EXPECT_GT((*stopped)["audio_secs"].get<double>(), 1.0);
  EXPECT_LT((*stopped)["audio_secs"].get<double>(), 30.0);

  // A null model is accepted as an argument. The error comes from the recording having already
  // been stopped.
  auto after = call("stop_test_recording", {{"model", nullptr}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Not recording");
  auto missing = call("delete_model", nlohmann::json::object());
  ASSERT_FALSE(missing);
  // A missing required argument is rejected before the command's own code runs, with the key's
  // name in the text.
  EXPECT_EQ(missing.error(), "command delete_model missing required key id");
  store::register_app_state(nullptr);
}

}  // namespace
