#pragma once
// A virtual microphone for capture tests: a private PulseAudio server (its
// own runtime folder, no D-Bus) with a null sink "vmic" whose monitor is the
// default source. What is played into the sink is what the default input
// records (PortAudio reaches it through ALSA's pulse plugin).
//
//   testsupport::VirtualMic mic;
//   ASSERT_TRUE(mic.ok()) << mic.error();
//   mic.apply_to_this_process();          // before the first PortAudio use
//   auto wav = testsupport::speech_wav("hello world", dir.path());
//   ... start the capture ...
//   mic.play(wav);                         // blocks until played
#include <filesystem>
#include <string>

#include "support/spawned_process.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

class VirtualMic {
 public:
  VirtualMic();
  ~VirtualMic();
  VirtualMic(const VirtualMic&) = delete;
  VirtualMic& operator=(const VirtualMic&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // PULSE_SERVER and XDG_RUNTIME_DIR for a program that should record it.
  ExtraEnv environment() const;
  // Sets them in this process (do it before PortAudio starts).
  void apply_to_this_process() const;

  // Plays a WAV file into the microphone; returns when it has been played.
  bool play(const std::filesystem::path& wav) const;
  // The same without waiting; the player ends with the returned process.
  SpawnedProcess play_async(const std::filesystem::path& wav) const;
  // Keeps the sink rendering in small blocks, so a new recording gets its
  // first samples quickly (an idle null sink renders in 2 s blocks).
  bool keep_warm();
  // Ends the sound server at once, as a crash or an unplugged device would.
  void kill_server() { server_.kill_now(); }

 private:
  std::string error_;
  TempDir dir_;
  std::filesystem::path socket_;
  SpawnedProcess server_;
  SpawnedProcess warmer_;
};

// Spoken `text` as 16 kHz mono 16-bit WAV in `dir` (espeak-ng, then sox
// without dither: the same bytes on every run).
std::filesystem::path speech_wav(const std::string& text, const std::filesystem::path& dir,
                                 const std::string& name = "speech.wav");

// A PulseAudio-free environment: no server can be found, so the default
// input does not exist. Apply before PortAudio starts.
void apply_no_sound_server(const std::filesystem::path& empty_dir);
// The same for a child program: the variables to give it.
ExtraEnv no_sound_server_environment(const std::filesystem::path& empty_dir);

}  // namespace testsupport
