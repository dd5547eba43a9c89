/*
 * PasteReaders counts, for each clipboard write, the reads that may be the paste, with all state
 * under one mutex. asked learns watcher keys while a write is unarmed and counts pastes once arm
 * has been called, waking wait through the condition variable. arm must therefore come just before
 * the paste keys.
 */
#include "platform/clipboard_readers.hpp"

namespace platform {
namespace {
constexpr size_t kKeptWrites = 32;
constexpr size_t kMaxWatcherKeys = 256;
}  // namespace

PasteReaders::Write& PasteReaders::entry(uint64_t write) {
  auto [it, added] = writes_.try_emplace(write);
  if (added) {
    it->second.at = Clock::now();
    while (writes_.size() > kKeptWrites) writes_.erase(writes_.begin());
    it = writes_.find(write);
  }
  return it->second;
}

bool PasteReaders::is_watcher(const std::vector<std::string>& reader) const {
  // A key "parent:42" matches the watcher "process:42", and a key "process:42" matches the watcher
  // "parent:42".
  auto swapped = [](const std::string& key, std::string_view from, std::string_view to) {
    return std::string(to) + key.substr(from.size());
  };
  for (const auto& key : reader) {
    if (key.starts_with(kLearnOnlyPrefix)) continue;
    if (key.starts_with(kParentPrefix)) {
      if (watchers_.contains(swapped(key, kParentPrefix, kProcessPrefix))) return true;
    } else if (watchers_.contains(key)) {
      return true;
    } else if (key.starts_with(kProcessPrefix) && watchers_.contains(swapped(key, kProcessPrefix, kParentPrefix))) {
      return true;
    }
  }
  return false;
}

void PasteReaders::written(uint64_t write) {
  std::lock_guard lk(lock_);
  entry(write).at = Clock::now();
}

void PasteReaders::asked(uint64_t write, const std::vector<std::string>& reader, std::optional<bool> focused) {
  {
    std::lock_guard lk(lock_);
    Write& w = entry(write);
    if (!w.armed) {
      // Nobody was asked to paste: a reader this quick watches the clipboard.
      if (!focused.value_or(false) && Clock::now() - w.at <= kWatcherWindow && watchers_.size() < kMaxWatcherKeys) {
        for (const auto& key : reader) {
          if (key == kCompositor) continue;
          watchers_.insert(key.starts_with(kLearnOnlyPrefix) ? key.substr(kLearnOnlyPrefix.size()) : key);
        }
      }
      return;
    }
    // A known focus decides alone; otherwise an empty or watcher reader is skipped.
    if (focused) {
      if (!*focused) return;
    } else {
      if (reader.empty() || is_watcher(reader)) return;
    }
    ++w.pastes;
  }
  changed_.notify_all();
}

uint64_t PasteReaders::arm(uint64_t write) {
  std::lock_guard lk(lock_);
  Write& w = entry(write);
  w.armed = true;
  // The returned count is what the caller passes as `seen` to wait.
  return w.pastes;
}

uint64_t PasteReaders::count(uint64_t write) {
  std::lock_guard lk(lock_);
  auto it = writes_.find(write);
  return it == writes_.end() ? 0 : it->second.pastes;
}

uint64_t PasteReaders::wait(uint64_t write, uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lk(lock_);
  auto pastes = [&] {
    auto it = writes_.find(write);
    return it == writes_.end() ? uint64_t{0} : it->second.pastes;
  };
  // The predicate looks the write up again each time, because an evicted entry reads as 0.
  changed_.wait_for(lk, timeout, [&] { return pastes() > seen; });
  return pastes();
}

}  // namespace platform
