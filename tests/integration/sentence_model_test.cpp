// The generated model of the real `base` dimensions on real whisper.cpp:
// greedy decoding gives exactly its sentence whatever the audio, language,
// prompt and timestamp mode, with no-speech probability about 0, and the
// application's engine gives the same text in one fast pass.
#include <gtest/gtest.h>
#include <whisper.h>

#include <memory>

#include "backend/wav.hpp"
#include "speech/engine_rules.hpp"
#include "speech_fixture.hpp"
#include "support/sentence_model.hpp"
#include "support/virtual_mic.hpp"

namespace {

using testsupport::kSentenceModelText;

// Deleter for the shared context, so the unique_ptr releases it through whisper_free rather than
// delete.
struct Freer {
  void operator()(whisper_context* c) const { whisper_free(c); }
};

class SentenceModel : public testing::Test {
 protected:
  // Loads the model once for the whole suite, on the CPU only; if loading fails ctx_ stays empty,
  // and each test's ASSERT_TRUE(ctx_) stops that test instead of dereferencing null.
  static void SetUpTestSuite() {
    speech::install_log_silencing();
    auto params = whisper_context_default_params();
    params.use_gpu = false;
    ctx_.reset(whisper_init_from_file_with_params(testsupport::base_sentence_model().c_str(), params));
  }
  // Frees the context after the last test of the suite has run.
  static void TearDownTestSuite() { ctx_.reset(); }

  // Synthesises the sentence into a WAV in a temporary directory and decodes it back to samples; a
  // failed decode yields an empty vector, which the size check in the greedy test then rejects.
  static std::vector<float> speech() {
    testsupport::TempDir dir;
    const auto wav = testsupport::speech_wav("please write down what I am saying now", dir.path());
    auto samples = backend::decode_wav(testsupport::read_all(wav));
    return samples ? *samples : std::vector<float>{};
  }

  // Shared by every test of the suite; inline static, so it needs no definition outside the class.
  static inline std::unique_ptr<whisper_context, Freer> ctx_;
};

// The shapes pin the generated model to the base sizes, so a model of other dimensions fails here
// rather than only in the decoding tests.
TEST_F(SentenceModel, HasTheRealBaseDimensions) {
  ASSERT_TRUE(ctx_);
  EXPECT_EQ(whisper_model_n_vocab(ctx_.get()), 51865);
  EXPECT_EQ(whisper_model_n_audio_ctx(ctx_.get()), 1500);
  EXPECT_EQ(whisper_model_n_audio_state(ctx_.get()), 512);
  EXPECT_EQ(whisper_model_n_audio_head(ctx_.get()), 8);
  EXPECT_EQ(whisper_model_n_audio_layer(ctx_.get()), 6);
  EXPECT_EQ(whisper_model_n_text_ctx(ctx_.get()), 448);
  EXPECT_EQ(whisper_model_n_text_state(ctx_.get()), 512);
  EXPECT_EQ(whisper_model_n_text_head(ctx_.get()), 8);
  EXPECT_EQ(whisper_model_n_text_layer(ctx_.get()), 6);
  EXPECT_EQ(whisper_model_n_mels(ctx_.get()), 80);
  EXPECT_EQ(whisper_model_ftype(ctx_.get()), 1);  // f16
  EXPECT_TRUE(whisper_is_multilingual(ctx_.get()));
  EXPECT_EQ(std::string(whisper_model_type_readable(ctx_.get())), "base");
}

TEST_F(SentenceModel, GreedyDecodingSaysTheSentenceWhateverItIsGiven) {
  ASSERT_TRUE(ctx_);
  const std::vector<float> spoken = speech();
  // More than 16000 samples is over one second at whisper's 16 kHz rate, so the speech case
  // decodes real audio.
  ASSERT_GT(spoken.size(), 16000u);
  // Three seconds of zero samples at 16 kHz.
  const std::vector<float> silence(16000 * 3, 0.0f);
  const std::vector<float> long_tone = speechtest::tone(12.0);
  struct Case {
    const char* what;
    const std::vector<float>* audio;
    bool timestamps;
    const char* language;
    const char* prompt;
    bool full;  // full audio context instead of the fast pass's
  };
  // Each case varies the audio, timestamp mode, language, prompt or audio context; the expected
  // text and word count stay the same for all of them.
  const Case cases[] = {
      {"speech, no timestamps, English", &spoken, false, "en", nullptr, false},
      {"speech, timestamps, English", &spoken, true, "en", nullptr, false},
      {"speech, no timestamps, detected language", &spoken, false, "auto", nullptr, false},
      {"speech, timestamps, detected language", &spoken, true, "auto", nullptr, false},
      {"silence, German, a prompt", &silence, false, "de", "Quillora, Kubernetes", false},
      {"a long tone, timestamps, Japanese", &long_tone, true, "ja", nullptr, false},
      {"speech at full context, timestamps, detected language", &spoken, true, "auto", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = 1;  // ggml's spinning workers crawl on a loaded machine
    // Keeps text decoded in an earlier case out of the prompt, so each case is independent of the
    // loop's order.
    p.no_context = true;
    p.no_timestamps = !c.timestamps;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.suppress_blank = true;
    p.language = c.language;
    p.initial_prompt = c.prompt;
    // Zero asks for the model's full audio context; otherwise the fast-pass size is derived from
    // the sample count, raised to at least kMinEngineSamples first.
    p.audio_ctx = c.full ? 0 : speech::fast_audio_ctx(std::max(c.audio->size(), speech::kMinEngineSamples));
    ASSERT_EQ(whisper_full(ctx_.get(), p, c.audio->data(), static_cast<int>(c.audio->size())), 0);
    std::string text;
    const int n = whisper_full_n_segments(ctx_.get());
    ASSERT_GE(n, 1);
    for (int i = 0; i < n; ++i) {
      text += whisper_full_get_segment_text(ctx_.get(), i);
      EXPECT_LT(whisper_full_get_segment_no_speech_prob(ctx_.get(), i), 1e-3f);
    }
    // The joined segment text carries one leading space before the sentence.
    EXPECT_EQ(text, std::string(" ") + kSentenceModelText);
    // One token per word and nothing else: no fallback, no babble.
    int words = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < whisper_full_n_tokens(ctx_.get(), i); ++j)
        if (whisper_full_get_token_id(ctx_.get(), i, j) < whisper_token_eot(ctx_.get())) ++words;
    EXPECT_EQ(words, 8);
  }
}

class SentenceModelInTheEngine : public speechtest::SpeechTest {};

TEST_F(SentenceModelInTheEngine, TheApplicationsEngineGivesTheSentenceInOneFastPass) {
  // The generated model is linked into the fixture's models folder under the file name for "base"
  // rather than copied.
  std::filesystem::create_directories(models());
  std::filesystem::create_symlink(testsupport::base_sentence_model(), model_file("base"));
  // The real size counts.
  const speech::ModelFolder real_sizes{.dir = models()};
  ASSERT_TRUE(speech::is_model_installed(real_sizes, "base"));
  testsupport::ProbedEngine application(dir.path() / "engine.lock", real_sizes);
  // A four-second tone is passed instead of speech, and the returned text must still be the
  // model's sentence.
  auto text = application.engine->transcription_task("base", speechtest::tone(4.0), "", {{"Quillora", "", ""}});
  // On failure, the error chain is printed to show where the engine stopped.
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, kSentenceModelText);
  // The probe records each decoding pass the engine ran; exactly one pass, marked fast, means no
  // second pass was run.
  const auto passes = application.probe->take_passes();
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_TRUE(passes[0].fast);
}

}  // namespace
