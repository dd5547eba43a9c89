#pragma once
// The on-device recogniser: whisper.cpp on a downloaded model. A LocalEngine
// holds the one cached loaded model (LOADED_MODEL); TRANSCRIBE_LOCK keeps
// engine runs from overlapping. A transcription is a fast pass with an audio
// context shortened to the clip, repeated at full size when the fast text
// repeats itself.
//
// Threads: every function here blocks; callers run them on the runtime's
// blocking pool (transcriptions) or a thread of their own (preload).
// Loads run one at a time; the cache slot itself is only locked briefly, so
// emptying it never waits for a load. TRANSCRIBE_LOCK is taken in arrival
// order and, through a lock file, also keeps the engine runs of other
// processes on this machine (the local back end) from overlapping ours.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/engine_lock.hpp"
#include "speech/model_catalogue.hpp"
#include "store/settings.hpp"
#include "support/error.hpp"

struct whisper_context;
struct whisper_state;

namespace speech {

// One loaded whisper.cpp context, freed with the last reference, and the one
// decoding state its passes share (creating a state costs 100-160 ms, so it
// is made once and reused; only touched under TRANSCRIBE_LOCK).
class ModelContext {
 public:
  explicit ModelContext(whisper_context* ctx) : ctx_(ctx) {}
  ~ModelContext();
  ModelContext(const ModelContext&) = delete;
  ModelContext& operator=(const ModelContext&) = delete;
  whisper_context* get() const { return ctx_; }

  // Under TRANSCRIBE_LOCK: the shared state, created on first use (null when
  // the engine cannot make one); dropped after a pass that threw.
  whisper_state* state();
  void drop_state();
  bool has_state() const { return state_ != nullptr; }
  // True once the preload's warm-up pass has ended.
  bool warm() const { return warm_.load(); }
  void set_warm() { warm_ = true; }

 private:
  whisper_context* ctx_;
  whisper_state* state_ = nullptr;
  std::atomic<bool> warm_{false};
};
using SharedModel = std::shared_ptr<ModelContext>;

inline constexpr std::string_view kModelNotDownloaded =
    "The on-device speech model isn't downloaded yet. Open Settings \u2192 General \u2192 Manage models and click "
    "Download (one time, free).";

// The language of one recording when the setting is automatic: detected once
// (ahead of the first pass or by it) and handed to every later pass.
class LanguageMemo {
 public:
  std::optional<std::string> code() const;
  // Keeps the first code it is given.
  void remember(const std::string& code);

 private:
  mutable std::mutex lock_;
  std::optional<std::string> code_;
};

// A StopCheck that says stop ends the run with kRunStopped.
inline constexpr std::string_view kRunStopped = "The transcription was stopped";

// What a caller may add to a run: the recording's language memo and a way to
// stop it (an abandoned request, a stream given up on).
struct RunOptions {
  std::shared_ptr<LanguageMemo> language;
  StopCheck should_stop;
  // Asked once the run holds the engine, before each pass: false ends the
  // run there (kRunStopped), so a caller can tell a pass that began from one
  // that never will.
  std::function<bool()> may_start;
};

// What one engine pass was asked, told to an observer.
struct PassRecord {
  bool fast = false;
  int audio_ctx = 0;
  size_t samples = 0;  // after padding
  std::string language;         // the language rule's code ("auto" included)
  std::string engine_language;  // what the engine was given
  bool detected = false;        // this pass detected the language itself
  std::string prompt;           // empty: none set
};

// How a LocalEngine runs, fixed when it is made.
struct LocalEngineParams {
  // Engine threads of each pass; 0: chosen for each pass from the CPUs that
  // are free when it starts (engine_threads_now).
  int threads = 0;
  // Where the models load from (none: every load fails with kModelsDirUnset).
  ModelFolder models;
  // The file whose lock keeps engine runs of several processes apart.
  std::filesystem::path lock_file;
  // Observers (empty: none): each pass, each language detection (by a pass
  // or ahead of one), and each read of a tensor's data from a model file
  // (called before the read, on the loading thread).
  std::function<void(const PassRecord&)> on_pass;
  std::function<void()> on_detection;
  std::function<void()> before_model_read;
};

// Threads chosen per pass and the lock file in the user's runtime folder,
// on `models`.
LocalEngineParams local_engine_default_params(ModelFolder models = {});

// The on-device recogniser: one cached loaded model (LOADED_MODEL) and the
// runs on it. Made once by the setup step (or a test) and handed to what
// transcribes.
class LocalEngine {
 public:
  explicit LocalEngine(LocalEngineParams params = local_engine_default_params());
  ~LocalEngine();
  LocalEngine(const LocalEngine&) = delete;
  LocalEngine& operator=(const LocalEngine&) = delete;

  const LocalEngineParams& params() const { return params_; }

  // Waits for the engine (TRANSCRIBE_LOCK) as take_engine_turn does, with
  // this engine's lock file.
  std::optional<EngineTurn> take_turn(const StopCheck& should_stop = {}) const;

  // Opens a model file with the engine's context parameters.
  support::Result<SharedModel> open_model_file(const std::filesystem::path& path) const;

  // The cached context for `id`, or a fresh load that replaces the cache. A
  // damaged model other than `base` falls back to an installed `base` (cached
  // under the id asked for) with a diagnostic line.
  support::Result<SharedModel> load(std::string_view id);

  // One pass over `samples` (padded to 1.1 s): fast with the shortened audio
  // context, or full size.
  // With an automatic language the pass takes it from the memo; otherwise it
  // runs in the language last detected (the user's, most likely) and reads
  // the language from its own encoder output, running again only when that
  // differs (a detection ahead of the pass would encode the audio twice);
  // with no language detected yet it detects first on its own shortened
  // context (the engine's own detection would encode the full 30 s window).
  support::Result<std::string> transcribe(std::string_view id, std::span<const float> samples,
                                          std::string_view language, const std::vector<std::string>& prompt_words,
                                          bool fast, const RunOptions& options = {});

  // The fast pass, and the full pass when the fast text repeats itself.
  support::Result<std::string> transcription_task(std::string_view id, std::span<const float> samples,
                                                  std::string_view language,
                                                  const std::vector<store::DictWord>& dictionary,
                                                  const RunOptions& options = {});

  // Detects the language of `samples` into the memo unless it holds one
  // already (the live transcription does this while the user still speaks).
  support::Result<void> detect_language(std::string_view id, std::span<const float> samples, LanguageMemo& memo,
                                        const StopCheck& should_stop = {});

  // The language the last detection found, if any: the one the next
  // recording's pass starts in.
  std::optional<std::string> last_language() const;

  // Loads an installed model into the cache, then runs one short pass on
  // silence so the first dictation finds the decoding state made and the
  // engine warm; a failure is only a diagnostic.
  void preload(const std::string& id);

  // Empties the cache when it holds `id` and runs `while_locked` under
  // LOADED_MODEL, so no load of that model can start meanwhile (deletion).
  support::Result<void> with_model_dropped(std::string_view id,
                                           const std::function<support::Result<void>()>& while_locked);

  // Empties the cache whatever it holds (exit) without waiting for a load in
  // progress; that load no longer fills the cache. Contexts still used by a
  // run are freed when that run ends.
  void release();

  // The id the cache holds, if any.
  std::optional<std::string> loaded_id() const;

 private:
  struct Loaded {
    std::string id;
    SharedModel model;
  };

  support::Result<std::string> detect_locked(whisper_context* ctx, whisper_state* state,
                                             const std::vector<float>& padded, int audio_ctx, int threads) const;
  support::Result<std::string> language_of_encoding(whisper_context* ctx, whisper_state* state, int threads) const;
  // The threads of the next pass: the fixed count, or the machine's free
  // CPUs now (taken under TRANSCRIBE_LOCK, so another engine's run is over).
  int pass_threads() const;
  void warm_up(const SharedModel& model) const;

  const LocalEngineParams params_;
  // The language the last detection found: the likely one of the next
  // recording.
  void set_last_language(const std::string& code);
  mutable std::mutex language_lock_;
  std::optional<std::string> last_language_;

  // Loads run one at a time under load_lock_; the slot has a lock of its
  // own, held only briefly, so emptying it at exit never waits for a load
  // that takes seconds. A release bumps the generation: a load that started
  // before it hands its model to its caller but leaves the slot empty.
  std::mutex load_lock_;
  mutable std::mutex slot_lock_;
  std::optional<Loaded> loaded_;
  uint64_t generation_ = 0;
};

// Installs log callbacks that drop every message of whisper.cpp and ggml.
// Once per process; later calls do nothing.
void install_log_silencing();

}  // namespace speech
