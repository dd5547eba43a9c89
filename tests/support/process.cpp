/*
 * Starts and supervises child processes for tests. Each child leads its own process group, so
 * signals sent to the group reach everything it spawns, and its stdout and stderr are appended to
 * one log file. The constructor forks and execs, running() reaps the child without blocking and
 * caches its status, wait() polls running(), and stop() escalates from TERM to KILL on the group
 * before forgetting the pid. run_command wraps this with a temporary log. The other helpers pick a
 * loopback port, search PATH, and read /proc stat files to list a process's live children or dump
 * a group's threads.
 */
#include "support/process.hpp"

#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

// Builds the child's environment as sorted "KEY=value" strings. environ is copied into a map, with
// entries lacking '=' skipped, then each change either sets its key or, when nullopt, erases it.
// Example: environ {PATH=/bin, HOME=/h} with changes {HOME: nullopt, X: "1"} gives {PATH=/bin,
// X=1}.
std::vector<std::string> merged_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                           const std::filesystem::path& log)
    : log_(log) {
  // An empty argv leaves pid_ at -1, so started() is false and the destructor does nothing.
  if (argv.empty()) return;
  // Everything the child needs is prepared before fork.
  std::vector<std::string> env_strings = merged_environment(env);
  std::vector<char*> envp;
  // These char* point into env_strings and args, which stay alive in the child until execvpe
  // replaces its image.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // A copy is needed because data() on the const argv strings gives const char*, while execvpe
  // takes char*.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  const std::string log_name = log.empty() ? std::string("/dev/null") : log.string();

  pid_t pid = fork();
  if (pid == 0) {
    // The child becomes leader of a new group whose id equals its pid, which is what every
    // kill(-pid_, ...) below targets.
    setpgid(0, 0);
    // O_CLOEXEC closes this descriptor at exec, leaving only its copies on 1 and 2. If open fails,
    // the child keeps the parent's stdout and stderr.
    int fd = open(log_name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    execvpe(argp[0], argp.data(), envp.data());
    // A failed exec exits with 127, which wait() then reports as the status.
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);  // also here, so a signal right away reaches the group
  // A failed fork returns -1, which leaves the object not started.
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_), log_(std::move(other.log_)) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The current child is stopped first, so reassigning an object does not leave its old group
    // running.
    if (pid_ > 0) stop();
    pid_ = other.pid_;
    status_ = other.status_;
    log_ = std::move(other.log_);
    other.pid_ = -1;
  }
  return *this;
}

// waitpid with WNOHANG returns 0 while the child runs and its pid once it has exited; any other
// result (-1) gives false without a status. Example: exit(3) caches 3, death by SIGTERM (15)
// caches 143.
bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

// Polls every 20 ms; a zero timeout still checks once. The result can be nullopt even after
// running() turns false, when waitpid failed.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

void ChildProcess::signal(int sig) {
  // The negative pid addresses the whole group; nothing is sent once the leader's status is
  // cached.
  if (pid_ > 0 && !status_) kill(-pid_, sig);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  if (running()) {
    kill(-pid_, SIGTERM);
    // A leader that outlives the grace period gets KILL and is then waited for up to 5 s more.
    if (!wait(grace)) {
      kill(-pid_, SIGKILL);
      wait(std::chrono::milliseconds(5000));
    }
  }
  // Whatever the leader left behind in its group goes too.
  kill(-pid_, SIGKILL);
  // From here the object counts as not started, so the destructor and a later stop() do nothing.
  pid_ = -1;
}

std::string ChildProcess::log_text() const {
  // An empty log path yields an empty string; so does a log that cannot be opened.
  if (log_.empty()) return {};
  std::ifstream in(log_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<int> run_command(const std::vector<std::string>& argv, const EnvChanges& env,
                               std::chrono::milliseconds timeout, std::string* output) {
  char tmpl[] = "/tmp/quillora-cmd-XXXXXX";
  // mkstemp creates a unique empty file; it is closed at once and the child reopens it by name to
  // append.
  int fd = mkstemp(tmpl);
  if (fd < 0) return std::nullopt;
  close(fd);
  std::optional<int> status;
  {
    ChildProcess p(argv, env, tmpl);
    status = p.wait(timeout);
    if (output) *output = p.log_text();
  }
  unlink(tmpl);
  return status;
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(s);
  return port;
}

namespace {

// "<pid> (<comm>) <state> <ppid> <pgrp> ..." split after the name.
struct StatLine {
  std::string comm;
  char state = 0;
  pid_t ppid = 0, pgrp = 0;
};
// The name can hold spaces and parentheses, so it is taken between the first '(' and the last ')',
// and the fields are parsed after ") ". Lines ending at the ')' are rejected; a field that fails
// to parse keeps its default 0.
std::optional<StatLine> read_stat(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  StatLine s;
  s.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  rest >> s.state >> s.ppid >> s.pgrp;
  return s;
}

}  // namespace

// Entries without a readable stat file are skipped. Zombies (state 'Z') are excluded, and the pid
// comes from the directory name.
std::vector<pid_t> running_children_named(pid_t pid, const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto s = read_stat(e.path() / "stat");
    if (s && s->ppid == pid && s->state != 'Z' && s->comm.starts_with(name))
      out.push_back(std::atoi(e.path().filename().c_str()));
  }
  return out;
}

std::string thread_states(pid_t group) {
  std::string out;
  std::error_code ec;
  // The error_code overloads keep an unreadable directory from throwing. Output example: "1234
  // app:\n  1235 worker S futex_wait\n", one header per process and one line per thread.
  for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
    auto proc = read_stat(p.path() / "stat");
    if (!proc || proc->pgrp != group) continue;
    out += p.path().filename().string() + " " + proc->comm + ":\n";
    for (const auto& t : std::filesystem::directory_iterator(p.path() / "task", ec)) {
      auto task = read_stat(t.path() / "stat");
      if (!task) continue;
      std::ifstream wchan(t.path() / "wchan");
      std::string waits;
      std::getline(wchan, waits);
      out += "  " + t.path().filename().string() + " " + task->comm + " " + task->state + " " + waits + "\n";
    }
  }
  return out;
}

std::string find_tool(const std::string& tool) {
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to "/usr/bin:/bin". Empty components are skipped, and the first
  // executable match in PATH order wins.
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return dir + "/" + tool;
  }
  return "";
}

}  // namespace testsupport
