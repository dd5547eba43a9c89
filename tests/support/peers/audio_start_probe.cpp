// Starts the microphone the way the application does, twice, and prints the
// outcome on stdout; whatever else the audio layer and its libraries print
// goes to stderr for the test to count.
//
//   audio_start_probe
#include <chrono>
#include <cstdio>
#include <memory>

#include "dictation/capture.hpp"

int main() {
  // What is printed counts here, not how soon: on a loaded machine the
  // library's probe of every device can outlast the usual start bound.
  const dictation::MicrophoneOptions options{.start_timeout = std::chrono::seconds(25)};
  for (int i = 0; i < 2; ++i) {
    auto cap = dictation::start_microphone(dictation::buffer_sink(std::make_shared<dictation::SampleBuffer>()), options);
    std::printf("%s\n", cap ? "started" : cap.error().text().c_str());
    if (cap) dictation::stop_capture_handle(*cap);
  }
  std::fflush(stdout);
  return 0;
}
