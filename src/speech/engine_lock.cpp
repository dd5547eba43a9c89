/*
 * Serializes engine runs in two layers. First an in-process ticket queue under g_lock hands out
 * one turn at a time in arrival order. The thread that holds that turn then takes an exclusive
 * flock on a file shared with other processes. EngineTurn's destructor calls release_turn, which
 * undoes both layers. The descriptor stays open between turns and is reopened only when the path
 * changes.
 */
#include "speech/engine_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/paths.hpp"
#include "support/log.hpp"

namespace speech {
namespace {

std::mutex g_lock;
std::condition_variable g_changed;
std::deque<uint64_t> g_waiting;  // arrival order
uint64_t g_next_ticket = 0;
bool g_held = false;

// Only touched by the holder of the in-process turn.
int g_fd = -1;
std::filesystem::path g_fd_path;
bool g_file_locked = false;
bool g_warned = false;

// How often a waiter that may be stopped looks again.
constexpr auto kStopPoll = std::chrono::milliseconds(10);

void warn_once(const std::string& what) {
  if (g_warned) return;
  g_warned = true;
  support::log("local_stt", what + "; engine runs of other processes may overlap");
}

// The file lock, taken by the in-process holder. A file that cannot be
// opened or locked costs only the sharing with other processes.
bool take_file_lock(const std::filesystem::path& path, const StopCheck& should_stop) {
  // The file is reopened only when no descriptor is open or the path has changed. A failed open
  // still records the path, but g_fd stays negative, so the next turn tries to open it again.
  if (g_fd < 0 || g_fd_path != path) {
    if (g_fd >= 0) close(g_fd);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    g_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    g_fd_path = path;
    if (g_fd < 0) {
      warn_once("cannot open the engine lock " + path.string());
      return true;
    }
  }
  for (;;) {
    // With a stop check the lock is tried without blocking and retried every kStopPoll, so a stop
    // can be noticed. Without one, flock blocks until the other process lets go.
    const int rc = should_stop ? flock(g_fd, LOCK_EX | LOCK_NB) : flock(g_fd, LOCK_EX);
    if (rc == 0) {
      g_file_locked = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      warn_once("cannot lock " + path.string());
      return true;
    }
    if (should_stop()) return false;
    std::this_thread::sleep_for(kStopPoll);
  }
}

void release_turn() {
  // The file lock is dropped before g_held is cleared, so the waiter woken below does not find its
  // own process still holding the file.
  if (g_file_locked) {
    flock(g_fd, LOCK_UN);
    g_file_locked = false;
  }
  {
    std::lock_guard lk(g_lock);
    g_held = false;
  }
  g_changed.notify_all();
}

}  // namespace

EngineTurn::~EngineTurn() {
  if (held_) release_turn();
}

std::optional<EngineTurn> take_engine_turn(const std::filesystem::path& lock_file, const StopCheck& should_stop) {
  {
    std::unique_lock lk(g_lock);
    const uint64_t me = g_next_ticket++;
    g_waiting.push_back(me);
    for (;;) {
      // A stopped waiter removes its ticket and wakes the others. The ticket behind it may now be
      // at the front, and left in place it would block every later waiter.
      if (should_stop && should_stop()) {
        std::erase(g_waiting, me);
        lk.unlock();
        g_changed.notify_all();
        return std::nullopt;
      }
      if (!g_held && g_waiting.front() == me) {
        g_waiting.pop_front();
        g_held = true;
        break;
      }
      if (should_stop) {
        g_changed.wait_for(lk, kStopPoll);
      } else {
        g_changed.wait(lk);
      }
    }
  }
  if (!take_file_lock(lock_file, should_stop)) {
    release_turn();
    return std::nullopt;
  }
  return EngineTurn();
}

std::filesystem::path default_engine_lock_file() {
  return platform::user_runtime_dir() / "quillora-engine.lock";
}

}  // namespace speech
