#pragma once
// The server's data in SQLite, one table per kind of record with the
// indexes its look-ups need: users and their identities, sessions, refresh
// tokens and the pairs of their recent rotations, e-mailed codes, PKCE
// flows, and the counters of the limits. Every statement is prepared once;
// a change is a few of them in one short transaction (write-ahead log,
// synchronous commits), so no request costs more as the accounts grow.
//
// Not thread-safe: the service calls it under its lock. A failing statement
// throws StoreError; the service rolls its transaction back.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace backend {

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct User {
  std::string id, email, password_hash, confirmed_at, created_at, updated_at, last_sign_in_at;
  nlohmann::json user_metadata = nlohmann::json::object();
  std::vector<std::string> providers;                // identities, oldest first
  std::optional<std::string> full_name, avatar_url;  // the profile row
};

struct TokenRow {
  std::string session_id;
  std::optional<int64_t> revoked_at;  // set once spent
};

struct RotationRow {
  std::string successor_hash;
  std::string answer;  // the answer that carried the successor, sealed and base64url
};

struct CodeRow {
  std::string hash;
  int wrong_tries = 0;
};

struct FlowRow {
  std::string user_id, challenge;
  int64_t expires_at = 0;
};

// One prepared statement; a Cursor runs it once.
class Statement;
class Cursor {
 public:
  explicit Cursor(Statement& st) : st_(&st) {}
  Cursor(Cursor&& other) noexcept : st_(other.st_) { other.st_ = nullptr; }
  Cursor& operator=(Cursor&&) = delete;
  ~Cursor();
  bool next();  // true: a row to read
  std::string text(int col) const;
  int64_t integer(int col) const;
  bool is_null(int col) const;

 private:
  Statement* st_;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  template <class... A>
  Cursor operator()(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return Cursor(*this);
  }
  // Runs a statement that returns no rows.
  template <class... A>
  void run(const A&... args) {
    auto c = (*this)(args...);
    while (c.next()) {
    }
  }

 private:
  friend class Cursor;
  void bind(int i, std::string_view text);
  void bind(int i, const std::string& text) { bind(i, std::string_view(text)); }
  void bind(int i, const char* text) { bind(i, std::string_view(text)); }
  void bind(int i, int64_t value);
  void bind(int i, int value) { bind(i, static_cast<int64_t>(value)); }
  void bind(int i, size_t value) { bind(i, static_cast<int64_t>(value)); }
  void bind(int i, const std::optional<std::string>& text);
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

class Store {
 public:
  // `path` empty: kept in memory only. An older file (rows of JSON) is
  // converted in place, once, in one transaction.
  static support::Result<std::unique_ptr<Store>> open(const std::filesystem::path& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // True when the file held no data when it was opened.
  bool was_empty() const { return was_empty_; }
  // Adds the records of the older JSON layout ({"users": [...], ...}) in
  // one transaction.
  support::Result<void> import(const nlohmann::json& data);

  void begin();   // BEGIN IMMEDIATE
  void commit();  // counts the commit when it changed rows
  void rollback() noexcept;
  // Records whose time has passed go (a few index range deletes).
  void purge(int64_t now, int64_t code_send_interval, int64_t rotation_window);
  // Folds the write-ahead log into the file and empties it, so that the
  // file alone holds the data.
  void checkpoint() noexcept;
  // Transactions that changed rows so far: each is one synchronous commit.
  uint64_t commits() const { return commits_; }

  std::optional<User> user_by_email(const std::string& email);
  std::optional<User> user_by_id(const std::string& id);
  bool user_exists(const std::string& id);
  void insert_user(const User& u);
  // Writes every field and adds identities it does not have yet.
  void update_user(const User& u);

  void insert_session(const std::string& id, const std::string& user_id, const std::string& created_at);
  std::optional<std::string> session_user(const std::string& id);
  void delete_session(const std::string& id);  // with its tokens and their pairs

  std::optional<TokenRow> token(const std::string& hash);
  void insert_token(const std::string& hash, const std::string& session_id);
  void revoke_token(const std::string& hash, int64_t at);
  // A session's spent tokens from before `before`, and all but its newest
  // `keep` spent ones, go (with their pairs).
  void forget_spent(const std::string& session_id, int64_t before, size_t keep);

  std::optional<RotationRow> rotation(const std::string& spent_hash);
  void insert_rotation(const std::string& spent_hash, const RotationRow& row, int64_t at);

  std::optional<CodeRow> code(const std::string& email, const std::string& type, int64_t now);
  void put_code(const std::string& email, const std::string& type, const std::string& hash, int64_t expires_at);
  void drop_code(const std::string& email, const std::string& type);
  void wrong_code_try(const std::string& email, const std::string& type);

  std::optional<FlowRow> flow(const std::string& hash);
  void insert_flow(const std::string& hash, const FlowRow& row);
  void drop_flow(const std::string& hash);

  std::optional<int64_t> code_sent_at(const std::string& email, const std::string& type);
  void note_code_sent(const std::string& email, const std::string& type, int64_t at);
  int64_t wrong_codes_since(const std::string& email, int64_t since);
  void add_wrong_code(const std::string& email, int64_t at);

 private:
  struct Statements;
  explicit Store(sqlite3* db);
  void exec(const char* sql);
  std::optional<User> read_user(Cursor& c);
  sqlite3* db_;
  std::unique_ptr<Statements> q_;
  bool was_empty_ = false;
  bool file_ = false;
  uint64_t commits_ = 0;
  int changes_at_begin_ = 0;
};

}  // namespace backend
