#include "speech/local_engine.hpp"

#include <ggml.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "speech/engine_rules.hpp"
#include "speech/model_catalogue.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace speech {
namespace {

constexpr std::string_view kNoContext = "Failed to create a new whisper context.";

struct LoadedModel {
  std::string id;
  SharedModel model;
};

// LOADED_MODEL: held for a whole load, so loads of any id run one at a time.
std::mutex g_loaded_lock;
std::optional<LoadedModel> g_loaded;

// TRANSCRIBE_LOCK: held around each engine run.
std::mutex g_transcribe_lock;

std::atomic<int> g_thread_override{0};

std::atomic<bool> g_record_passes{false};
std::mutex g_pass_log_lock;
std::vector<testing::PassRecord> g_pass_log;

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

int engine_threads() {
  if (const int n = g_thread_override.load(); n > 0) return n;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 0) return 4;
  return static_cast<int>(std::min<long>(online, 8));
}

std::string engine_error_text(int rc) {
  switch (rc) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default: return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(rc);
  }
}

void drop_all(ggml_log_level, const char*, void*) {}

// Frees a decoding state whatever way the pass ends.
struct StateGuard {
  whisper_state* state;
  ~StateGuard() {
    if (state) whisper_free_state(state);
  }
};

}  // namespace

ModelContext::~ModelContext() {
  if (ctx_) whisper_free(ctx_);
}

support::Result<SharedModel> open_model_file(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!support::utf8_valid(text)) return support::fail("model path is not valid UTF-8");
  if (const size_t nul = text.find('\0'); nul != std::string::npos)
    return support::fail(could_not_load("A null byte was detected in a user-provided string. Index: " +
                                        std::to_string(nul)));
  whisper_context* ctx = nullptr;
  try {
    ctx = whisper_init_from_file_with_params_no_state(text.c_str(), context_params());
  } catch (const std::exception&) {
    ctx = nullptr;  // the loader threw on a damaged file
  }
  if (!ctx) return support::fail(could_not_load(kNoContext));
  return std::make_shared<ModelContext>(ctx);
}

support::Result<SharedModel> load_local_model(std::string_view id) {
  std::lock_guard lk(g_loaded_lock);
  if (g_loaded && g_loaded->id == id) return g_loaded->model;
  auto path = model_file_path(id);
  if (!path) return std::unexpected(path.error());
  if (!is_model_installed(id)) return support::fail(std::string(kModelNotDownloaded));
  // Never hold two models at once.
  g_loaded.reset();
  auto opened = open_model_file(*path);
  if (opened) {
    g_loaded = LoadedModel{std::string(id), *opened};
    return *opened;
  }
  if (id != "base" && is_model_installed("base")) {
    support::log("local_stt", std::string(id) + " failed to load (" + opened.error().chain() + "); using base");
    auto base_path = model_file_path("base");
    if (!base_path) return std::unexpected(base_path.error());
    auto base = open_model_file(*base_path);
    if (!base) return std::unexpected(base.error());
    g_loaded = LoadedModel{std::string(id), *base};
    return *base;
  }
  return std::unexpected(opened.error());
}

support::Result<std::string> transcribe_local(std::string_view id, std::span<const float> samples,
                                              std::string_view language, const std::vector<std::string>& prompt_words,
                                              bool fast) {
  std::vector<float> padded(samples.begin(), samples.end());
  if (padded.size() < kMinEngineSamples) padded.resize(kMinEngineSamples, 0.0f);

  auto model = load_local_model(id);
  if (!model) return std::unexpected(model.error());
  StateGuard state{whisper_init_state((*model)->get())};
  if (!state.state) return support::fail("speech model error: " + std::string(kNoContext));

  if (language.find('\0') != std::string_view::npos) return support::fail("Language contains null byte");
  const std::string code = engine_language_code(language);
  const std::string prompt = join_prompt_words(prompt_words);
  if (prompt.find('\0') != std::string::npos) return support::fail("Initial prompt contains null byte");

  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = engine_threads();
  p.no_context = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.suppress_blank = true;
  p.language = code.c_str();
  if (!prompt.empty()) p.initial_prompt = prompt.c_str();
  p.audio_ctx = fast ? fast_audio_ctx(padded.size()) : 0;
  if (g_record_passes) {
    std::lock_guard lk(g_pass_log_lock);
    g_pass_log.push_back({fast, p.audio_ctx, padded.size(), code, prompt});
  }

  std::lock_guard run(g_transcribe_lock);
  const int rc = whisper_full_with_state((*model)->get(), state.state, p, padded.data(), static_cast<int>(padded.size()));
  if (rc != 0) return support::fail("speech recognition failed: " + engine_error_text(rc));
  std::vector<EngineSegment> segments;
  const int n = whisper_full_n_segments_from_state(state.state);
  segments.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    EngineSegment seg;
    seg.no_speech_prob = whisper_full_get_segment_no_speech_prob_from_state(state.state, i);
    // The text is only read for segments the filter keeps.
    if (seg.no_speech_prob <= kNoSpeechLimit) {
      if (const char* t = whisper_full_get_segment_text_from_state(state.state, i)) seg.text = t;
    }
    segments.push_back(std::move(seg));
  }
  return join_engine_segments(segments);
}

support::Result<std::string> local_transcription_task(std::string_view id, std::span<const float> samples,
                                                      std::string_view language,
                                                      const std::vector<store::DictWord>& dictionary) {
  std::vector<std::string> words;
  for (const auto& d : dictionary) {
    const auto w = trim_white(d.word);
    if (!w.empty()) words.emplace_back(w);
  }
  auto fast = transcribe_local(id, samples, language, words, true);
  if (!fast) return fast;
  if (!fast_text_repeats(*fast)) return fast;
  support::log("local_stt", "repeated words in the fast pass; transcribing again at full size");
  return transcribe_local(id, samples, language, words, false);
}

void preload_model_thread(const std::string& id) {
  if (!is_model_installed(id)) return;
  support::Result<SharedModel> loaded = support::fail("the model loader failed");
  try {
    loaded = load_local_model(id);
  } catch (const std::exception& e) {
    loaded = support::fail(e.what());
  }
  if (!loaded) support::log("local_stt", "preload failed: " + loaded.error().chain());
}

support::Result<void> with_model_dropped(std::string_view id,
                                         const std::function<support::Result<void>()>& while_locked) {
  std::lock_guard lk(g_loaded_lock);
  if (g_loaded && g_loaded->id == id) g_loaded.reset();
  return while_locked();
}

void release_loaded_model() {
  std::optional<LoadedModel> dropped;
  {
    std::lock_guard lk(g_loaded_lock);
    dropped.swap(g_loaded);
  }
  // The context (when no run holds it) is freed here, outside the lock.
}

std::optional<std::string> loaded_model_id() {
  std::lock_guard lk(g_loaded_lock);
  if (!g_loaded) return std::nullopt;
  return g_loaded->id;
}

void install_log_silencing() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(&drop_all, nullptr);
    ggml_log_set(&drop_all, nullptr);
  });
}

namespace testing {

void set_engine_threads(int n) { g_thread_override = n; }

void record_passes(bool on) { g_record_passes = on; }

std::vector<PassRecord> take_pass_log() {
  std::lock_guard lk(g_pass_log_lock);
  return std::exchange(g_pass_log, {});
}

}  // namespace testing

}  // namespace speech
