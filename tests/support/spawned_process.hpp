#pragma once
// A child process for fixtures (servers, players, peers): its own process
// group, extra environment, output to a log file. Ended (TERM, then KILL)
// when the object goes away.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using ExtraEnv = std::map<std::string, std::string>;

class SpawnedProcess {
 public:
  SpawnedProcess() = default;
  // argv[0] is looked up in PATH. `log` empty: output to /dev/null. When
  // `pass_fd` >= 0 it stays open in the child under the same number.
  SpawnedProcess(const std::vector<std::string>& argv, const ExtraEnv& env = {},
                 const std::filesystem::path& log = {}, int pass_fd = -1);
  SpawnedProcess(SpawnedProcess&& o) noexcept;
  SpawnedProcess& operator=(SpawnedProcess&& o) noexcept;
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  ~SpawnedProcess();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();
  // The exit code (128 + signal), or none when still running at the end.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill_now();  // KILL to the group, then reaped
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  std::string log_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_;
};

// Runs a command to its end; the exit code, or none after `timeout`.
std::optional<int> run_to_end(const std::vector<std::string>& argv, const ExtraEnv& env = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(30),
                              std::string* output = nullptr);

}  // namespace testsupport
