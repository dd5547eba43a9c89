#pragma once
// What the dictation engine needs from speech recognition, as one replaceable
// set of functions: live transcription of a recording, the batch
// transcription of a whole recording, the cloud warm-up and the effective
// provider. speech_link() gives the real one; tests hand fakes to the
// controller and the pipeline in their deps.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/clock.hpp"
#include "store/settings.hpp"
#include "support/error.hpp"
#include "support/http_client.hpp"

namespace speech {
class LocalEngine;
}

namespace dictation {

// How the live transcription of one recording ended, as the pipeline sees it.
struct StreamOutcome {
  enum class Kind {
    Text,      // the task returned a text
    Error,     // the task returned an error
    Failed,    // the task itself failed (crashed or was cancelled)
    TimedOut,  // the deadline came first
  };
  Kind kind = Kind::Failed;
  std::string text;
  support::Error error;
};

// What a live transcription given up on had done, in recording order: the
// texts of its finished segments, the sample ranges of those without text,
// and how far it had looked at the audio.
struct StreamLeftover {
  struct Piece {
    size_t start = 0;
    size_t end = 0;
    std::optional<std::string> text;
  };
  std::vector<Piece> pieces;
  size_t cut_until = 0;
  // The language the live transcription detected, so the rest is not
  // detected again (on a slow machine that is the longest step).
  std::optional<std::string> language;
};

// The handle of a running live transcription (thread-safe).
class StreamTaskHandle {
 public:
  virtual ~StreamTaskHandle() = default;
  // Waits for the end or the deadline; when both are there, the end counts.
  virtual StreamOutcome wait_until(support::Instant deadline) = 0;
  virtual void abort() = 0;
  // After a time-out: stops the segment transcriptions not yet begun, waits
  // for one already running, and tells what was finished (by default
  // nothing, so all of it is left).
  virtual StreamLeftover give_up() { return {}; }
};

struct LiveStream {
  // Takes one resampled block on the audio I/O thread; never blocks.
  // Destroying the last copy tells the task that the recording ended.
  std::function<void(std::span<const float>)> feed;
  std::shared_ptr<StreamTaskHandle> task;
};

struct SpeechLink {
  // Starts the live transcription of one recording (null: none; every
  // dictation then uses the batch).
  std::function<LiveStream(const store::Settings&, const support::HttpClient&)> start_stream;
  // The whole recording at once; blocks (call from a task).
  std::function<support::Result<std::string>(const support::HttpClient&, const store::Settings&,
                                              std::span<const float>)>
      transcribe_batch;
  // Opens the connection to the cloud service ahead of the upload; detached.
  std::function<void(const support::HttpClient&)> warm_up;
  // The effective speech provider: the cloud when the settings name it and a
  // user is signed in.
  std::function<store::SttProvider(const store::Settings&)> effective_provider;
};

// The speech subsystem's link, transcribing on the device with `engine`.
SpeechLink speech_link(std::shared_ptr<speech::LocalEngine> engine);

}  // namespace dictation
