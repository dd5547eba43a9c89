#pragma once
// The on-device recogniser: whisper.cpp on a downloaded model. Holds the one
// cached loaded model (LOADED_MODEL) and the lock that keeps engine runs from
// overlapping (TRANSCRIBE_LOCK). A transcription is a fast pass with an audio
// context shortened to the clip, repeated at full size when the fast text
// repeats itself.
//
// Threads: every function here blocks; callers run them on the runtime's
// blocking pool (transcriptions) or a thread of their own (preload).
// LOADED_MODEL is held for a whole load, TRANSCRIBE_LOCK for a whole engine
// run, never both at once.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/settings.hpp"
#include "support/error.hpp"

struct whisper_context;

namespace speech {

// One loaded whisper.cpp context, freed with the last reference.
class ModelContext {
 public:
  explicit ModelContext(whisper_context* ctx) : ctx_(ctx) {}
  ~ModelContext();
  ModelContext(const ModelContext&) = delete;
  ModelContext& operator=(const ModelContext&) = delete;
  whisper_context* get() const { return ctx_; }

 private:
  whisper_context* ctx_;
};
using SharedModel = std::shared_ptr<ModelContext>;

inline constexpr std::string_view kModelNotDownloaded =
    "The on-device speech model isn't downloaded yet. Open Settings \u2192 General \u2192 Manage models and click "
    "Download (one time, free).";

// Opens a model file with the engine's context parameters.
support::Result<SharedModel> open_model_file(const std::filesystem::path& path);

// The cached context for `id`, or a fresh load that replaces the cache. A
// damaged model other than `base` falls back to an installed `base` (cached
// under the id asked for) with a diagnostic line.
support::Result<SharedModel> load_local_model(std::string_view id);

// One pass over `samples` (padded to 1.1 s): fast with the shortened audio
// context, or full size.
support::Result<std::string> transcribe_local(std::string_view id, std::span<const float> samples,
                                              std::string_view language, const std::vector<std::string>& prompt_words,
                                              bool fast);

// The fast pass, and the full pass when the fast text repeats itself.
support::Result<std::string> local_transcription_task(std::string_view id, std::span<const float> samples,
                                                      std::string_view language,
                                                      const std::vector<store::DictWord>& dictionary);

// Loads an installed model into the cache; a failure is only a diagnostic.
void preload_model_thread(const std::string& id);

// Empties the cache when it holds `id` and runs `while_locked` under
// LOADED_MODEL, so no load of that model can start meanwhile (deletion).
support::Result<void> with_model_dropped(std::string_view id, const std::function<support::Result<void>()>& while_locked);

// Empties the cache whatever it holds (exit). Contexts still used by a run
// are freed when that run ends.
void release_loaded_model();

// The id the cache holds, if any.
std::optional<std::string> loaded_model_id();

// Installs log callbacks that drop every message of whisper.cpp and ggml.
// Once per process; later calls do nothing.
void install_log_silencing();

namespace testing {
// Engine threads (0: the machine's count, at most 8). Tests on a loaded
// machine use one thread: ggml's spinning workers crawl when oversubscribed.
void set_engine_threads(int n);
// What each engine run was asked, recorded for tests that check the passes
// on a real model.
struct PassRecord {
  bool fast = false;
  int audio_ctx = 0;
  size_t samples = 0;  // after padding
  std::string language;
  std::string prompt;  // empty: none set
};
void record_passes(bool on);
std::vector<PassRecord> take_pass_log();
}  // namespace testing

}  // namespace speech
