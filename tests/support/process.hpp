#pragma once
// A child process for tests: its own process group, its own environment
// changes, stdout and stderr together in one log file. The destructor ends
// the whole group (TERM, then KILL) if it still runs.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Variables to set (a value) or remove (nullopt) on top of this process's environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts argv[0] (looked up in PATH when it has no slash). `log` receives
  // stdout and stderr; empty means /dev/null.
  ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& log = {});
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();
  // The exit status (128 + signal number for a signal), or none on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Sends `sig` to the process group.
  void signal(int sig);
  // TERM to the group, KILL after `grace`; waits for the exit.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  std::string log_text() const;
  const std::filesystem::path& log_path() const { return log_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_;
};

// Runs a command to its end (at most `timeout`); its exit status, or none.
std::optional<int> run_command(const std::vector<std::string>& argv, const EnvChanges& env,
                               std::chrono::milliseconds timeout, std::string* output = nullptr);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// The full path of an executable `tool` in PATH, "" when there is none.
std::string find_tool(const std::string& tool);

// Running children of `pid` whose command name starts with `name` (zombies,
// such as a replaced image's old children, do not count).
std::vector<pid_t> running_children_named(pid_t pid, const std::string& name);

// Every thread of the processes in process group `group`, a line each: its
// name, state and the kernel function it waits in. For a test's failure text
// when a child stops answering.
std::string thread_states(pid_t group);

}  // namespace testsupport
