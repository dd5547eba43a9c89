/*
 * Keeps the store's rows in one SQLite table keyed by kind and key, journaled in WAL mode with
 * full syncs. open checks the path before SQLite touches it, then sets the journal and creates the
 * table. load reads every row into a map. write takes the rows as they were, the rows as they
 * should be and extra changes, and applies only the differences in one immediate transaction,
 * counting commits that changed something.
 */
#include "backend/sqlite_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/files.hpp"

namespace backend {

namespace {

// Finalizes on scope exit, so each early return in load and write releases its statement;
// finalizing a null statement does nothing.
struct Statement {
  sqlite3_stmt* s = nullptr;
  ~Statement() { sqlite3_finalize(s); }
};

}  // namespace

support::Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::filesystem::path& path) {
  // The database and its journal files are the user's alone.
  if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600); fd >= 0) {
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    // A directory, pipe or device at the path stops the open here rather than inside SQLite.
    if (!regular) return support::fail("not a regular file");
  } else {
    return support::fail(support::os_error_text(errno));
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle carrying the message; without one, only the
    // result code's text is available.
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return support::fail(why);
  }
  // Owned from here, so a failing statement below closes the handle through the destructor.
  std::unique_ptr<SqliteStore> store(new SqliteStore(db));
  // A lock held by another connection is waited on for up to two seconds before a statement fails
  // as busy.
  sqlite3_busy_timeout(db, 2000);
  // The log is folded in as it grows, not at exit: a stopping server is quick
  // and the next start reads the log as it left it.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                          "CREATE TABLE IF NOT EXISTS rows (kind TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,"
                          " PRIMARY KEY (kind, key)) WITHOUT ROWID"}) {
    if (auto r = store->exec(sql); !r) return std::unexpected(r.error());
  }
  return store;
}

SqliteStore::~SqliteStore() { sqlite3_close(db_); }

support::Result<void> SqliteStore::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) == SQLITE_OK) return {};
  std::string why = error ? error : sqlite3_errmsg(db_);
  sqlite3_free(error);
  return support::fail(why);
}

support::Result<Rows> SqliteStore::load() {
  Statement st;
  if (sqlite3_prepare_v2(db_, "SELECT kind, key, value FROM rows", -1, &st.s, nullptr) != SQLITE_OK)
    return support::fail(sqlite3_errmsg(db_));
  Rows rows;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    auto text = [&](int col) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.s, col));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st.s, col)));
    };
    rows[{text(0), text(1)}] = text(2);
  }
  if (rc != SQLITE_DONE) return support::fail(sqlite3_errmsg(db_));
  return rows;
}

support::Result<void> SqliteStore::write(const Rows& current, const Rows& next, const Changes& also) {
  Statement put, drop;
  if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO rows (kind, key, value) VALUES (?, ?, ?)", -1, &put.s, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(db_, "DELETE FROM rows WHERE kind = ? AND key = ?", -1, &drop.s, nullptr) != SQLITE_OK)
    return support::fail(sqlite3_errmsg(db_));
  // Compared after the commit: when every row already matched and `also` was empty, nothing ran
  // and no commit is counted.
  const int changes_before = sqlite3_total_changes(db_);
  // IMMEDIATE takes the write lock at the start, so the transaction cannot fail halfway while
  // upgrading its lock.
  if (auto r = exec("BEGIN IMMEDIATE"); !r) return r;
  auto fail_back = [&]() -> support::Result<void> {
    std::string why = sqlite3_errmsg(db_);
    (void)exec("ROLLBACK");
    return support::fail(why);
  };
  auto bind = [](sqlite3_stmt* s, int i, const std::string& t) {
    // SQLITE_TRANSIENT makes SQLite copy the text, and the explicit size keeps embedded zero
    // bytes.
    return sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  };
  for (const auto& [key, value] : next) {
    auto it = current.find(key);
    // An unchanged row is skipped, so a write touches only new or changed rows.
    if (it != current.end() && it->second == value) continue;
    sqlite3_reset(put.s);
    if (!bind(put.s, 1, key.first) || !bind(put.s, 2, key.second) || !bind(put.s, 3, value) ||
        sqlite3_step(put.s) != SQLITE_DONE)
      return fail_back();
  }
  // A row present before but absent from `next` is deleted.
  for (const auto& [key, value] : current) {
    if (next.count(key)) continue;
    sqlite3_reset(drop.s);
    if (!bind(drop.s, 1, key.first) || !bind(drop.s, 2, key.second) || sqlite3_step(drop.s) != SQLITE_DONE)
      return fail_back();
  }
  // Applied after the difference, so an entry here overrides it for the same key: a value writes
  // the row and an empty one deletes it.
  for (const auto& [key, value] : also) {
    sqlite3_stmt* s = value ? put.s : drop.s;
    sqlite3_reset(s);
    if (!bind(s, 1, key.first) || !bind(s, 2, key.second) || (value && !bind(s, 3, *value)) ||
        sqlite3_step(s) != SQLITE_DONE)
      return fail_back();
  }
  if (auto r = exec("COMMIT"); !r) {
    (void)exec("ROLLBACK");
    return r;
  }
  if (sqlite3_total_changes(db_) != changes_before) ++commits_;
  return {};
}

}  // namespace backend
