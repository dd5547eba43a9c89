#pragma once
// The server's data in SQLite: one row per record, each identified by its
// kind and key and holding the record as JSON text. A change of the data is
// the rows it adds, replaces and removes, written in one transaction, so no
// change costs a rewrite of the rest (write-ahead log, synchronous commits).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"

struct sqlite3;

namespace backend {

using RowKey = std::pair<std::string, std::string>;  // kind, key
using Rows = std::map<RowKey, std::string>;

class SqliteStore {
 public:
  static support::Result<std::unique_ptr<SqliteStore>> open(const std::filesystem::path& path);
  ~SqliteStore();
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  support::Result<Rows> load();
  // Writes `next` over `current` (what the file holds): only the rows that
  // differ, and `also` (a row, or none to remove it), in one transaction;
  // nothing when it fails.
  using Changes = std::map<RowKey, std::optional<std::string>>;
  support::Result<void> write(const Rows& current, const Rows& next, const Changes& also = {});
  // Transactions that changed rows so far: each is one synchronous commit.
  uint64_t commits() const { return commits_; }

 private:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  support::Result<void> exec(const char* sql);
  sqlite3* db_;
  uint64_t commits_ = 0;
};

}  // namespace backend
