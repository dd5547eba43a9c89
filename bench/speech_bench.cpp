// Speech recognition on the generated model, on the same 30 s of speech
// (espeak-ng sentences with pauses):
//  1. our engine's transcription time divided by a bare whisper_full call
//     with the same parameters on an already loaded model (goal <= 1.05);
//  2. the time from the last sample of a live recording to the final text
//     with live segmentation on, divided by the same with the whole
//     recording transcribed at its end (goal well under 0.5).
//  3. with QUILLORA_BENCH_MODEL naming a model file (e.g. one of the real
//     `base` dimensions): one pass on the first 5 s of speech, idle and beside
//     two busy threads of another program: the engine as it was (a state per
//     pass, automatic detection at the full context, min(cores, 8) threads),
//     the engine now (a recording's first pass, which detects the language,
//     and a later one, which knows it), each divided by a bare fast pass with
//     the language given; and the engine now busy / idle.
//  4. with the same model: a short dictation ("Send it now.") with an
//     automatic language, the language detected ahead of the pass (a
//     recording when none was ever found) against the pass that reads it
//     from its own encoding (a later one) and the language given, each
//     divided by a bare fast pass with the language given (goal: 1.2 x bare
//     + 150 ms), rounds interleaved.
// The generated model's text means nothing; the timings are what count.
// Run: build/<dir>/bench/bench_speech [rounds] [speed] [threads]
//   rounds:  repetitions of each measurement (default 5; median reported)
//   speed:   how much faster than real time the live recording is played
//            (default 1)
//   threads: engine threads (default 1; 0 = the application's own choice,
//            the CPUs free at the start). ggml's workers spin
//            while they wait, so on a machine busy with other work more
//            threads make every pass slower and the figures noisy.
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/channel.hpp"
#include "speech/batch.hpp"
#include "speech/engine_rules.hpp"
#include "speech/cpu_budget.hpp"
#include "speech/local_engine.hpp"
#include "speech/model_catalogue.hpp"
#include "speech/stream_transcription.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "support/virtual_mic.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 16-bit mono WAV samples as floats (the header is the 44 bytes sox writes).
std::vector<float> read_wav(const std::filesystem::path& p) {
  const std::string bytes = testsupport::read_all(p);
  std::vector<float> out;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    const int16_t v = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

// 30 s of speech: sentences with half a second of silence between them, the
// last one ending 0.2 s before the end (a key released right after the last
// word), silence before the first one making up the rest.
std::vector<float> thirty_seconds_of_speech(const std::filesystem::path& dir) {
  constexpr size_t kTotal = 480000, kGap = 8000, kTail = 3200;
  const char* sentences[] = {
      "The quick brown fox jumps over the lazy dog.",
      "Please send the quarterly report to the whole team before Friday.",
      "We should meet again next week to talk about the new design.",
      "It was raining all morning, so the picnic moved indoors.",
      "Remember to buy milk, bread, eggs and a few apples on the way home.",
      "The train to the city leaves at a quarter past eight.",
      "Thank you all for coming, and have a lovely evening.",
      "Could you turn the music down a little, please?",
  };
  std::vector<float> body;
  for (const char* text : sentences) {
    const auto wav = testsupport::speech_wav(text, dir, "s" + std::to_string(body.size()) + ".wav");
    if (wav.empty()) break;
    const auto s = read_wav(wav);
    if (body.size() + kGap + s.size() + kTail > kTotal) break;
    if (!body.empty()) body.insert(body.end(), kGap, 0.0f);
    body.insert(body.end(), s.begin(), s.end());
  }
  if (body.empty()) {
    std::fprintf(stderr, "espeak-ng or sox is missing: using tones with pauses instead\n");
    for (size_t i = 0; i < 440000; ++i) body.push_back((i / 40000) % 2 ? 0.0f : 0.3f * std::sin(i * 0.07f));
  }
  std::vector<float> out(kTotal - kTail - body.size(), 0.0f);
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), kTail, 0.0f);
  return out;
}

// whisper.cpp's own parameters set as our fast pass sets them.
whisper_full_params bare_fast_params(const std::vector<float>& samples, int threads, const char* language) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = threads;
  p.no_context = true;
  p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.suppress_blank = true;
  p.language = language;
  p.audio_ctx = speech::fast_audio_ctx(samples.size());
  return p;
}

// The bare engine call with the parameters our fast pass uses.
double bare_whisper_full(whisper_context* ctx, const std::vector<float>& samples, int threads) {
  const auto t0 = Clock::now();
  whisper_state* st = whisper_init_state(ctx);
  const whisper_full_params p = bare_fast_params(samples, threads, "auto");
  const int rc = whisper_full_with_state(ctx, st, p, samples.data(), static_cast<int>(samples.size()));
  const int n = whisper_full_n_segments_from_state(st);
  for (int i = 0; i < n; ++i) {
    (void)whisper_full_get_segment_no_speech_prob_from_state(st, i);
    (void)whisper_full_get_segment_text_from_state(st, i);
  }
  whisper_free_state(st);
  if (rc != 0) std::fprintf(stderr, "whisper_full failed: %d\n", rc);
  return ms_since(t0);
}

int engine_threads(int asked) { return asked > 0 ? asked : speech::engine_threads_now(); }

// One pass as the engine made it before it shared the machine: a new state,
// automatic detection at the full context, min(online processors, 8) threads.
double old_engine_pass(whisper_context* ctx, const std::vector<float>& samples) {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const int threads = online <= 0 ? 4 : static_cast<int>(std::min<long>(online, 8));
  return bare_whisper_full(ctx, samples, threads);
}

// A bare fast pass with the language given on a state made beforehand.
double bare_fast_pass(whisper_context* ctx, whisper_state* st, const std::vector<float>& samples, int threads) {
  const auto t0 = Clock::now();
  const whisper_full_params p = bare_fast_params(samples, threads, "en");
  if (whisper_full_with_state(ctx, st, p, samples.data(), static_cast<int>(samples.size())) != 0)
    std::fprintf(stderr, "whisper_full failed\n");
  return ms_since(t0);
}

// The model's id in the engine's folder: ggml-<id>.bin.
std::string model_id(const std::filesystem::path& model) { return model.stem().string().substr(5); }

// The model loaded in `engine` and, beside it, bare; null (and said) when
// either did not load.
whisper_context* load_beside(speech::LocalEngine& engine, const std::filesystem::path& model) {
  whisper_context* bare = whisper_init_from_file_with_params_no_state(model.c_str(), whisper_context_default_params());
  if (!bare || !engine.load(model_id(model))) {
    std::fprintf(stderr, "%s did not load\n", model.c_str());
    if (bare) whisper_free(bare);
    return nullptr;
  }
  return bare;
}

// Case 3: the engine beside other busy programs, on a model of real size.
void contention(const std::filesystem::path& model, const std::vector<float>& clip, int rounds) {
  // The application's own engine: the machine's thread count.
  speech::LocalEngine engine(speech::local_engine_default_params({.dir = model.parent_path(), .installed_bytes = 1}));
  const std::string id = model_id(model);
  whisper_context* bare = load_beside(engine, model);
  if (!bare) return;
  whisper_state* bare_state = whisper_init_state(bare);
  const int threads = speech::engine_threads_now();
  std::printf("\n%s, %.1f s clip, engine threads now %d (before: %ld)\n", model.filename().c_str(),
              static_cast<double>(clip.size()) / 16000.0, threads, std::min<long>(sysconf(_SC_NPROCESSORS_ONLN), 8));
  (void)bare_fast_pass(bare, bare_state, clip, threads);  // warm both
  (void)engine.transcription_task(id, clip, "en", {});
  double idle_first = 0;
  for (const bool busy : {false, true}) {
    std::vector<testsupport::SpawnedProcess> load;
    if (busy) {
      for (int i = 0; i < 2; ++i) load.emplace_back(std::vector<std::string>{"sh", "-c", "while :; do :; done"});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::vector<double> bare_ms, old_ms, first_ms, later_ms;
    for (int r = 0; r < rounds; ++r) {
      bare_ms.push_back(bare_fast_pass(bare, bare_state, clip, threads));
      old_ms.push_back(old_engine_pass(bare, clip));
      auto memo = std::make_shared<speech::LanguageMemo>();
      speech::RunOptions run;
      run.language = memo;
      auto t0 = Clock::now();
      auto first = engine.transcription_task(id, clip, "", {}, run);
      first_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      auto later = engine.transcription_task(id, clip, "", {}, run);
      later_ms.push_back(ms_since(t0));
      if (!first || !later) std::fprintf(stderr, "engine failed\n");
    }
    const double b = median(bare_ms);
    std::printf("%s: bare fast pass %.0f ms; before %.0f ms (x%.2f); now, first pass %.0f ms (x%.2f), later pass "
                "%.0f ms (x%.2f)\n",
                busy ? "two busy threads" : "idle", b, median(old_ms), median(old_ms) / b, median(first_ms),
                median(first_ms) / b, median(later_ms), median(later_ms) / b);
    if (!busy) idle_first = median(first_ms);
    else std::printf("now, busy / idle: %.2f (goal <= 1.6)\n", median(first_ms) / idle_first);
  }
  whisper_free_state(bare_state);
  whisper_free(bare);
}

// Case 4: a short dictation with an automatic language, on a model of real size.
void short_dictation(const std::filesystem::path& model, const std::filesystem::path& dir, int rounds) {
  const auto wav = testsupport::speech_wav("Send it now.", dir, "short.wav");
  if (wav.empty()) return;
  // The moment of silence a recording starts with, the words, the 0.2 s
  // before the key comes up.
  std::vector<float> clip(4800, 0.0f);
  const auto words = read_wav(wav);
  clip.insert(clip.end(), words.begin(), words.end());
  clip.insert(clip.end(), 3200, 0.0f);
  const int threads = speech::engine_threads_now();
  speech::LocalEngineParams params = speech::local_engine_default_params({.dir = model.parent_path(), .installed_bytes = 1});
  params.threads = threads;  // the same count on every side
  speech::LocalEngine engine(params);
  const std::string id = model_id(model);
  whisper_context* bare = load_beside(engine, model);
  if (!bare) return;
  whisper_state* bare_state = whisper_init_state(bare);
  (void)bare_fast_pass(bare, bare_state, clip, threads);  // warm both; the engine now knows a language
  (void)engine.transcription_task(id, clip, "", {});
  std::vector<double> bare_ms, ahead_ms, own_ms, given_ms;
  for (int r = 0; r < rounds; ++r) {
    bare_ms.push_back(bare_fast_pass(bare, bare_state, clip, threads));
    auto memo = std::make_shared<speech::LanguageMemo>();
    speech::RunOptions run;
    run.language = memo;
    auto t0 = Clock::now();
    const bool ahead = engine.detect_language(id, clip, *memo) && engine.transcription_task(id, clip, "", {}, run);
    ahead_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    const bool own = engine.transcription_task(id, clip, "", {}).has_value();
    own_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    const bool given = engine.transcription_task(id, clip, "en", {}).has_value();
    given_ms.push_back(ms_since(t0));
    if (!ahead || !own || !given) std::fprintf(stderr, "engine failed\n");
  }
  const double b = median(bare_ms), limit = 1.2 * b + 150;
  std::printf("\n%s, short dictation (%.1f s), %d threads: bare fast pass, language given %.0f ms; language detected "
              "ahead %.0f ms (x%.2f, %.2f of the goal); read from the pass's own encoding %.0f ms (x%.2f, %.2f of the "
              "goal); language given %.0f ms (x%.2f)\n",
              model.filename().c_str(), static_cast<double>(clip.size()) / 16000.0, threads, b, median(ahead_ms),
              median(ahead_ms) / b, median(ahead_ms) / limit, median(own_ms), median(own_ms) / b,
              median(own_ms) / limit, median(given_ms), median(given_ms) / b);
  whisper_free_state(bare_state);
  whisper_free(bare);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double speed = argc > 2 ? std::max(0.1, std::atof(argv[2])) : 1.0;
  const int threads = engine_threads(argc > 3 ? std::max(0, std::atoi(argv[3])) : 1);
  setenv("GGML_NO_BACKTRACE", "1", 1);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  speech::install_log_silencing();

  testsupport::TempDir dir;
  testsupport::TinyModelOptions model;
  model.one_word = true;  // one pass per clip, so both sides do the same work
  testsupport::write_tiny_model(dir.path() / "models" / "ggml-base.bin", model);
  const auto speech_samples = thirty_seconds_of_speech(dir.path());
  // The generated model counts as installed.
  speech::LocalEngineParams params = speech::local_engine_default_params({.dir = dir.path() / "models", .installed_bytes = 1});
  params.threads = threads;
  const auto engine = std::make_shared<speech::LocalEngine>(params);
  std::printf("generated model, 30 s of speech, %d engine threads, %d rounds\n", threads, rounds);

  // 1. Engine overhead.
  whisper_context* bare = whisper_init_from_file_with_params_no_state(
      (dir.path() / "models" / "ggml-base.bin").c_str(), whisper_context_default_params());
  if (!bare || !engine->load("base")) {
    std::fprintf(stderr, "the generated model did not load\n");
    return 1;
  }
  (void)bare_whisper_full(bare, speech_samples, threads);  // warm both
  (void)engine->transcription_task("base", speech_samples, "", {});
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    theirs.push_back(bare_whisper_full(bare, speech_samples, threads));
    const auto t0 = Clock::now();
    auto text = engine->transcription_task("base", speech_samples, "", {});
    ours.push_back(ms_since(t0));
    if (!text) std::fprintf(stderr, "engine failed: %s\n", text.error().chain().c_str());
  }
  whisper_free(bare);
  const double engine_ratio = median(ours) / median(theirs);
  std::printf("engine: ours %.1f ms, bare whisper_full %.1f ms, ratio %.3f (goal <= 1.05)\n", median(ours),
              median(theirs), engine_ratio);

  // 2. Time to the final text after the last sample.
  support::HttpClient client;
  store::Settings settings;
  settings.stt_provider = store::SttProvider::Local;
  settings.local_model = "base";
  const speech::CloudService device_only{"", "", [] { return false; }, nullptr};
  const size_t block = 441;  // about 27 ms, as a device delivers
  const auto block_time = std::chrono::duration<double>(static_cast<double>(block) / 16000.0 / speed);
  std::vector<double> live, batch;
  for (int r = 0; r < rounds; ++r) {
    auto [tx, rx] = support::make_channel<std::vector<float>>();
    auto task = speech::spawn_stream_task(engine, settings, client, std::move(rx), device_only);
    auto next = Clock::now();
    for (size_t p = 0; p < speech_samples.size(); p += block) {
      next += std::chrono::duration_cast<Clock::duration>(block_time);
      std::this_thread::sleep_until(next);
      tx.send(std::vector<float>(speech_samples.begin() + p,
                                 speech_samples.begin() + std::min(speech_samples.size(), p + block)));
    }
    const auto last_sample = Clock::now();
    tx.reset();
    const auto& streamed = task.result().get();
    live.push_back(ms_since(last_sample));
    if (!streamed) std::fprintf(stderr, "stream failed: %s\n", streamed.error().chain().c_str());

    const auto t0 = Clock::now();
    auto whole = speech::transcribe_batch(engine, client, settings, speech_samples, device_only);
    batch.push_back(ms_since(t0));
    if (!whole) std::fprintf(stderr, "batch failed: %s\n", whole.error().chain().c_str());
  }
  const double live_ratio = median(live) / median(batch);
  std::printf("last sample to text: live segmentation %.1f ms, whole recording at the end %.1f ms, ratio %.3f "
              "(goal well under 0.5)\n",
              median(live), median(batch), live_ratio);

  // 3. A model of real size beside other busy programs.
  if (const char* model = std::getenv("QUILLORA_BENCH_MODEL")) {
    // The first 5 s that hold speech, as a short dictation would.
    size_t from = 0;
    while (from < speech_samples.size() && std::fabs(speech_samples[from]) < 0.02f) ++from;
    from = from > 3200 ? from - 3200 : 0;
    const size_t to = std::min(speech_samples.size(), from + 80000);
    contention(model, std::vector<float>(speech_samples.begin() + from, speech_samples.begin() + to), rounds);
    short_dictation(model, dir.path(), rounds);
  }
  return 0;
}
