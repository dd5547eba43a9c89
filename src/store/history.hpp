#pragma once
// The dictation history: records in memory, oldest first, and history.json,
// a compact JSON array rewritten whole after every change.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"

namespace store {

struct Dictation {
  uint64_t at = 0;  // ms since the epoch; also the record's identity
  uint32_t words = 0;
  float audio_secs = 0;
  uint32_t latency_ms = 0;
  std::string app;
  std::string provider;
  bool polished = false;
  uint32_t dictionary_fixes = 0;
  std::string text;
  bool operator==(const Dictation&) const = default;
};

inline constexpr size_t kHistoryCap = 5000;

struct History {
  std::filesystem::path path;
  std::vector<Dictation> entries;  // oldest first
};

// The compact JSON text of the list, as history.json holds it.
std::string write_dictations(const std::vector<Dictation>& list);

// The same list as a JSON value: the get_history answer.
support::ordered_json dictations_json(const std::vector<Dictation>& list);

// Never fails: anything unusable gives an empty list (and an existing file is
// kept aside at the next write). A number outside its member's range costs
// only that value (the default) or, for a negative `at`, that record; the
// file is then kept aside at the next write too.
std::vector<Dictation> read_history_file(const std::filesystem::path& path);

// Writes `entries` to `path` atomically with mode 0600. Call with the history
// lock held.
support::Result<void> write_history_file(const History& history);

// Removes every record with that `at`; false when none matched (then nothing
// is written). An error when the write failed: the list is then unchanged, as
// the file still holds it.
support::Result<bool> remove_dictation(History& history, uint64_t at);

// Empties the list and writes "[]"; when the write fails the list is kept.
support::Result<void> clear_dictations(History& history);

// Appends one record, drops the oldest beyond kHistoryCap, writes the file.
support::Result<void> append_dictation(History& history, Dictation d);

}  // namespace store
