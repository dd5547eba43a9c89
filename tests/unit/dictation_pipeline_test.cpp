// The dictation task: source of the text, thresholds, HUD, record, history.
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <stdexcept>

#include "store/app_state.hpp"
#include "dictation/pipeline.hpp"
#include "support/dictation_fakes.hpp"
#include "support/temp_dir.hpp"

using namespace dictation;
using namespace std::chrono_literals;
using Kind = StreamOutcome::Kind;

namespace {

// Each test gets a fresh fixture: the history file lives in a temporary folder, the provider is
// Sarvam, and every dependency of dictation_task is a fake that the test body can steer through
// the fields below.
class DictationPipeline : public testing::Test {
 protected:
  void SetUp() override {
    state->history.path = dir / "history.json";
    state->settings.stt_provider = store::SttProvider::Sarvam;
    deps.state = state;
    deps.clock = &clock;
    // The fixed epoch value is the `at` stamp every new history record gets, so a test can check
    // it exactly.
    deps.epoch_ms = [] { return uint64_t{1700000000123}; };
    deps.speech.effective_provider = [](const store::Settings& s) { return s.stt_provider; };
    // The batch fake counts its calls and remembers how many samples it was given. It fails with
    // batch_error when one is set, and otherwise returns batch_text.
    deps.speech.transcribe_batch = [this](const support::HttpClient&, const store::Settings&,
                                          std::span<const float> samples) -> support::Result<std::string> {
      ++batches;
      batch_samples = samples.size();
      if (batch_error) return std::unexpected(*batch_error);
      return batch_text;
    };
    // The text is recorded before the failure check, so a failed paste still shows up in `pasted`
    // as an attempt.
    deps.paste = [this](const std::string& text) -> PasteResult {
      pasted.push_back(text);
      if (paste_failure) return std::unexpected(*paste_failure);
      return {};
    };
  }

  // Builds a recording of n samples, all at `level`, from the app "Gedit", held for one second. A
  // null task stands for a dictation without live transcription, which goes straight to the batch.
  StoppedRecording recording(size_t n, float level = 0.0f, std::shared_ptr<StreamTaskHandle> task = nullptr) {
    StoppedRecording r;
    r.app = "Gedit";
    r.samples.assign(n, level);
    r.held = 1s;
    r.stream_task = std::move(task);
    return r;
  }

  // The stream is finished before the task starts, so its outcome is ready as soon as the task
  // asks for it.
  std::shared_ptr<testsupport::ScriptedStream> stream_with(Kind kind, std::string text = {},
                                                           support::Error error = {}) {
    auto s = std::make_shared<testsupport::ScriptedStream>();
    s->finish({kind, std::move(text), std::move(error)});
    return s;
  }

  // Runs the task; returns what it wrote on stderr.
  std::string run(StoppedRecording r) {
    // busy is raised the way a caller would raise it. The task has to lower it on every path,
    // including a failure or a throw, and the check after the call catches any path that leaves it
    // set.
    busy->store(true);
    // stderr is captured around the task so tests can look for its diagnostic lines, such as
    // "[controller] ..." and "[stream] ...".
    testing::internal::CaptureStderr();
    dictation_task(std::move(r), busy, deps);
    EXPECT_FALSE(busy->load());
    return testing::internal::GetCapturedStderr();
  }

  testsupport::TempDir dir;
  std::shared_ptr<store::AppState> state = std::make_shared<store::AppState>();
  testsupport::ManualClock clock;
  testsupport::EventRecorder events;
  PipelineDeps deps;
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  int batches = 0;
  size_t batch_samples = 0;
  std::string batch_text = "from the batch";
  std::optional<support::Error> batch_error;
  std::vector<std::string> pasted;
  std::optional<PasteFailure> paste_failure;
};

}  // namespace

// 5332 samples is one below the 5333 that the next test accepts, so this recording counts as too
// short. The live stream is aborted, only "hidden" reaches the HUD, neither batch nor paste runs,
// and no history file is created.
TEST_F(DictationPipeline, TooShortIsDroppedWithoutAWord) {
  auto stream = std::make_shared<testsupport::ScriptedStream>();
  run(recording(5332, 0.5f, stream));
  EXPECT_EQ(events.hud(), std::vector<std::string>{"hidden"});
  EXPECT_TRUE(stream->aborted());
  EXPECT_TRUE(pasted.empty());
  EXPECT_EQ(batches, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "history.json"));
}

// The dictionary entry matches the mixed-case spoken form "Cooper Netties". The surrounding spaces
// are trimmed, giving 3 words and 1 dictionary fix. The clock never advances, so the log reports 0
// ms after release.
TEST_F(DictationPipeline, StreamedTextIsCorrectedPastedAndRecorded) {
  state->settings.dictionary = {{"Kubernetes", "cooper netties", ""}};
  auto stream = stream_with(Kind::Text, "  Cooper Netties is up  ");
  const std::string err = run(recording(5333, 0.1f, stream));
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"thinking", "done"}));
  EXPECT_EQ(pasted, std::vector<std::string>{"Kubernetes is up"});
  EXPECT_EQ(batches, 0);
  EXPECT_NE(err.find("[controller] text ready 0 ms after release"), std::string::npos) << err;
  ASSERT_EQ(state->history.entries.size(), 1u);
  const auto& d = state->history.entries[0];
  EXPECT_EQ(d.at, 1700000000123u);
  EXPECT_EQ(d.words, 3u);
  EXPECT_FLOAT_EQ(d.audio_secs, 5333.0f / 16000.0f);
  EXPECT_EQ(d.app, "Gedit");
  EXPECT_EQ(d.provider, "sarvam");
  EXPECT_FALSE(d.polished);
  EXPECT_EQ(d.dictionary_fixes, 1u);
  EXPECT_EQ(d.text, "Kubernetes is up");
  EXPECT_EQ(testsupport::file_mode(dir / "history.json"), 0600u);
  EXPECT_NE(testsupport::read_all(dir / "history.json").find("\"text\":\"Kubernetes is up\""), std::string::npos);
  // history-changed goes to the main window after the record.
  const auto all = events.events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().name, "history-changed");
  EXPECT_EQ(all.back().target, "main");
  EXPECT_TRUE(all.back().payload.is_null());
}

// A recording ended by a lost microphone is pasted and kept like any other;
// its error is the last thing the pill shows, in place of a quiet end, and
// says that what was said until then was typed.
TEST_F(DictationPipeline, ARecordingEndedByTheMicrophoneIsPastedAndKeptThenItsErrorShows) {
  // In the first case the HUD error adds a sentence saying the words were typed. A recording that
  // is too short skips "thinking" and shows only the bare microphone error. A quiet blank one
  // shows "thinking" and then the bare error. Only the first case is recorded.
  const std::string mic = "Microphone error: the microphone was disconnected";
  struct Case {
    const char* name;
    size_t samples;
    float level;
    std::string text;
    std::vector<std::string> hud;
    size_t records;
  };
  const Case cases[] = {
      {"text", 48000, 0.1f, "what was said",
       {"thinking", "error:Microphone error: the microphone was disconnected. What you said until then was typed."},
       1},
      {"too short", 5332, 0.1f, "what was said", {"error:" + mic}, 0},
      {"quiet, no words", 48000, 0.0f, "  ", {"thinking", "error:" + mic}, 0},
  };
  // The cases share one fixture, so the HUD events, the pastes and the history are cleared before
  // each run.
  for (const auto& c : cases) {
    events.clear();
    pasted.clear();
    state->history.entries.clear();
    auto r = recording(c.samples, c.level, stream_with(Kind::Text, c.text));
    r.ended_by = mic;
    run(std::move(r));
    EXPECT_EQ(events.hud(), c.hud) << c.name;
    EXPECT_EQ(state->history.entries.size(), c.records) << c.name;
    if (c.records) {
      EXPECT_EQ(pasted, std::vector<std::string>{c.text}) << c.name;
      EXPECT_EQ(state->history.entries[0].text, c.text) << c.name;
    } else {
      EXPECT_TRUE(pasted.empty()) << c.name;
    }
  }
}

// Worked at 16000 samples per second: 318400 samples is 19.9 s and stays at 8 s; 320000 is 20 s
// and gives 9 s; 960000 is 60 s and gives 11 s. The stream's deadline is measured from the clock
// reading taken before the run.
TEST_F(DictationPipeline, TheStreamIsGivenEightSecondsPlusOnePerTwentySecondsOfAudio) {
  struct Case {
    size_t samples;
    std::chrono::seconds wait;
  };
  for (const Case c : {Case{318400, 8s}, Case{320000, 9s}, Case{960000, 11s}, Case{5333, 8s}}) {
    EXPECT_EQ(stream_wait(c.samples), c.wait) << c.samples;
    auto stream = stream_with(Kind::Text, "ok");
    const auto t0 = clock.now();
    run(recording(c.samples, 0.1f, stream));
    ASSERT_TRUE(stream->deadline());
    EXPECT_EQ(*stream->deadline() - t0, c.wait) << c.samples;
  }
}

// A stream that yields no usable text falls back to the batch. The exceptions are a blank stream
// over a quiet recording, which ends with "Didn't catch that", and the stream error and timeout
// cases, which also log a "[stream]" line. The first two cases differ in both level and text.
TEST_F(DictationPipeline, SourceOfTheText) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<StreamTaskHandle>()> stream;
    float level;
    int batches;
    const char* log;  // expected stderr line, or "" for none about the stream
    std::vector<std::string> hud;
  };
  const Case cases[] = {
      {"a blank stream of a quiet recording: nothing to say",
       [&] { return stream_with(Kind::Text, "  "); }, 0.02f, 0, "", {"thinking", "error:Didn't catch that"}},
      {"an empty stream of a recording with sound: the batch, silently",
       [&] { return stream_with(Kind::Text, ""); }, 0.03f, 1, "", {"thinking", "done"}},
      {"a stream error: the batch, with a line",
       [&] { return stream_with(Kind::Error, "", support::Error("Segment failed", support::Error("timeout"))); },
       0.5f, 1, "[stream] falling back to batch transcription: Segment failed: timeout", {"thinking", "done"}},
      {"a crashed stream task: the batch, silently", [&] { return stream_with(Kind::Failed); }, 0.5f, 1, "",
       {"thinking", "done"}},
      {"a stream past its deadline: the batch, with a line",
       [&] {
         auto s = std::make_shared<testsupport::ScriptedStream>();
         s->never_ends = true;
         return s;
       },
       0.5f, 1, "[stream] timed out; falling back to batch transcription", {"thinking", "done"}},
      {"no live transcription at all: the batch", [] { return nullptr; }, 0.5f, 1, "", {"thinking", "done"}},
  };
  // The history is not cleared between cases, so the count checked after the loop adds up the
  // records of all the cases.
  for (const auto& c : cases) {
    events.clear();
    batches = 0;
    pasted.clear();
    // 16000 samples is one second of audio. Each batch must receive all of it.
    const std::string err = run(recording(16000, c.level, c.stream()));
    EXPECT_EQ(batches, c.batches) << c.name;
    if (c.batches) {
      EXPECT_EQ(batch_samples, 16000u) << c.name;
      EXPECT_EQ(pasted, std::vector<std::string>{"from the batch"}) << c.name;
    }
    // An empty expected log means the task wrote no "[stream]" line at all, not just that some
    // other line is absent.
    if (*c.log) {
      EXPECT_NE(err.find(c.log), std::string::npos) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err.find("[stream]"), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_EQ(events.hud(), c.hud) << c.name;
  }
  // The quiet recording stored nothing; the five others one record each.
  EXPECT_EQ(state->history.entries.size(), 5u);
}

// A stream past its deadline that had finished some segments.
class LateStream : public testsupport::ScriptedStream {
 public:
  // The stream never ends, so the task reaches its deadline and calls give_up. give_up hands back
  // the preset leftover and counts the call.
  explicit LateStream(StreamLeftover left) : left_(std::move(left)) { never_ends = true; }
  StreamLeftover give_up() override {
    ++given_up;
    return left_;
  }
  int given_up = 0;

 private:
  StreamLeftover left_;
};

// Each sample holds its own index, so a batch's first value is where its chunk starts. Adjacent
// missing segments form one chunk even across a gap: 0..10000 and 12000..20000 become {0, 20000}.
// Audio between a finished segment and a missing one, such as 30000..31000, is left out. The
// stream's covered end (25000) marks the start of a final chunk running to 40000.
TEST_F(DictationPipeline, ATimeOutTranscribesOnlyTheAudioWithoutText) {
  std::vector<std::pair<size_t, size_t>> asked;  // (first sample value, count)
  deps.speech.transcribe_batch = [&](const support::HttpClient&, const store::Settings&,
                                     std::span<const float> samples) -> support::Result<std::string> {
    // The pair recorded is (index of the first sample, length), matching the expected chunks in
    // the cases.
    asked.emplace_back(static_cast<size_t>(samples.front()), samples.size());
    // The batch results are padded with spaces, so the expected pastes show that pieces are
    // trimmed and joined with single spaces in audio order.
    return " batch" + std::to_string(asked.size()) + " ";
  };
  const struct {
    const char* name;
    StreamLeftover left;
    std::vector<std::pair<size_t, size_t>> batches;
    std::string pasted;
  } cases[] = {
      {"the last segment is missing",
       {{{0, 10000, " one "}, {15000, 30000, "two"}, {30000, 40000, std::nullopt}}, 40000},
       {{30000, 10000}},
       "one two batch1"},
      {"neighbouring missing segments go together, finished ones between them apart",
       {{{0, 10000, std::nullopt}, {12000, 20000, std::nullopt}, {20000, 30000, "mid"}, {31000, 35000, std::nullopt}}, 40000},
       {{0, 20000}, {31000, 4000}},
       "batch1 mid batch2"},
      {"audio the stream never looked at",
       {{{0, 10000, "one"}}, 25000},
       {{25000, 15000}},
       "one batch1"},
      {"everything finished: no batch", {{{0, 20000, "all"}, {20000, 40000, "done"}}, 40000}, {}, "all done"},
      {"nothing finished: the whole recording", {{}, 0}, {{0, 40000}}, "batch1"},
  };
  for (const auto& c : cases) {
    asked.clear();
    pasted.clear();
    auto stream = std::make_shared<LateStream>(c.left);
    StoppedRecording r = recording(40000, 0.5f, stream);
    for (size_t i = 0; i < r.samples.size(); ++i) r.samples[i] = static_cast<float>(i);  // each sample its position
    const std::string err = run(std::move(r));
    EXPECT_EQ(stream->given_up, 1) << c.name;
    EXPECT_EQ(asked, c.batches) << c.name;
    EXPECT_EQ(pasted, std::vector<std::string>{c.pasted}) << c.name;
    EXPECT_NE(err.find("[stream] timed out; falling back to batch transcription"), std::string::npos) << c.name;
  }
}

// The stream's detected language goes to the batch of what it left, which
// would otherwise detect it again, the longest step on a slow machine.
TEST_F(DictationPipeline, ATimeOutHandsTheDetectedLanguageToTheBatch) {
  // The fake records the language in the settings it receives. That shows what the task passed on,
  // as distinct from the user's stored setting.
  std::vector<std::string> languages;
  deps.speech.transcribe_batch = [&](const support::HttpClient&, const store::Settings& settings,
                                     std::span<const float>) -> support::Result<std::string> {
    languages.push_back(settings.stt_language);
    return std::string("rest");
  };
  state->settings.stt_language = "auto";
  const struct {
    std::optional<std::string> detected;
    std::string asked;
  } cases[] = {{"fr", "fr"}, {std::nullopt, "auto"}};
  for (const auto& c : cases) {
    languages.clear();
    // The third field of the leftover is the language the stream detected. When it is absent, the
    // user's "auto" goes to the batch unchanged.
    StreamLeftover left{{{0, 10000, "un"}, {10000, 40000, std::nullopt}}, 40000, c.detected};
    run(recording(40000, 0.5f, std::make_shared<LateStream>(left)));
    EXPECT_EQ(languages, std::vector<std::string>{c.asked}) << c.detected.value_or("none");
  }
  EXPECT_EQ(state->settings.stt_language, "auto");  // the user's setting stays
}

// The HUD shows only the top error text, while the stderr line carries the whole chain joined by
// ": ". Nothing is pasted or stored, and no history-changed event is sent.
TEST_F(DictationPipeline, ABatchFailureIsShownAndNothingStored) {
  batch_error = support::Error("Can't reach Quillora Ultra. Check your internet connection.",
                               support::Error("Connection refused"));
  const std::string err = run(recording(16000, 0.5f, stream_with(Kind::Failed)));
  EXPECT_EQ(events.hud(), (std::vector<std::string>{
                              "thinking", "error:Can't reach Quillora Ultra. Check your internet connection."}));
  EXPECT_NE(err.find("[controller] dictation failed: Can't reach Quillora Ultra. Check your internet connection.: "
                     "Connection refused"),
            std::string::npos)
      << err;
  EXPECT_TRUE(pasted.empty());
  EXPECT_TRUE(state->history.entries.empty());
  EXPECT_EQ(events.count("history-changed"), 0u);
}

// The replacement rule removes the only word, so the corrected text is empty and ends like a
// dictation with no words.
TEST_F(DictationPipeline, ATextEmptiedByTheRulesIsNotPasted) {
  state->settings.replacements = {{"um", ""}};
  run(recording(16000, 0.5f, stream_with(Kind::Text, "um")));
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"thinking", "error:Didn't catch that"}));
  EXPECT_TRUE(pasted.empty());
  EXPECT_TRUE(state->history.entries.empty());
}

// With the history off, a record is still added, with an empty text. The word count, the audio
// length (32000 / 16000 = 2.0 s) and the provider are kept, and the paste still happens.
TEST_F(DictationPipeline, WithTheHistoryOffTheRecordKeepsEverythingButTheText) {
  state->settings.save_history = false;
  state->settings.stt_provider = store::SttProvider::Local;
  run(recording(32000, 0.5f, stream_with(Kind::Text, "two words")));
  ASSERT_EQ(state->history.entries.size(), 1u);
  const auto& d = state->history.entries[0];
  EXPECT_EQ(d.text, "");
  EXPECT_EQ(d.words, 2u);
  EXPECT_FLOAT_EQ(d.audio_secs, 2.0f);
  EXPECT_EQ(d.provider, "local");
  EXPECT_EQ(pasted, std::vector<std::string>{"two words"});
}

// A failed paste that left the text on the clipboard still keeps the record and sends
// history-changed. The HUD shows the paste failure text, and the log line includes the cause.
TEST_F(DictationPipeline, AFailedPasteKeepsTheTextAndTheRecord) {
  paste_failure = PasteFailure{support::Error(std::string(kPasteFailedText), support::Error("no application asked")),
                               true};
  const std::string err = run(recording(16000, 0.5f, stream_with(Kind::Text, "keep me")));
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"thinking", std::string("error:") + std::string(kPasteFailedText)}));
  EXPECT_NE(err.find("[controller] dictation failed: Couldn't paste into the app. The text is on the clipboard.: no "
                     "application asked"),
            std::string::npos)
      << err;
  ASSERT_EQ(state->history.entries.size(), 1u);
  EXPECT_EQ(state->history.entries[0].text, "keep me");
  EXPECT_EQ(events.count("history-changed"), 1u);
}

TEST_F(DictationPipeline, APasteTaskThatThrowsIsAFailure) {
  // A paste dependency that throws instead of returning becomes the generic paste failure shown on
  // the HUD.
  deps.paste = [](const std::string&) -> PasteResult { throw std::runtime_error("boom"); };
  run(recording(16000, 0.5f, stream_with(Kind::Text, "x")));
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"thinking", "error:Couldn't paste: the paste task failed"}));
}

// Nothing waits on the task: a throw anywhere in it must still end the
// dictation visibly, with its causes in the diagnostic line.
TEST_F(DictationPipeline, AThrowInTheTaskIsLoggedAndShown) {
  // The nested exceptions are flattened into the log line, outermost first. The HUD shows only the
  // generic failure text.
  deps.speech.transcribe_batch = [](const support::HttpClient&, const store::Settings&,
                                    std::span<const float>) -> support::Result<std::string> {
    try {
      throw std::out_of_range("vocabulary id 220");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("decoder failed"));
    }
  };
  const std::string err = run(recording(16000, 0.5f, stream_with(Kind::Failed)));
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"thinking", "error:" + std::string(kDictationFailedText)}));
  EXPECT_NE(err.find("[controller] dictation failed: " + std::string(kDictationFailedText) +
                     ": decoder failed: vocabulary id 220\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(pasted.empty());
  EXPECT_TRUE(state->history.entries.empty());
}

// The history is pre-filled to the cap with records stamped 1 to cap. After one more dictation the
// size is unchanged: the record stamped 1 is dropped from the front and the new one is appended.
TEST_F(DictationPipeline, TheHistoryStaysAtFiveThousand) {
  for (uint64_t i = 0; i < store::kHistoryCap; ++i) state->history.entries.push_back({.at = i + 1});
  run(recording(16000, 0.5f, stream_with(Kind::Text, "newest")));
  ASSERT_EQ(state->history.entries.size(), store::kHistoryCap);
  EXPECT_EQ(state->history.entries.front().at, 2u);
  EXPECT_EQ(state->history.entries.back().text, "newest");
}

TEST_F(DictationPipeline, AFailedHistoryWriteOnlyLogs) {
  // A file sits where the history's folder should be, so writing the history fails. The dictation
  // still ends "done", a "[history] " line is logged, the record stays in memory and
  // history-changed is still sent.
  state->history.path = dir / "not-a-dir" / "x";
  testsupport::write_all(dir / "not-a-dir", "a file where a folder should be");
  const std::string err = run(recording(16000, 0.5f, stream_with(Kind::Text, "still done")));
  EXPECT_EQ(events.hud(), (std::vector<std::string>{"thinking", "done"}));
  EXPECT_NE(err.find("[history] "), std::string::npos) << err;
  EXPECT_EQ(state->history.entries.size(), 1u);
  EXPECT_EQ(events.count("history-changed"), 1u);
}
