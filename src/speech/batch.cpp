/*
 * Turns audio samples into text, either one clip or a whole recording. plan_chunks splits a long
 * recording at the quietest 800-sample window between 20 s and 28 s into each chunk.
 * transcribe_batch runs the chunks on the blocking pool with a cap on how many run at once.
 * transcribe_clip sends each chunk to the cloud or to the on-device engine, as effective_provider
 * picks. Clips finish in any order but are joined in chunk order, and a shared BatchState lets
 * late clips report after the batch has returned.
 */
#include "speech/batch.hpp"

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "speech/engine_rules.hpp"
#include "speech/local_engine.hpp"
#include "speech/model_catalogue.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"

namespace speech {

// Strict < keeps the earliest of equal sums, and a NaN or infinite sum never wins; with count 0,
// or no smaller sum, the fallback is returned. The caller must ensure that first + count * 800
// samples are in range.
size_t quietest_cut(std::span<const float> samples, size_t first, size_t count, size_t fallback) {
  float best = std::numeric_limits<float>::max();
  std::optional<size_t> best_start;
  for (size_t i = 0; i < count; ++i) {
    const size_t w = first + i * kCutWindow;
    float sum = 0.0f;
    for (size_t k = w; k < w + kCutWindow; ++k) sum += samples[k] * samples[k];
    if (sum < best) {
      best = sum;
      best_start = w;
    }
  }
  // Cuts at the window's middle: a quietest window starting at 320000 cuts at 320400.
  return best_start ? *best_start + kCutWindow / 2 : fallback;
}

std::vector<Chunk> plan_chunks(std::span<const float> samples) {
  const size_t n = samples.size();
  if (n <= kMaxClipSamples) return {{0, n}};
  std::vector<Chunk> chunks;
  size_t s = 0;
  for (;;) {
    // (448000 - 320000) / 800 = 160 windows, the last ending exactly at s + 448000, which is in
    // range because more than 448000 samples remain after s.
    const size_t windows = (kMaxClipSamples - kMinCutSamples) / kCutWindow;  // 160
    // Cuts land in [s + 320400, s + 447600], so each chunk is 20 to 28 s long and s always
    // advances. Example: for 500000 samples, a cut c in that range leaves at most 179600 samples,
    // so there are two chunks.
    const size_t c = quietest_cut(samples, s + kMinCutSamples, windows, s + kMaxClipSamples);
    chunks.push_back({s, c});
    if (n - c <= kMaxClipSamples) {
      chunks.push_back({c, n});
      return chunks;
    }
    s = c;
  }
}

std::string join_transcripts(const std::vector<std::string>& texts) { return support::join_trimmed(texts, " "); }

// An empty signed_in function counts as signed out, so the cloud is chosen only when the setting
// asks for it and the callback answers true.
store::SttProvider effective_provider(const store::Settings& settings, const CloudService& service) {
  if (settings.stt_provider == store::SttProvider::Sarvam && service.signed_in && service.signed_in())
    return store::SttProvider::Sarvam;
  return store::SttProvider::Local;
}

support::Result<std::string> transcribe_clip(LocalEngine& engine, std::span<const float> samples, const support::HttpClient& client,
                                             const store::Settings& settings, const CloudService& service,
                                             const RunOptions& run) {
  if (effective_provider(settings, service) == store::SttProvider::Sarvam)
    return cloud_transcribe(samples, client, settings, service);
  const std::string id = resolve_local_model(engine.params().models, settings.local_model);
  // Only the on-device path is guarded here: engine exceptions become an error result, while
  // cloud_transcribe reports its failures through its own result.
  try {
    return engine.transcription_task(id, samples, settings.stt_language, settings.dictionary, run);
  } catch (const std::exception& e) {
    return support::fail(std::string("The on-device transcription stopped unexpectedly: ") + e.what());
  }
}

namespace {

// What the clips of one batch share with the batch's own thread. Clips that
// finish after the batch has given up still find it alive.
struct BatchState {
  std::mutex lock;
  std::condition_variable changed;
  size_t running = 0;
  // One slot per chunk, empty until its clip finishes; running counts clips that have been spawned
  // but have not yet stored a result.
  std::vector<std::optional<support::Result<std::string>>> results;
};

}  // namespace

support::Result<std::string> transcribe_batch(const std::shared_ptr<LocalEngine>& engine,
                                              const support::HttpClient& client, const store::Settings& settings,
                                              std::span<const float> samples, const CloudService& service) {
  const auto chunks = plan_chunks(samples);
  // These are shared, and settings and service are copied into shared pointers, because spawned
  // clips may still run after an early return leaves this frame.
  auto state = std::make_shared<BatchState>();
  state->results.resize(chunks.size());
  auto shared_settings = std::make_shared<const store::Settings>(settings);
  auto shared_service = std::make_shared<const CloudService>(service);
  // The clips of one recording are in one language: detected once.
  RunOptions run;
  run.language = std::make_shared<LanguageMemo>();

  auto launch = [&](size_t i) {
    // Each clip gets its own copy of its samples, since the caller's span need not outlive a batch
    // that has already returned.
    std::vector<float> clip(samples.begin() + static_cast<std::ptrdiff_t>(chunks[i].start),
                            samples.begin() + static_cast<std::ptrdiff_t>(chunks[i].end));
    (void)support::runtime::spawn_blocking(
        [engine, state, i, clip = std::move(clip), client, shared_settings, shared_service, run]() {
          // Stays this generic failure if something other than a std::exception is thrown.
          support::Result<std::string> r = support::fail("The transcription task failed");
          try {
            r = transcribe_clip(*engine, clip, client, *shared_settings, *shared_service, run);
          } catch (const std::exception& e) {
            r = support::fail(std::string("The transcription task failed: ") + e.what());
          } catch (...) {
          }
          // The clip stores its result and decrements running under the lock, then notifies, so
          // the batch thread's wait re-checks its predicate.
          std::lock_guard lk(state->lock);
          state->results[i] = std::move(r);
          --state->running;
          state->changed.notify_all();
        });
  };

  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  size_t next = 0;
  // The lock is held while launching; clips that finish meanwhile block on it until wait releases
  // it.
  std::unique_lock lk(state->lock);
  for (size_t head = 0; head < chunks.size();) {
    while (next < chunks.size() && state->running < kMaxClipsInFlight) {
      // Counted before the spawn, so a clip that finishes at once cannot drive running below zero.
      ++state->running;
      launch(next++);
    }
    // Wakes when the head chunk is done or a slot has freed for an unlaunched chunk. Example: with
    // ten chunks, 0 to 5 run; if chunk 2 finishes first, chunk 6 is launched while head stays at
    // 0.
    state->changed.wait(lk, [&] {
      return state->results[head].has_value() || (next < chunks.size() && state->running < kMaxClipsInFlight);
    });
    // Drains every finished chunk from head onward in order, so texts stay in recording order
    // whatever the completion order.
    while (head < chunks.size() && state->results[head]) {
      auto r = std::move(*state->results[head]);
      // The first failure in chunk order ends the batch; clips still running store into the shared
      // state and their results are discarded.
      if (!r) return std::unexpected(r.error());
      texts.push_back(std::move(*r));
      ++head;
    }
  }
  return join_transcripts(texts);
}

}  // namespace speech
