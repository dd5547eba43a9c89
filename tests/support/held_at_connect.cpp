/*
 * Starts a program that is traced from its exec and steps it one system call at a time until it
 * enters connect, then leaves it stopped there. let_go detaches so the call proceeds, and the
 * destructor kills and reaps anything still held. pid_ is -1 once the child has been reaped.
 */
#include "support/held_at_connect.hpp"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// waitpid with a deadline; false when it passed.
bool wait_for(pid_t pid, int* status, Clock::time_point deadline) {
  while (true) {
    // __WALL waits for the child whatever its clone type. A negative result, such as no such
    // child, ends the wait at once.
    const pid_t got = waitpid(pid, status, WNOHANG | __WALL);
    if (got == pid) return true;
    if (got < 0 || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

HeldAtConnect::HeldAtConnect(const std::vector<std::string>& argv, const EnvChanges& env,
                             std::chrono::milliseconds timeout) {
  pid_ = fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  if (pid_ == 0) {
    for (const auto& [k, v] : env) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // With PTRACE_TRACEME the child stops with SIGTRAP at its execv, which is the first stop the
    // parent waits for. execv does no PATH search, so argv[0] must be a path.
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  // Stopped at the exec.
  if (!wait_for(pid_, &status, deadline) || !WIFSTOPPED(status)) {
    error_ = "the program did not start under ptrace";
    return;
  }
  // TRACESYSGOOD marks system-call stops as SIGTRAP | 0x80 so they differ from signal stops.
  // EXITKILL kills the child if this process dies while tracing it.
  ptrace(PTRACE_SETOPTIONS, pid_, nullptr, reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)));
  while (true) {
    if (ptrace(PTRACE_SYSCALL, pid_, nullptr, nullptr) != 0 || !wait_for(pid_, &status, deadline)) {
      error_ = "the program was lost before its connect";
      return;
    }
    if (!WIFSTOPPED(status)) {
      error_ = "the program ended before its connect";
      pid_ = -1;
      return;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid_, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
      error_ = "cannot read the system call being made";
      return;
    }
    // Stopping on entry means connect has not run yet; its exit stop and every other call fall
    // through to the next round.
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_connect) return;
  }
}

std::optional<int> HeldAtConnect::let_go(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return std::nullopt;
  ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
  int status = 0;
  // If the program does not end in time, pid_ is kept so the destructor still kills it. A death by
  // signal also gives no value.
  if (!wait_for(pid_, &status, Clock::now() + timeout)) return std::nullopt;
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

HeldAtConnect::~HeldAtConnect() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, __WALL);
  }
}

}  // namespace testsupport
