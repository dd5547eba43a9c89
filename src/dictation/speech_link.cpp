/*
 * Adapts the speech subsystem to the SpeechLink set of functions. SpeechStreamHandle wraps a
 * speech::StreamTask, turning its result future into StreamOutcome kinds and its leftover into
 * StreamLeftover. speech_link fills every function, each sharing the engine, and a live stream is
 * wired through a channel whose sender lives in the feed.
 */
#include "dictation/speech_link.hpp"

#include <future>

#include "dictation/capture.hpp"
#include "support/channel.hpp"
#include "speech/batch.hpp"
#include "speech/cloud_client.hpp"
#include "speech/stream_transcription.hpp"

namespace dictation {
namespace {

class SpeechStreamHandle final : public StreamTaskHandle {
 public:
  explicit SpeechStreamHandle(speech::StreamTask task) : task_(std::move(task)) {}

  StreamOutcome wait_until(support::Instant deadline) override {
    auto result = task_.result();
    // Still unfinished at the deadline is a time-out; the task keeps running.
    if (result.wait_until(deadline) != std::future_status::ready) return {StreamOutcome::Kind::TimedOut, {}, {}};
    // A result future that holds an exception is reported as Failed, not Error.
    try {
      const auto& r = result.get();
      if (r) return {StreamOutcome::Kind::Text, *r, {}};
      return {StreamOutcome::Kind::Error, {}, r.error()};
    } catch (...) {
      return {StreamOutcome::Kind::Failed, {}, {}};
    }
  }

  void abort() override { task_.abort(); }

  StreamLeftover give_up() override {
    auto left = task_.give_up();
    StreamLeftover out;
    out.cut_until = left.cut_until;
    out.language = std::move(left.language);
    // Pieces are copied field by field, in order, with their texts moved out of the task's
    // leftover.
    for (auto& p : left.pieces) out.pieces.push_back({p.start, p.end, std::move(p.text)});
    return out;
  }

 private:
  speech::StreamTask task_;
};

}  // namespace

SpeechLink speech_link(std::shared_ptr<speech::LocalEngine> engine) {
  SpeechLink l;
  l.start_stream = [engine](const store::Settings& settings, const support::HttpClient& client) {
    // The receiver goes to the task and the sender to the feed, so each block is copied into its
    // own chunk.
    auto [tx, rx] = support::make_channel<AudioChunk>();
    LiveStream s;
    s.task = std::make_shared<SpeechStreamHandle>(speech::spawn_stream_task(engine, settings, client, std::move(rx)));
    // The sender lives in the feed: when the capture drops its sink, the
    // task sees the end of the audio.
    s.feed = [tx = std::move(tx)](std::span<const float> block) { tx.send(AudioChunk(block.begin(), block.end())); };
    return s;
  };
  l.transcribe_batch = [engine](const support::HttpClient& client, const store::Settings& settings,
                                std::span<const float> samples) {
    return speech::transcribe_batch(engine, client, settings, samples);
  };
  l.warm_up = [](const support::HttpClient& client) {
    // The function URL is read from the config on each warm-up call.
    speech::spawn_warm_up_task(client, speech::CloudService::from_config().function_url);
  };
  l.effective_provider = [](const store::Settings& settings) { return speech::effective_provider(settings); };
  return l;
}

}  // namespace dictation
