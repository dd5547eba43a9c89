/*
 * Runs a child for tests in its own process group, with output appended to a log. All descriptors
 * from 3 to 1023 are closed in the child except one that can be passed on. running() reaps the
 * child without blocking and caches its status, wait() polls it every 5 ms, and stop() sends TERM
 * to the group, falling back to kill_now()'s KILL. run_to_end runs one command with a temporary
 * log and returns its status.
 */
#include "support/spawned_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace testsupport {

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv, const ExtraEnv& env,
                               const std::filesystem::path& log, int pass_fd)
    : log_(log) {
  std::vector<char*> args;
  // These pointers refer to argv's strings, which stay alive in the child until exec.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string out = log.empty() ? std::string("/dev/null") : log.string();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, 0);
    // Only the standard streams and the passed descriptor stay open.
    for (int i = 3; i < 1024; ++i) {
      // Closes descriptors 3 to 1023 except pass_fd, so the program inherits nothing else from the
      // test.
      if (i != pass_fd) close(i);
    }
    // Clearing FD_CLOEXEC keeps the passed descriptor open across exec.
    if (pass_fd >= 0) fcntl(pass_fd, F_SETFD, 0);
    // These variables are set in the child only, on top of the inherited environment, and override
    // existing values.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid > 0) {
    setpgid(pid, pid);
    pid_ = pid;
  }
}

SpawnedProcess::SpawnedProcess(SpawnedProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), status_(o.status_), log_(std::move(o.log_)) {}

SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&& o) noexcept {
  if (this != &o) {
    // stop() returns at once when nothing runs, so assigning to an idle object only moves state.
    stop();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
    log_ = std::move(o.log_);
  }
  return *this;
}

SpawnedProcess::~SpawnedProcess() { stop(); }

bool SpawnedProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

std::optional<int> SpawnedProcess::wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void SpawnedProcess::kill_now() {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);
  wait(std::chrono::seconds(5));
}

void SpawnedProcess::stop(std::chrono::milliseconds grace) {
  // Once a status is cached, nothing is sent, and pid_ keeps its value.
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGTERM);
  if (!wait(grace)) kill_now();
}

std::string SpawnedProcess::log_text() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<int> run_to_end(const std::vector<std::string>& argv, const ExtraEnv& env,
                              std::chrono::milliseconds timeout, std::string* output) {
  char path[] = "/tmp/quillora-run-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  std::optional<int> rc;
  {
    // The scope ends before unlink, so the destructor stops a timed-out child before its log is
    // removed; output holds whatever was logged until the time-out.
    SpawnedProcess p(argv, env, path);
    rc = p.wait(timeout);
    if (output) *output = p.log_text();
  }
  unlink(path);
  return rc;
}

}  // namespace testsupport
