/*
 * Runs a private PulseAudio server for capture tests, with its socket and runtime folder in a
 * temporary directory. The constructor starts the server, polls it with pactl until it answers or
 * dies, then makes the null sink's monitor the default source; failures go to error_ rather than
 * throwing. environment() gives clients the server's socket, and play, play_async and keep_warm
 * run paplay or pacat against the sink with it. Free functions make deterministic speech WAVs and
 * an environment in which no server can be found.
 */
#include "support/virtual_mic.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

namespace testsupport {
namespace {

// True only when pactl exits with 0 within 10 s.
bool pactl_ok(const ExtraEnv& env, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_to_end(argv, env, std::chrono::seconds(10)) == 0;
}

}  // namespace

VirtualMic::VirtualMic() {
  const auto runtime = dir_ / "runtime";
  std::filesystem::create_directories(runtime);
  // Owner-only, as an XDG runtime directory is expected to be.
  chmod(runtime.c_str(), 0700);
  socket_ = runtime / "native";
  // -n skips the default startup script, so only the two modules listed are loaded; auth-anonymous
  // lets clients connect without a cookie.
  server_ = SpawnedProcess(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
       "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(), "-L",
       "module-null-sink sink_name=vmic rate=44100"},
      {{"XDG_RUNTIME_DIR", runtime.string()}, {"HOME", dir_.path().string()}, {"DISPLAY", ""}},
      dir_ / "pulseaudio.log");
  const auto env = environment();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool up = false;
  // The loop also ends when the server process exits, so a failed start is reported at once with
  // its log.
  while (!up && std::chrono::steady_clock::now() < end && server_.running()) {
    up = pactl_ok(env, {"info"});
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    error_ = "PulseAudio did not start: " + server_.log_text();
    return;
  }
  // The null sink's monitor carries whatever is played into vmic, which makes it the microphone's
  // signal.
  if (!pactl_ok(env, {"set-default-source", "vmic.monitor"})) error_ = "could not make vmic.monitor the default source";
}

VirtualMic::~VirtualMic() {
  // The warmer is stopped before the server it plays into.
  warmer_.stop();
  server_.stop();
}

ExtraEnv VirtualMic::environment() const {
  return {{"PULSE_SERVER", "unix:" + socket_.string()},
          {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
          {"HOME", dir_.path().string()}};
}

void VirtualMic::apply_to_this_process() const {
  for (const auto& [k, v] : environment()) {
    // HOME is left alone, so this process keeps its own home directory.
    if (k != "HOME") setenv(k.c_str(), v.c_str(), 1);
  }
}

bool VirtualMic::play(const std::filesystem::path& wav) const {
  return run_to_end({"paplay", "--device=vmic", wav.string()}, environment(), std::chrono::seconds(60)) == 0;
}

SpawnedProcess VirtualMic::play_async(const std::filesystem::path& wav) const {
  return SpawnedProcess({"paplay", "--device=vmic", wav.string()}, environment());
}

bool VirtualMic::keep_warm() {
  // Only one warmer runs; a repeated call returns true without another suspend cycle.
  if (warmer_.running()) return true;
  warmer_ = SpawnedProcess({"pacat", "--playback", "--device=vmic", "--latency-msec=20", "--raw", "/dev/zero"},
                           environment());
  // Gives pacat time to connect before the sink is suspended and resumed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Suspending and resuming makes the sink pick up the short latency.
  return pactl_ok(environment(), {"suspend-sink", "vmic", "1"}) && pactl_ok(environment(), {"suspend-sink", "vmic", "0"});
}

std::filesystem::path speech_wav(const std::string& text, const std::filesystem::path& dir, const std::string& name) {
  const auto raw = dir / (name + ".espeak.wav");
  const auto out = dir / name;
  // espeak-ng writes an intermediate file; a failure in either step returns an empty path and
  // leaves that file in place.
  if (run_to_end({"espeak-ng", "-w", raw.string(), text}) != 0) return {};
  // -D turns dithering off; the output is resampled to 16 kHz, mono, 16-bit.
  if (run_to_end({"sox", "-D", raw.string(), "-r", "16000", "-c", "1", "-b", "16", out.string()}) != 0) return {};
  std::filesystem::remove(raw);
  return out;
}

void apply_no_sound_server(const std::filesystem::path& empty_dir) {
  for (const auto& [k, v] : no_sound_server_environment(empty_dir)) setenv(k.c_str(), v.c_str(), 1);
}

ExtraEnv no_sound_server_environment(const std::filesystem::path& empty_dir) {
  std::filesystem::create_directories(empty_dir);
  // No autospawn of a server either.
  const auto conf = empty_dir / "client.conf";
  // PULSE_CLIENTCONFIG below points at this file, so clients do not autospawn a server.
  write_all(conf, "autospawn = no\n");
  // The socket named here does not exist, so every connection attempt fails.
  return {{"PULSE_SERVER", "unix:" + (empty_dir / "no-such-socket").string()},
          {"XDG_RUNTIME_DIR", empty_dir.string()},
          {"PULSE_CLIENTCONFIG", conf.string()}};
}

}  // namespace testsupport
