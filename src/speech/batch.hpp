#pragma once
// The entry to speech recognition for the rest of the system: one clip to the
// service the settings and the sign-in select, and a whole recording cut at
// quiet points into clips of 20 to 28 s, up to six transcribed at once.
//
// Threads: transcribe_clip and transcribe_batch block until the text is
// there; call them from a task or the blocking pool. The clips of a batch run
// on the blocking pool.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "speech/cloud_client.hpp"
#include "speech/local_engine.hpp"
#include "store/settings.hpp"
#include "support/error.hpp"
#include "support/http_client.hpp"

namespace speech {

// 28 s: the longest clip; 20 s: the earliest cut.
inline constexpr size_t kMaxClipSamples = 448000;
inline constexpr size_t kMinCutSamples = 320000;
inline constexpr size_t kCutWindow = 800;
inline constexpr size_t kMaxClipsInFlight = 6;

// One clip of a recording: samples [start, end).
struct Chunk {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Chunk&) const = default;
};

// The middle of the quietest of `count` windows of 800 samples, the first at
// `first` (sums of squares in single precision, ties to the earliest);
// `fallback` when no sum is finite.
size_t quietest_cut(std::span<const float> samples, size_t first, size_t count, size_t fallback);

// The chunks of a recording: one for up to 28 s, else cuts at the quietest
// 50 ms between 20 s and 28 s of each chunk.
std::vector<Chunk> plan_chunks(std::span<const float> samples);

// Trimmed texts, empty ones dropped, joined with one space.
std::string join_transcripts(const std::vector<std::string>& texts);

// The effective speech provider: the cloud when the settings name it and a
// user is signed in; on the device otherwise.
store::SttProvider effective_provider(const store::Settings& settings,
                                      const CloudService& service = CloudService::from_config());

// One clip: the cloud's trimmed transcript, or `engine`'s text with the
// model resolve_local_model picks in its folder (`run` applies to the device
// only).
support::Result<std::string> transcribe_clip(LocalEngine& engine, std::span<const float> samples, const support::HttpClient& client,
                                             const store::Settings& settings,
                                             const CloudService& service = CloudService::from_config(),
                                             const RunOptions& run = {});

// A whole recording: its chunks with at most six in flight, joined in chunk
// order; the first failing chunk (in chunk order) fails the batch.
support::Result<std::string> transcribe_batch(const std::shared_ptr<LocalEngine>& engine,
                                              const support::HttpClient& client, const store::Settings& settings,
                                              std::span<const float> samples,
                                              const CloudService& service = CloudService::from_config());

}  // namespace speech
