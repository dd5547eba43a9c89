#pragma once
// Telling the application that pastes our text from clipboard watchers:
// clipboard managers and desktop bridges read every new selection as soon as
// it appears, and a read of theirs after the paste keys is no paste. The
// platform names each reader by what it can tell about it (its process, the
// program and who started it, its X client) and, where the desktop says so,
// whether it holds the keyboard focus.
//
// Rules: where the focus is known, only the focused application's requests
// count. Where it is not, a reader that read one of our writes before any
// paste keys were due (within a moment of the write) is a watcher from then
// on, and its requests never count; nor does a reader that holds nothing by
// the time it is looked at (it took the data away, not into a paste); any
// other reader's request after the keys does. A watcher's very first read,
// when it comes only after the keys, cannot be told from a paste.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Any thread.
class PasteReaders {
 public:
  using Clock = std::chrono::steady_clock;
  // How soon after a write a reader must come to be taken for a watcher
  // when no paste was due (a person pasting by hand comes later).
  static constexpr std::chrono::milliseconds kWatcherWindow{1000};
  // The key of a compositor reading for an X11 application: never a watcher.
  static constexpr std::string_view kCompositor = "compositor";
  // A reader's keys "process:<pid>" and "parent:<pid>" (the process that
  // started it) tie a watcher to the commands it hands each selection to:
  // a reader started by a watcher, or one that started a watcher's command,
  // is a watcher too. Two readers with one parent are not alike by that
  // alone: a watcher and the user's applications are often started by the
  // same process (the compositor, the session manager).
  static constexpr std::string_view kProcessPrefix = "process:";
  static constexpr std::string_view kParentPrefix = "parent:";
  // A key "learn:<key>" is learnt as <key> from a watcher and never matched
  // itself: the program of the process that started a watcher's command.
  static constexpr std::string_view kLearnOnlyPrefix = "learn:";

  // The clipboard holds our `write` from now on.
  void written(uint64_t write);
  // `reader` (its keys; empty when nothing is known of it) asked for the
  // data of `write`. `focused`: whether it holds the keyboard focus, none
  // when the desktop does not say.
  void asked(uint64_t write, const std::vector<std::string>& reader, std::optional<bool> focused);
  // The paste keys for `write` go out next: requests from now on may be the
  // paste. The count of pastes so far.
  uint64_t arm(uint64_t write);
  uint64_t count(uint64_t write);
  // Waits until the count exceeds `seen` or the time is up; the count.
  uint64_t wait(uint64_t write, uint64_t seen, std::chrono::milliseconds timeout);

 private:
  struct Write {
    Clock::time_point at;
    bool armed = false;
    uint64_t pastes = 0;
  };
  Write& entry(uint64_t write);
  bool is_watcher(const std::vector<std::string>& reader) const;

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<uint64_t, Write> writes_;  // the latest few
  std::set<std::string> watchers_;
};

}  // namespace platform
