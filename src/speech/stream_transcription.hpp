#pragma once
// Live transcription of one recording: the audio arrives block by block
// through the dictation sink's chunk channel, is cut into segments at pauses (Segmenter),
// each segment is transcribed as soon as it is cut, and the running text goes
// to the overlay as `live-text`. The result is all segment texts joined, or
// the first segment's error.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/channel.hpp"
#include "speech/cloud_client.hpp"
#include "speech/local_engine.hpp"
#include "store/settings.hpp"
#include "support/error.hpp"
#include "support/http_client.hpp"

namespace speech {

inline constexpr std::string_view kStreamStopped = "The live transcription was stopped";

// One segment of a stream given up on: its place in the recording and its
// text when its transcription had finished (or was running and then did).
struct StreamPiece {
  size_t start = 0;
  size_t end = 0;
  std::optional<std::string> text;
};

// What a stream given up on leaves: its segments in order, and how far into
// the recording it had cut (audio past that point was never looked at).
struct StreamLeftover {
  std::vector<StreamPiece> pieces;
  size_t cut_until = 0;
  std::optional<std::string> language;  // detected on the device for this recording
};

// The handle of one running stream task.
class StreamTask {
 public:
  // Ready when both sides have ended (or at once after abort()).
  std::shared_future<support::Result<std::string>> result() const { return result_; }
  // Stops both sides at once; segment transcriptions already started run to
  // their end and their results are dropped. The result becomes an error.
  void abort() const;
  // For a caller that stops waiting: segment transcriptions that have not
  // begun never will (their audio is the caller's to transcribe); one already
  // running on the device is waited for. Tells what was finished.
  StreamLeftover give_up() const;

  struct State;
  explicit StreamTask(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
  std::shared_future<support::Result<std::string>> result_;
};

// Starts the task for one recording (threads of its own; segments run on the
// blocking pool, on `engine` when on the device). The cutting side ends when
// every sender of `audio` is gone.
StreamTask spawn_stream_task(std::shared_ptr<LocalEngine> engine, store::Settings settings, support::HttpClient client,
                             support::Receiver<std::vector<float>> audio,
                             CloudService service = CloudService::from_config());

}  // namespace speech
