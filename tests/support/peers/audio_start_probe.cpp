// Starts the microphone the way the application does, twice, and prints the
// outcome on stdout; whatever else the audio layer and its libraries print
// goes to stderr for the test to count.
//
//   audio_start_probe
#include <cstdio>
#include <memory>

#include "dictation/capture.hpp"

int main() {
  for (int i = 0; i < 2; ++i) {
    auto cap = dictation::start_microphone(dictation::buffer_sink(std::make_shared<dictation::SampleBuffer>()));
    std::printf("%s\n", cap ? "started" : cap.error().text().c_str());
    if (cap) dictation::stop_capture_handle(*cap);
  }
  std::fflush(stdout);
  return 0;
}
