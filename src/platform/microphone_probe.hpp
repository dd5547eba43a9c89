#pragma once
// The microphone answer that the main window polls. Asking the audio library
// whether there is an input device takes from a few milliseconds to half a
// second (without a device it restarts the library), so the check runs on a
// thread of its own, at most once per `max_age`, and answers come from the
// last check that finished. Only answers given before any check has finished
// wait, for that first check: until then nothing is known, and "no
// microphone" would be a guess.
#include <chrono>
#include <functional>
#include <memory>

namespace platform {

class MicrophoneProbe {
 public:
  struct Params {
    std::function<bool()> check;                        // may block; runs on the probe's threads
    std::chrono::milliseconds max_age{1000};            // an older answer starts a new check
    std::chrono::milliseconds first_wait{10000};        // how long the first answers wait at most
  };
  explicit MicrophoneProbe(Params params);

  // Any thread. The last finished check's answer, starting a new check when
  // that one is older than `max_age`. Before the first check has finished it
  // waits for it; false if it has not finished within `first_wait`.
  bool answer();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with running checks, which may outlive the probe
};

}  // namespace platform
