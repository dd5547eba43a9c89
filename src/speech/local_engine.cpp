/*
 * Runs whisper.cpp transcription for one loaded model at a time. load keeps at most one
 * ModelContext in the loaded_ slot, frees the old model before opening a new one, and falls back
 * to base when a file fails to load. transcribe pads the clip, takes the engine turn and picks a
 * language: a fixed one, one already settled, a guess, or one found by a short detection run. It
 * then runs the pass on the engine thread. transcription_task runs a fast pass and adds a
 * full-size pass only when the fast text repeats itself.
 */
#include "speech/local_engine.hpp"

#include <ggml.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "speech/cpu_budget.hpp"
#include "speech/engine_rules.hpp"
#include "speech/engine_thread.hpp"
#include "speech/model_catalogue.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace speech {
namespace {

// Shared by every load failure and by a missing decoding state.
constexpr std::string_view kNoContext = "Failed to create a new whisper context.";

std::string could_not_load(std::string_view detail) {
  return "Could not load the speech model (" + std::string(detail) + "). Try downloading it again in Settings.";
}

whisper_context_params context_params() {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = true;
  p.flash_attn = true;
  p.gpu_device = 0;
  p.dtw_token_timestamps = false;
  p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  p.dtw_n_top = -1;
  p.dtw_aheads = {0, nullptr};
  p.dtw_mem_size = 128u * 1024u * 1024u;
  return p;
}

// Stops a run from inside the engine (its abort callback, called often by
// one engine thread): asks the caller's check at most every 20 ms.
struct RunStop {
  // stopped latches: once the check says stop, every later poll returns true without asking again,
  // so the encoder and abort callbacks agree.
  const StopCheck* check = nullptr;
  std::chrono::steady_clock::time_point next{};
  bool stopped = false;

  bool poll() {
    if (stopped) return true;
    // Having no check, or an empty std::function, never stops a run.
    if (!check || !*check) return false;
    const auto now = std::chrono::steady_clock::now();
    // next starts at the clock's epoch, so the first poll always asks the check.
    if (now < next) return false;
    next = now + std::chrono::milliseconds(20);
    stopped = (*check)();
    return stopped;
  }
};

// -3 is what this file passes for encode and decode failures; it falls through to the generic
// text.
std::string engine_error_text(int rc) {
  switch (rc) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default: return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(rc);
  }
}

// install_log_silencing points the library loggers here so their lines are discarded.
void drop_all(ggml_log_level, const char*, void*) {}

// A model file read through whisper.cpp's loader interface, so that an
// observer sees each tensor's read (a test holds them like a slow disk).
struct FileLoader {
  std::FILE* file = nullptr;
  bool failed = false;
  const std::function<void()>* before_read = nullptr;

  static size_t read(void* self, void* out, size_t size) {
    auto* f = static_cast<FileLoader*>(self);
    // The observer is called only for reads of 4096 bytes or more, so small reads skip it.
    if (size >= 4096 && f->before_read && *f->before_read) (*f->before_read)();
    const size_t got = std::fread(out, 1, size, f->file);
    // A short read is zero-filled and still reported as full size. Only a real stream error sets
    // failed, and eof then reports it.
    if (got < size) {
      std::memset(static_cast<char*>(out) + got, 0, size - got);
      f->failed = f->failed || std::ferror(f->file);
    }
    return size;
  }
  static bool eof(void* self) {
    auto* f = static_cast<FileLoader*>(self);
    return f->failed || std::feof(f->file);
  }
  static void close(void* self) {
    auto* f = static_cast<FileLoader*>(self);
    // The handle is nulled, so the close after loading does nothing whether or not the loader
    // already called this.
    if (f->file) std::fclose(f->file);
    f->file = nullptr;
  }
};

whisper_full_params pass_params(int threads) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = threads;
  // no_context keeps one run's text from being used as context for the next run.
  p.no_context = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.suppress_blank = true;
  return p;
}

std::vector<float> padded_copy(std::span<const float> samples) {
  std::vector<float> padded(samples.begin(), samples.end());
  // Shorter clips get trailing silence. Example: a 0.5 s clip of 8000 samples gets 9600 zeros to
  // reach 17600.
  if (padded.size() < kMinEngineSamples) padded.resize(kMinEngineSamples, 0.0f);
  return padded;
}

// Runs `work` on the engine thread. A throw from inside the engine leaves the
// model's decoding state unknown: it is dropped, and the next pass starts
// from a fresh one.
template <class F>
auto on_engine(ModelContext& model, F&& work) {
  try {
    return on_engine_thread(std::forward<F>(work));
  } catch (...) {
    // run_on_engine_thread waits for the work and rethrows, so the state is dropped only once the
    // engine thread is done with it.
    model.drop_state();
    throw;
  }
}

}  // namespace

ModelContext::~ModelContext() {
  drop_state();
  if (ctx_) whisper_free(ctx_);
}

whisper_state* ModelContext::state() {
  // The decoding state is created lazily on first use and kept until drop_state. A null ctx leaves
  // it null, and callers report that as an error.
  if (!state_ && ctx_) state_ = whisper_init_state(ctx_);
  return state_;
}

void ModelContext::drop_state() {
  if (state_) whisper_free_state(state_);
  state_ = nullptr;
}

std::optional<std::string> LanguageMemo::code() const {
  std::lock_guard lk(lock_);
  return code_;
}

void LanguageMemo::remember(const std::string& code) {
  std::lock_guard lk(lock_);
  // Only the first language sticks and later calls change nothing, so every pass that shares one
  // memo uses the same language.
  if (!code_) code_ = code;
}

LocalEngineParams local_engine_default_params(ModelFolder models) {
  LocalEngineParams p;
  // Zero threads makes pass_threads sample the machine anew on every pass through
  // engine_threads_now.
  p.threads = 0;
  p.models = std::move(models);
  p.lock_file = default_engine_lock_file();
  return p;
}

LocalEngine::LocalEngine(LocalEngineParams params) : params_(std::move(params)) {}

LocalEngine::~LocalEngine() = default;

std::optional<std::string> LocalEngine::last_language() const {
  std::lock_guard lk(language_lock_);
  return last_language_;
}

void LocalEngine::set_last_language(const std::string& code) {
  std::lock_guard lk(language_lock_);
  last_language_ = code;
}

int LocalEngine::pass_threads() const { return params_.threads > 0 ? params_.threads : engine_threads_now(); }

std::optional<EngineTurn> LocalEngine::take_turn(const StopCheck& should_stop) const {
  return take_engine_turn(params_.lock_file, should_stop);
}

namespace {

// One line an engine run: how the thread choice fared is what a slow report needs.
void log_engine_run(std::string_view what, int threads, std::chrono::steady_clock::time_point started) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  support::log("local_stt", std::string(what) + ", " + std::to_string(threads) + " threads, " +
                                std::to_string(ms.count()) + " ms");
}

}  // namespace

// On the engine thread, under TRANSCRIBE_LOCK: the language of `padded` at
// the given audio context.
// A first run computes the spectrogram and sets the state's audio context,
// and stops before the encoder; detection then encodes at that context
// instead of the full 30 s window the engine would use by itself.
support::Result<std::string> LocalEngine::detect_locked(whisper_context* ctx, whisper_state* state,
                                                        const std::vector<float>& padded, int audio_ctx,
                                                        int threads) const {
  whisper_full_params p = pass_params(threads);
  // The language is fixed so this first run does not start the engine's own detection.
  p.language = "en";
  p.audio_ctx = audio_ctx;
  p.encoder_begin_callback = [](whisper_context*, whisper_state*, void*) { return false; };
  const auto started = std::chrono::steady_clock::now();
  const int rc = whisper_full_with_state(ctx, state, p, padded.data(), static_cast<int>(padded.size()));
  if (rc != 0) return support::fail("speech recognition failed: " + engine_error_text(rc));
  // Encodes from offset 0, using the audio context the first run left in the state.
  if (whisper_encode_with_state(ctx, state, 0, threads) != 0)
    return support::fail("speech recognition failed: " + engine_error_text(-3));
  auto found = language_of_encoding(ctx, state, threads);
  log_engine_run("language detection", threads, started);
  return found;
}

// On the engine thread, under TRANSCRIBE_LOCK: the language of the audio the
// state's encoder last
// ran on, as the engine's own detection reads it: the most likely language
// token after the start of a transcript.
support::Result<std::string> LocalEngine::language_of_encoding(whisper_context* ctx, whisper_state* state,
                                                               int threads) const {
  const whisper_token sot = whisper_token_sot(ctx);
  // Decodes the lone start-of-transcript token. The logits then hold the next-token scores, which
  // include one score per language token.
  const int rc = whisper_decode_with_state(ctx, state, &sot, 1, 0, threads);
  // on_detection is called whether or not the decode succeeded.
  if (params_.on_detection) params_.on_detection();
  if (rc != 0) return support::fail("speech recognition failed: " + engine_error_text(-3));
  const float* logits = whisper_get_logits_from_state(state);
  int best = 0;
  // Takes the highest logit over language ids 0 to whisper_lang_max_id. The comparison is strict,
  // so a tie keeps the lower id.
  for (int id = 1; id <= whisper_lang_max_id(); ++id)
    if (logits[whisper_token_lang(ctx, id)] > logits[whisper_token_lang(ctx, best)]) best = id;
  return std::string(whisper_lang_str(best));
}

support::Result<SharedModel> LocalEngine::open_model_file(const std::filesystem::path& path) const {
  const std::string& text = path.native();
  if (!support::utf8_valid(text)) return support::fail("model path is not valid UTF-8");
  // An embedded NUL is refused before fopen, which would stop at it and open a different path.
  if (const size_t nul = text.find('\0'); nul != std::string::npos)
    return support::fail(could_not_load("A null byte was detected in a user-provided string. Index: " +
                                        std::to_string(nul)));
  FileLoader file;
  file.before_read = &params_.before_model_read;
  // The "e" mode flag asks glibc to open the file close-on-exec.
  file.file = std::fopen(text.c_str(), "rbe");
  if (!file.file) return support::fail(could_not_load(kNoContext));
  whisper_model_loader loader{&file, &FileLoader::read, &FileLoader::eof, &FileLoader::close};
  whisper_context* ctx = nullptr;
  try {
    ctx = whisper_init_with_params_no_state(&loader, context_params());
  } catch (const std::exception&) {
    ctx = nullptr;  // the loader threw on a damaged file
  }
  // The file is closed here whether or not a context was made.
  FileLoader::close(&file);
  if (!ctx) return support::fail(could_not_load(kNoContext));
  return std::make_shared<ModelContext>(ctx);
}

support::Result<SharedModel> LocalEngine::load(std::string_view id) {
  // load_lock_ serializes loads, so two models are never opened at once. slot_lock_ guards only
  // loaded_ and generation_, so loaded_id and release do not wait for a load in progress.
  std::lock_guard load(load_lock_);
  uint64_t generation = 0;
  {
    std::lock_guard slot(slot_lock_);
    if (loaded_ && loaded_->id == id) return loaded_->model;
    // The generation noted here lets keep detect a release that happened during the load. Such a
    // model is returned to the caller but not stored.
    generation = generation_;
  }
  const ModelFolder& models = params_.models;
  auto path = model_file_path(models, id);
  if (!path) return std::unexpected(path.error());
  // The id is validated through model_file_path before the install check, so a bad id fails with
  // that function's error.
  if (!is_model_installed(models, id)) return support::fail(std::string(kModelNotDownloaded));
  // Never hold two models at once.
  std::optional<Loaded> previous;
  {
    std::lock_guard slot(slot_lock_);
    // The old model is swapped out under the lock and freed outside it. A pass still holding its
    // SharedModel keeps that context alive until the pass ends.
    previous.swap(loaded_);
  }
  previous.reset();
  auto keep = [&](SharedModel model) {
    std::lock_guard slot(slot_lock_);
    if (generation_ == generation) loaded_ = Loaded{std::string(id), model};
    return model;
  };
  auto opened = open_model_file(*path);
  if (opened) return keep(*opened);
  // On failure, an installed base model is used instead, unless base is the model that failed.
  // keep stores base under the requested id, so the next load of that id returns base without
  // retrying the file.
  if (id != "base" && is_model_installed(models, "base")) {
    support::log("local_stt", std::string(id) + " failed to load (" + opened.error().chain() + "); using base");
    auto base_path = model_file_path(models, "base");
    if (!base_path) return std::unexpected(base_path.error());
    auto base = open_model_file(*base_path);
    if (!base) return std::unexpected(base.error());
    return keep(*base);
  }
  return std::unexpected(opened.error());
}

support::Result<std::string> LocalEngine::transcribe(std::string_view id, std::span<const float> samples,
                                                     std::string_view language,
                                                     const std::vector<std::string>& prompt_words, bool fast,
                                                     const RunOptions& options) {
  // Padding comes first, and every run of this call reads from this one copy.
  const std::vector<float> padded = padded_copy(samples);

  auto model = load(id);
  if (!model) return std::unexpected(model.error());

  if (language.find('\0') != std::string_view::npos) return support::fail("Language contains null byte");
  const std::string code = engine_language_code(language);
  const std::string prompt = join_prompt_words(prompt_words);
  if (prompt.find('\0') != std::string::npos) return support::fail("Initial prompt contains null byte");

  // The turn is held until transcribe returns, across detection and both runs, and before the
  // decoding state is created or used.
  auto turn = take_turn(options.should_stop);
  if (!turn) return support::fail(std::string(kRunStopped));
  // may_start is asked only after the wait for the turn, so a run queued behind others can still
  // be called off.
  if (options.may_start && !options.may_start()) return support::fail(std::string(kRunStopped));
  whisper_context* ctx = (*model)->get();
  whisper_state* state = (*model)->state();
  if (!state) return support::fail("speech model error: " + std::string(kNoContext));

  const int threads = pass_threads();
  // An audio context of 0 leaves the full pass at the engine's default context.
  const int audio_ctx = fast ? fast_audio_ctx(padded.size()) : 0;
  std::string engine_code = code;
  bool detected = false;
  std::optional<std::string> guess;  // a language to be checked on the pass's own encoding
  // When the setting is auto, the language is picked in this order. An English-only model gets
  // English. Next comes the language this task already settled in the memo. Next is the last
  // recording's language, used as a guess and checked on the pass's own encoding. Otherwise a
  // separate detection run goes first. Example: last language "de" and French audio: the run
  // decodes as German, detection finds "fr", and the text is redone in French.
  if (code == "auto") {
    if (!whisper_is_multilingual(ctx)) {
      engine_code = "en";  // a model of one language has nothing to detect
    } else if (auto known = options.language ? options.language->code() : std::nullopt) {
      engine_code = *known;
    } else if (auto last = last_language()) {
      guess = engine_code = *last;
      detected = true;
    } else {
      auto found = on_engine(**model, [&] { return detect_locked(ctx, state, padded, audio_ctx, threads); });
      if (!found) return std::unexpected(found.error());
      engine_code = *found;
      detected = true;
      // The found language is stored both in the engine and in the task's memo, so the full pass
      // and later recordings skip detection.
      set_last_language(engine_code);
      if (options.language) options.language->remember(engine_code);
    }
  }

  struct Watch {
    RunStop stop;
    int encodes = 0;  // encoder runs of the pass
  };
  // One engine run in `language`: its segments, or its error.
  auto run = [&](const std::string& language, bool detects) -> support::Result<std::vector<EngineSegment>> {
    // Each run gets a fresh Watch, so the encode count and the stop latch start over for a redo.
    Watch watch{RunStop{&options.should_stop}};
    whisper_full_params p = pass_params(threads);
    p.language = language.c_str();
    if (!prompt.empty()) p.initial_prompt = prompt.c_str();
    p.audio_ctx = audio_ctx;
    p.encoder_begin_callback = [](whisper_context*, whisper_state*, void* data) {
      auto* w = static_cast<Watch*>(data);
      ++w->encodes;
      // Returning false here stops the run before the encoder. The count tells detection
      // afterwards whether the clip was encoded in a single window.
      return !w->stop.poll();
    };
    p.encoder_begin_callback_user_data = &watch;
    // The abort callback is installed only when there is a stop check. The encoder callback is
    // always installed, because it also counts encodes.
    if (options.should_stop) {
      p.abort_callback = [](void* data) { return static_cast<Watch*>(data)->stop.poll(); };
      p.abort_callback_user_data = &watch;
    }
    // on_pass receives both the requested code and the language actually used for this run.
    if (params_.on_pass) params_.on_pass({fast, p.audio_ctx, padded.size(), code, language, detects, prompt});

    const auto started = std::chrono::steady_clock::now();
    const int rc = on_engine(
        **model, [&] { return whisper_full_with_state(ctx, state, p, padded.data(), static_cast<int>(padded.size())); });
    // A stop is reported as kRunStopped whatever rc is.
    if (watch.stop.stopped) return support::fail(std::string(kRunStopped));
    if (rc != 0) return support::fail("speech recognition failed: " + engine_error_text(rc));
    log_engine_run(fast ? "fast pass" : "full pass", threads, started);
    // Segments are copied out before the detection below, because detection reuses the same state.
    std::vector<EngineSegment> segments;
    const int n = whisper_full_n_segments_from_state(state);
    segments.reserve(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
      EngineSegment seg;
      seg.no_speech_prob = whisper_full_get_segment_no_speech_prob_from_state(state, i);
      // The text is only read for segments the filter keeps.
      if (seg.no_speech_prob <= kNoSpeechLimit) {
        // A null text pointer leaves text empty, and join_engine_segments turns that into an
        // error.
        if (const char* t = whisper_full_get_segment_text_from_state(state, i)) seg.text = t;
      }
      segments.push_back(std::move(seg));
    }
    // Only the first run on a guess detects. The redo passes false, and a language found by
    // detect_locked leaves guess empty.
    if (guess && detects) {
      // The language of the audio: from this run's encoder output when it
      // encoded the clip once, from the start (a clip the engine took in
      // several windows is detected on its first, as ahead of a pass).
      auto found = on_engine(**model, [&] {
        return watch.encodes == 1 ? language_of_encoding(ctx, state, threads)
                                  : detect_locked(ctx, state, padded, audio_ctx, threads);
      });
      if (!found) return std::unexpected(found.error());
      engine_code = *found;
      set_last_language(engine_code);
      if (options.language) options.language->remember(engine_code);
    }
    return segments;
  };

  auto segments = run(engine_code, detected);
  if (!segments) return std::unexpected(segments.error());
  // The guessed run may have updated engine_code. A mismatch means one more run without detection.
  if (guess && engine_code != *guess) {
    // Another language than the last recording's: the text is redone in it.
    segments = run(engine_code, false);
    if (!segments) return std::unexpected(segments.error());
  }
  return join_engine_segments(*segments);
}

support::Result<void> LocalEngine::detect_language(std::string_view id, std::span<const float> samples,
                                                   LanguageMemo& memo, const StopCheck& should_stop) {
  // Returns early when the memo already holds a language, both before loading and again after the
  // wait for the turn.
  if (memo.code()) return {};
  auto model = load(id);
  if (!model) return std::unexpected(model.error());
  const std::vector<float> padded = padded_copy(samples);
  auto turn = take_turn(should_stop);
  if (!turn) return support::fail(std::string(kRunStopped));
  if (memo.code()) return {};  // a pass got there first
  whisper_context* ctx = (*model)->get();
  // An English-only model leaves the memo empty, and transcribe then picks English by itself.
  if (!whisper_is_multilingual(ctx)) return {};
  whisper_state* state = (*model)->state();
  if (!state) return support::fail("speech model error: " + std::string(kNoContext));
  const int threads = pass_threads();
  auto found =
      on_engine(**model, [&] { return detect_locked(ctx, state, padded, fast_audio_ctx(padded.size()), threads); });
  if (!found) return std::unexpected(found.error());
  set_last_language(*found);
  memo.remember(*found);
  return {};
}

support::Result<std::string> LocalEngine::transcription_task(std::string_view id, std::span<const float> samples,
                                                             std::string_view language,
                                                             const std::vector<store::DictWord>& dictionary,
                                                             const RunOptions& options) {
  std::vector<std::string> words;
  // Dictionary words are trimmed, and empty ones are left out of the prompt.
  for (const auto& d : dictionary) {
    const auto w = support::trim_white_space(d.word);
    if (!w.empty()) words.emplace_back(w);
  }
  // The full pass hears the language the fast pass found.
  RunOptions run = options;
  // When the caller gives no memo, one is made here so that the full pass reuses the fast pass's
  // language. A caller's memo is shared through the pointer, not copied.
  if (!run.language) run.language = std::make_shared<LanguageMemo>();
  auto fast = transcribe(id, samples, language, words, true, run);
  if (!fast) return fast;
  // An error from the fast pass is returned as is. Only a fast text with a repeated run of three
  // or more words gets the full-size pass.
  if (!fast_text_repeats(*fast)) return fast;
  support::log("local_stt", "repeated words in the fast pass; transcribing again at full size");
  return transcribe(id, samples, language, words, false, run);
}

// One short pass on silence with a given language: makes the decoding state
// and pays the first pass's one-time costs before a user waits for one.
void LocalEngine::warm_up(const SharedModel& model) const {
  // The turn is taken before has_state is checked, so a pass running now finishes first, and a
  // state it made counts as warm.
  auto turn = take_turn();
  if (model->has_state()) return model->set_warm();
  whisper_state* state = model->state();
  if (!state) return model->set_warm();
  const std::vector<float> silence(kMinEngineSamples, 0.0f);
  whisper_full_params p = pass_params(pass_threads());
  p.language = "en";
  p.audio_ctx = fast_audio_ctx(silence.size());
  try {
    on_engine(*model,
              [&] { (void)whisper_full_with_state(model->get(), state, p, silence.data(), static_cast<int>(silence.size())); });
  } catch (...) {
    // a warm-up is only a head start; the state was dropped
  }
  // A failed warm-up still marks the model warm, so preload does not try it again.
  model->set_warm();
}

void LocalEngine::preload(const std::string& id) {
  // A model that is not installed is skipped without a log line.
  if (!is_model_installed(params_.models, id)) return;
  support::Result<SharedModel> loaded = support::fail("the model loader failed");
  try {
    // load may throw; a std::exception becomes a logged failure here instead of escaping preload.
    loaded = load(id);
  } catch (const std::exception& e) {
    loaded = support::fail(e.what());
  }
  if (!loaded) {
    support::log("local_stt", "preload failed: " + loaded.error().chain());
    return;
  }
  if (!(*loaded)->warm()) warm_up(*loaded);
}

support::Result<void> LocalEngine::with_model_dropped(std::string_view id,
                                                      const std::function<support::Result<void>()>& while_locked) {
  // load_lock_ is held through while_locked, so no load can reopen the model while the callback
  // works on its file. Only the named model is dropped; any other loaded model stays.
  std::lock_guard load(load_lock_);
  std::optional<Loaded> dropped;
  {
    std::lock_guard slot(slot_lock_);
    if (loaded_ && loaded_->id == id) dropped.swap(loaded_);
  }
  dropped.reset();
  return while_locked();
}

void LocalEngine::release() {
  std::optional<Loaded> dropped;
  {
    std::lock_guard slot(slot_lock_);
    dropped.swap(loaded_);
    // Bumping generation_ keeps a load running now from storing its model in the emptied slot.
    ++generation_;
  }
  // The context (when no run holds it) is freed here, outside the lock.
}

std::optional<std::string> LocalEngine::loaded_id() const {
  std::lock_guard slot(slot_lock_);
  if (!loaded_) return std::nullopt;
  return loaded_->id;
}

void install_log_silencing() {
  static std::once_flag once;
  // call_once makes repeated calls harmless. Both the whisper and the ggml loggers are pointed at
  // drop_all.
  std::call_once(once, [] {
    whisper_log_set(&drop_all, nullptr);
    ggml_log_set(&drop_all, nullptr);
  });
}

}  // namespace speech
