// whisper.cpp on the generated model: loading, the two passes, the cached
// model, the fallback to base, preload, deletion and release at exit, and
// which recogniser a clip goes to.
#include <whisper.h>

#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "speech/batch.hpp"
#include "speech/commands.hpp"
#include "speech/model_store.hpp"
#include "speech/preload.hpp"
#include "speech_fixture.hpp"
#include "support/spawned_process.hpp"

namespace {

using speechtest::tone;
using testsupport::TinyModelOptions;

class Engine : public speechtest::SpeechTest {};

TinyModelOptions one_word() {
  TinyModelOptions o;
  o.one_word = true;
  return o;
}

// A greedy pass of 1.1 s of tone on `ctx` with a state of its own: the
// return code and the segments' text as whisper.cpp gives them.
struct Decoded {
  int rc = -1;
  int segments = 0;
  std::string text;
};
Decoded decode_on(whisper_context* ctx) {
  Decoded out;
  whisper_state* st = whisper_init_state(ctx);
  if (!st) return out;
  auto audio = tone(1.1);
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = 2;
  p.no_context = true;
  p.suppress_blank = true;
  p.print_progress = false;
  p.print_realtime = false;
  p.language = "en";
  out.rc = whisper_full_with_state(ctx, st, p, audio.data(), static_cast<int>(audio.size()));
  out.segments = whisper_full_n_segments_from_state(st);
  for (int i = 0; i < out.segments; ++i) out.text += whisper_full_get_segment_text_from_state(st, i);
  whisper_free_state(st);
  return out;
}

// The one-word model says one word: text without a space inside.
void expect_one_word(const Decoded& d) {
  EXPECT_EQ(d.rc, 0);
  EXPECT_GE(d.segments, 1);
  const auto first = d.text.find_first_not_of(' ');
  ASSERT_NE(first, std::string::npos) << "no text";
  EXPECT_EQ(d.text.find(' ', first), std::string::npos) << d.text;
}

TEST_F(Engine, RepeatingFastTextIsTranscribedAgainAtFullSize) {
  install("base");  // this model babbles one word over and over
  testing::internal::CaptureStderr();
  auto text = engine->transcription_task("base", tone(2.0), "", {});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_FALSE(text->empty());
  EXPECT_NE(err.find("[local_stt] repeated words in the fast pass; transcribing again at full size\n"),
            std::string::npos)
      << err;
  const auto passes = take_pass_log();
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_TRUE(passes[0].fast);
  EXPECT_EQ(passes[0].audio_ctx, 356);  // 2 s: 100 + 256
  EXPECT_EQ(passes[0].samples, 32000u);
  EXPECT_FALSE(passes[1].fast);
  EXPECT_EQ(passes[1].audio_ctx, 0);
}

TEST_F(Engine, ShortClipIsPaddedAndOneFastPassIsEnough) {
  install("base", one_word());
  const std::vector<store::DictWord> dictionary = {{" Kubernetes ", "cooper netties", ""}, {"  ", "", ""}, {"Quillora", "", ""}};
  auto text = engine->transcription_task("base", tone(0.5), "EN-us", dictionary);
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(text->find(' '), std::string::npos) << *text;
  const auto passes = take_pass_log();
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_TRUE(passes[0].fast);
  EXPECT_EQ(passes[0].samples, 17600u);
  EXPECT_EQ(passes[0].audio_ctx, 311);
  EXPECT_EQ(passes[0].language, "en");
  EXPECT_EQ(passes[0].prompt, "Kubernetes, Quillora");
}

size_t threads_of_this_process() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<size_t>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

// The engine's workers stay with the thread that starts a computation. Passes
// asked for from several threads (the live text's, the release's, the back
// end's requests) must share one team of them: a team kept per caller put more
// workers in the process than it has CPUs, and then every worker of every
// later pass slept at each step instead of spinning.
TEST_F(Engine, PassesAskedForFromManyThreadsShareOneTeamOfWorkers) {
  install("base", one_word());
  auto params = testsupport::EngineProbe::params(probe, dir.path() / "engine.lock", model_folder());
  params.threads = 4;
  speech::LocalEngine engine4(params);
  // The first pass starts whatever threads a pass needs for good.
  auto first = engine4.transcription_task("base", tone(0.5), "en", {});
  ASSERT_TRUE(first) << first.error().chain();
  const size_t before = threads_of_this_process();

  constexpr ptrdiff_t kCallers = 4;
  std::latch passed(kCallers), leave(1);
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (ptrdiff_t i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      if (!engine4.transcription_task("base", tone(0.5), "en", {})) ++failed;
      passed.count_down();
      leave.wait();  // each caller lives on, as the pool's threads do
    });
  passed.wait();
  const size_t during = threads_of_this_process();
  leave.count_down();
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);
  // The callers themselves, and nothing kept for each: a team of three idle
  // workers per caller would be twelve more.
  EXPECT_LE(during - before, static_cast<size_t>(kCallers)) << before << " threads before, " << during << " during";
}

TEST_F(Engine, EmptyRecordingAndUnknownLanguageStillDecode) {
  install("base", one_word());
  auto text = engine->transcription_task("base", {}, "or", {});
  ASSERT_TRUE(text) << text.error().chain();
  const auto passes = take_pass_log();
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].samples, 17600u);
  EXPECT_EQ(passes[0].language, "auto");  // Odia is not a language of the engine
  EXPECT_EQ(passes[0].prompt, "");
}

TEST_F(Engine, NulCharactersNeverReachTheEngine) {
  install("base", one_word());
  auto lang = engine->transcription_task("base", tone(1.0), std::string("en\0x", 4), {});
  ASSERT_FALSE(lang);
  EXPECT_EQ(lang.error().text(), "Language contains null byte");
  auto prompt = engine->transcription_task("base", tone(1.0), "", {{std::string("a\0b", 3), "", ""}});
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().text(), "Initial prompt contains null byte");
  EXPECT_TRUE(take_pass_log().empty());
}

TEST_F(Engine, LoadedModelIsCachedUntilAnotherIsAskedFor) {
  install("base", one_word());
  install("small", one_word());
  auto a = engine->load("base");
  auto b = engine->load("base");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(engine->loaded_id(), "base");
  auto c = engine->load("small");
  ASSERT_TRUE(c);
  EXPECT_NE(c->get(), a->get());
  EXPECT_EQ(engine->loaded_id(), "small");
  // The replaced context lives on while a run holds it: it still decodes.
  expect_one_word(decode_on((*a)->get()));
  expect_one_word(decode_on((*c)->get()));
}

TEST_F(Engine, DamagedSmallFallsBackToInstalledBaseOnce) {
  install("base", one_word());
  install_damaged("small");
  testing::internal::CaptureStderr();
  auto first = engine->load("small");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(err,
            "[local_stt] small failed to load (Could not load the speech model (Failed to create a new whisper "
            "context.). Try downloading it again in Settings.); using base\n");
  EXPECT_EQ(engine->loaded_id(), "small");
  // Later requests get the cached base without a new attempt.
  testing::internal::CaptureStderr();
  auto again = engine->load("small");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  auto text = engine->transcription_task("small", tone(1.0), "", {});
  EXPECT_TRUE(text) << text.error().chain();
}

TEST_F(Engine, DamagedModelWithoutBaseFails) {
  install_damaged("small");
  auto r = engine->load("small");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Could not load the speech model (Failed to create a new whisper context.). Try downloading it again in "
            "Settings.");
  EXPECT_EQ(engine->loaded_id(), std::nullopt);
  install_damaged("base");
  auto both = engine->load("small");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(), r.error().text());
}

TEST_F(Engine, MissingModelLeavesTheCachedOne) {
  install("base", one_word());
  ASSERT_TRUE(engine->load("base"));
  auto r = engine->load("small");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), std::string(speech::kModelNotDownloaded));
  EXPECT_EQ(engine->loaded_id(), "base");
  auto t = engine->transcription_task("small", tone(1.0), "", {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(),
            "The on-device speech model isn't downloaded yet. Open Settings \u2192 General \u2192 Manage models and "
            "click Download (one time, free).");
}

TEST_F(Engine, WithoutAModelsFolder) {
  install("base");
  testsupport::ProbedEngine without_folder(dir.path() / "engine.lock");
  auto r = without_folder.engine->load("base");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "local speech models directory not initialized");
}

TEST_F(Engine, PreloadFillsTheCacheUnlessTheCloudDoesTheWork) {
  install("base", one_word());
  store::Settings s;
  s.local_model = "base";
  speech::CloudService signed_in{"http://127.0.0.1:9/none", "k", [] { return true; }, nullptr};
  speech::CloudService signed_out{"http://127.0.0.1:9/none", "k", [] { return false; }, nullptr};

  s.stt_provider = store::SttProvider::Sarvam;
  EXPECT_EQ(speech::preload_selected_model(engine, s, signed_in), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(engine->loaded_id(), std::nullopt);

  // Loaded, then warmed up by one pass on the preload's thread.
  auto preloaded = [this] {
    if (engine->loaded_id() != "base") return false;
    auto m = engine->load("base");
    return m && (*m)->warm();
  };
  EXPECT_EQ(speech::preload_selected_model(engine, s, signed_out), "base");
  EXPECT_TRUE(speechtest::wait_for(preloaded));

  engine->release();
  s.stt_provider = store::SttProvider::Local;
  s.local_model = "medium";  // reads as base
  EXPECT_EQ(speech::preload_selected_model(engine, s, signed_in), "base");
  EXPECT_TRUE(speechtest::wait_for(preloaded));
}

TEST_F(Engine, PreloadOfAMissingModelDoesNothingAndADamagedOneSaysSo) {
  testing::internal::CaptureStderr();
  engine->preload("small");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  install_damaged("base");
  testing::internal::CaptureStderr();
  engine->preload("base");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[local_stt] preload failed: Could not load the speech model (Failed to create a new whisper context.). "
            "Try downloading it again in Settings.\n");
  EXPECT_EQ(engine->loaded_id(), std::nullopt);
}

TEST_F(Engine, ReleaseAtExitEmptiesTheCacheButNotARunningPass) {
  install("base", one_word());
  auto held = engine->load("base");
  ASSERT_TRUE(held);
  engine->release();
  EXPECT_EQ(engine->loaded_id(), std::nullopt);
  expect_one_word(decode_on((*held)->get()));
  // The next transcription loads the model again.
  EXPECT_TRUE(engine->transcription_task("base", tone(1.0), "", {}));
  EXPECT_EQ(engine->loaded_id(), "base");
}

TEST_F(Engine, DeletionTakesOnlyCatalogueIdsAndEmptiesTheCache) {
  install("base", one_word());
  ASSERT_TRUE(engine->load("base"));
  testsupport::write_all(dir.path() / "settings.json", "{}");
  auto bad = speech::delete_model(*engine, model_folder(), "../../settings");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Unknown model '../../settings'");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "settings.json"));

  EXPECT_TRUE(speech::delete_model(*engine, model_folder(), "small"));  // a missing file is fine
  EXPECT_EQ(engine->loaded_id(), "base");
  EXPECT_TRUE(speech::delete_model(*engine, model_folder(), "base"));
  EXPECT_FALSE(std::filesystem::exists(model_file("base")));
  EXPECT_EQ(engine->loaded_id(), std::nullopt);
  EXPECT_FALSE(speech::is_model_installed(model_folder(), "base"));
}

TEST_F(Engine, ClipsGoToTheDeviceUnlessTheCloudIsChosenAndSomeoneSignedIn) {
  install("base", one_word());
  testsupport::FakeTranscribe fake(speechtest::kApiKey, speechtest::kToken);
  testsupport::LoopbackServer server;  // after the fake: it stops first
  fake.mount(server.server());
  support::HttpClient client;
  store::Settings s;
  s.local_model = "base";

  s.stt_provider = store::SttProvider::Sarvam;
  auto local = speech::transcribe_clip(*engine, tone(1.0), client, s, cloud(server, /*signed_in=*/false));
  ASSERT_TRUE(local) << local.error().chain();
  EXPECT_EQ(take_pass_log().size(), 1u);
  EXPECT_TRUE(fake.clips().empty());

  auto remote = speech::transcribe_clip(*engine, tone(1.0), client, s, cloud(server, true));
  ASSERT_TRUE(remote) << remote.error().chain();
  EXPECT_EQ(*remote, "heard 16000 samples");
  EXPECT_TRUE(take_pass_log().empty());
  EXPECT_EQ(fake.clips().size(), 1u);

  s.stt_provider = store::SttProvider::Local;
  ASSERT_TRUE(speech::transcribe_clip(*engine, tone(1.0), client, s, cloud(server, true)));
  EXPECT_EQ(fake.clips().size(), 1u);
}

TEST_F(Engine, LongRecordingOnTheDeviceIsTranscribedInChunks) {
  install("base", one_word());
  support::HttpClient client;
  store::Settings s;
  s.stt_provider = store::SttProvider::Local;
  s.local_model = "base";
  auto text = speech::transcribe_batch(engine, client, s, tone(30.0), speech::CloudService{"", "", [] { return false; }, nullptr});
  ASSERT_TRUE(text) << text.error().chain();
  auto passes = take_pass_log();
  ASSERT_EQ(passes.size(), 2u);  // two chunks, one fast pass each
  std::sort(passes.begin(), passes.end(), [](auto& a, auto& b) { return a.samples < b.samples; });
  EXPECT_EQ(passes[0].samples + passes[1].samples, 480000u);
  EXPECT_GE(passes[1].samples, 320400u);
  // Each chunk said one word.
  EXPECT_EQ(std::count(text->begin(), text->end(), ' '), 1) << *text;
}

TEST_F(Engine, AutomaticLanguageIsDetectedOnceForAllClipsOfARecording) {
  install("base", one_word());
  support::HttpClient client;
  store::Settings s;
  s.stt_provider = store::SttProvider::Local;
  s.local_model = "base";
  for (const char* setting : {"", "Multi", "  "}) {
    s.stt_language = setting;
    auto text =
        speech::transcribe_batch(engine, client, s, tone(62.0), speech::CloudService{"", "", [] { return false; }, nullptr});
    ASSERT_TRUE(text) << text.error().chain();
    const auto passes = take_pass_log();
    ASSERT_EQ(passes.size(), 3u) << setting;
    EXPECT_EQ(take_detection_count(), 1) << setting;
    EXPECT_EQ(std::count_if(passes.begin(), passes.end(), [](auto& p) { return p.detected; }), 1) << setting;
    for (const auto& p : passes) {
      EXPECT_EQ(p.language, "auto");
      EXPECT_NE(p.engine_language, "auto");
      EXPECT_EQ(p.engine_language, passes[0].engine_language);
    }
  }
  // A language that is set is never detected.
  s.stt_language = "EN-us";
  ASSERT_TRUE(speech::transcribe_batch(engine, client, s, tone(2.0), speech::CloudService{"", "", [] { return false; }, nullptr}));
  EXPECT_EQ(take_detection_count(), 0);
  EXPECT_EQ(take_pass_log().at(0).engine_language, "en");
}

TEST_F(Engine, TheFullPassHearsTheLanguageTheFastPassFound) {
  install("base");  // babbles, so the full pass runs
  ASSERT_TRUE(engine->transcription_task("base", tone(2.0), "", {}));
  const auto passes = take_pass_log();
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_TRUE(passes[0].detected);
  EXPECT_FALSE(passes[1].detected);
  EXPECT_EQ(passes[1].engine_language, passes[0].engine_language);
  EXPECT_EQ(take_detection_count(), 1);
}

// The generated models hear every sound as one language, which differs
// between seeds: 1 and 2 give two models of different languages.
TinyModelOptions one_word_seed(uint32_t seed) {
  TinyModelOptions o = one_word();
  o.seed = seed;
  return o;
}

TEST_F(Engine, ALaterRecordingReadsItsLanguageFromTheEncodingOfItsOwnPass) {
  install("base", one_word_seed(1));
  // Nothing detected yet: the language is detected ahead of the pass.
  ASSERT_TRUE(engine->transcription_task("base", tone(2.0), "", {}));
  const auto first = take_pass_log();
  ASSERT_EQ(first.size(), 1u);
  const std::string language = first[0].engine_language;
  EXPECT_EQ(probe->take_order(), (std::vector<std::string>{"detection", "pass " + language}));
  // Later recordings run in that language and detect it on what the pass
  // encoded: the audio goes through the encoder once.
  for (const char* setting : {"", "auto", "Multi"}) {
    auto text = engine->transcription_task("base", tone(1.5), setting, {});
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_EQ(probe->take_order(), (std::vector<std::string>{"pass " + language, "detection"})) << setting;
    const auto passes = take_pass_log();
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_TRUE(passes[0].detected);
    EXPECT_EQ(passes[0].language, "auto");
  }
  // A language that is set is neither guessed nor detected.
  ASSERT_TRUE(engine->transcription_task("base", tone(1.5), "de", {}));
  EXPECT_EQ(probe->take_order(), (std::vector<std::string>{"pass de"}));
}

TEST_F(Engine, ARecordingInAnotherLanguageIsTranscribedAgainInIt) {
  install("base", one_word_seed(1));
  install("small", one_word_seed(2));
  ASSERT_TRUE(engine->transcription_task("base", tone(2.0), "", {}));
  const std::string before = take_pass_log().at(0).engine_language;
  // What a detection ahead of a pass finds for the other model.
  speech::LanguageMemo memo;
  ASSERT_TRUE(engine->detect_language("small", tone(2.0), memo));
  ASSERT_TRUE(memo.code());
  const std::string other = *memo.code();
  ASSERT_NE(other, before) << "the two models must hear different languages";
  // That made `other` the last language found; a recording on base puts
  // `before` back.
  ASSERT_TRUE(engine->transcription_task("base", tone(2.0), "", {}));
  (void)take_pass_log();
  (void)probe->take_order();

  // The guess is wrong: the text is redone in the language detected, and the
  // recording's later passes take it.
  auto recording = std::make_shared<speech::LanguageMemo>();
  auto text = engine->transcription_task("small", tone(2.0), "", {}, {.language = recording});
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(probe->take_order(), (std::vector<std::string>{"pass " + before, "detection", "pass " + other}));
  const auto passes = take_pass_log();
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_TRUE(passes[0].detected);
  EXPECT_FALSE(passes[1].detected);
  EXPECT_EQ(recording->code(), std::optional<std::string>(other));
  // The next recording guesses right: one pass.
  ASSERT_TRUE(engine->transcription_task("small", tone(1.5), "", {}));
  EXPECT_EQ(probe->take_order(), (std::vector<std::string>{"pass " + other, "detection"}));
}

TEST_F(Engine, ARunStopsWhenAskedWhileWaitingOrRunning) {
  install("base", one_word());
  ASSERT_TRUE(engine->load("base"));
  // Stopped inside the engine: the check says go on when the pass begins and
  // stop when whisper.cpp's abort callback asks after the encoder. Its first
  // answer is slow, so the engine's next look (at most every 20 ms) is not
  // skipped.
  std::atomic<int> phase{0};  // 0: before the pass, 1: its first look, 2: later looks
  speech::RunOptions running;
  running.should_stop = [&] {
    if (phase == 0) return false;
    if (phase.exchange(2) == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    }
    return true;
  };
  probe->hold_passes(true);
  auto run = std::async(std::launch::async, [&] { return engine->transcription_task("base", tone(3.0), "en", {}, running); });
  const bool began = speechtest::wait_for([&] { return probe->pass_waiting(); });
  phase = 1;
  probe->hold_passes(false);
  ASSERT_TRUE(began);
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), std::string(speech::kRunStopped));
  EXPECT_EQ(phase.load(), 2);
  EXPECT_EQ(take_pass_log().size(), 1u);

  // Stopped while another run holds the engine: it never runs.
  take_pass_log();
  std::atomic<bool> stop{false};
  speech::RunOptions waiting;
  waiting.should_stop = [&] { return stop.load(); };
  std::future<support::Result<std::string>> queued;
  {
    auto turn = engine->take_turn();
    queued = std::async(std::launch::async, [&] { return engine->transcription_task("base", tone(1.0), "en", {}, waiting); });
    EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    stop = true;
    ASSERT_EQ(queued.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  auto q = queued.get();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text(), std::string(speech::kRunStopped));
  EXPECT_TRUE(take_pass_log().empty());
  // Without a stop the engine is free again.
  EXPECT_TRUE(engine->transcription_task("base", tone(1.0), "en", {}));
}

TEST_F(Engine, AnotherProcessHoldingTheEngineLockHoldsOurRun) {
  install("base", one_word());
  ASSERT_TRUE(engine->load("base"));
  const auto lock = dir.path() / "engine.lock";
  const auto ready = dir.path() / "holding";
  testsupport::SpawnedProcess holder(
      {"flock", "--exclusive", lock.string(), "sh", "-c", "touch " + ready.string() + "; exec sleep 60"});
  ASSERT_TRUE(speechtest::wait_for([&] { return std::filesystem::exists(ready); }));
  auto run = std::async(std::launch::async, [this] { return engine->transcription_task("base", tone(1.0), "en", {}); });
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
  EXPECT_TRUE(take_pass_log().empty());
  holder.kill_now();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(take_pass_log().size(), 1u);
}

TEST_F(Engine, QuitDuringASlowLoadDoesNotWaitForIt) {
  install("base", one_word());
  probe->hold_reads(true);
  std::thread preload([this] { engine->preload("base"); });
  const bool loading = speechtest::wait_for([this] { return probe->read_waiting(); });
  auto released = std::async(std::launch::async, [this] { engine->release(); });
  const auto status = released.wait_for(testsupport::scaled(std::chrono::seconds(1)));
  probe->hold_reads(false);
  preload.join();
  ASSERT_TRUE(loading);
  EXPECT_EQ(status, std::future_status::ready);
  // The load that was under way does not fill the emptied cache.
  EXPECT_EQ(engine->loaded_id(), std::nullopt);
}

// The window's thread sends every command: a deletion must not hold it
// while a model loads (seconds for the larger model). The command returns at
// once; the file goes once the load is done, and no load uses it meanwhile.
TEST_F(Engine, DeletingAModelDuringALoadDoesNotHoldTheCallingThread) {
  install("base", one_word());
  support::CommandTable table;
  speech::register_commands(table, engine, model_folder(), {});
  probe->hold_reads(true);
  std::thread load([this] { (void)engine->load("base"); });
  ASSERT_TRUE(speechtest::wait_for([this] { return probe->read_waiting(); }));

  auto answer = std::make_shared<std::promise<support::Answer>>();
  auto answered = answer->get_future();
  auto sent = std::async(std::launch::async, [&] {
    return support::dispatch(table, support::Call{"delete_model", {{"id", "base"}}, "main"},
                             [answer](support::Answer a) { answer->set_value(std::move(a)); });
  });
  const auto sent_status = sent.wait_for(testsupport::scaled(std::chrono::seconds(10)));
  const bool answered_early = answered.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  const bool file_early = std::filesystem::exists(model_file("base"));
  probe->hold_reads(false);
  load.join();
  ASSERT_EQ(sent_status, std::future_status::ready) << "the calling thread waited for the load";
  EXPECT_TRUE(sent.get());
  EXPECT_FALSE(answered_early) << "the file went while the load still read it";
  EXPECT_TRUE(file_early);
  ASSERT_EQ(answered.wait_for(testsupport::scaled(std::chrono::seconds(20))), std::future_status::ready);
  const auto result = answered.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->is_null());
  EXPECT_FALSE(std::filesystem::exists(model_file("base")));
  EXPECT_EQ(engine->loaded_id(), std::nullopt);
}

TEST_F(Engine, PreloadLeavesTheModelWarm) {
  install("base", one_word());
  engine->preload("base");
  auto model = engine->load("base");
  ASSERT_TRUE(model);
  EXPECT_TRUE((*model)->has_state());
  EXPECT_TRUE((*model)->warm());
  // The warm-up is no transcription.
  EXPECT_TRUE(take_pass_log().empty());
  ASSERT_TRUE(engine->transcription_task("base", tone(1.0), "en", {}));
  EXPECT_EQ(take_pass_log().size(), 1u);
}

}  // namespace
