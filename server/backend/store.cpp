/*
 * Keeps the server's records in SQLite tables and reaches them through statements that are
 * prepared once and reused. Statement binds arguments by position, and each call yields a Cursor
 * that steps through the rows and resets the statement when it is destroyed. Store::open checks
 * the file, opens the connection, sets up the write-ahead log and reads user_version. For an older
 * database it turns the rows table into JSON, creates the schema, prepares the statements and
 * re-imports that JSON, all in one transaction. The Statements must exist before import or any
 * record method runs. begin and commit compare the connection's total change count so that only
 * commits that changed rows are counted.
 */
#include "backend/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "support/files.hpp"

namespace backend {

using json = nlohmann::json;

namespace {

// 0: nothing yet, or the older layout (one table of JSON rows).
constexpr int kSchemaVersion = 1;

// Cascades run from users to identities, sessions and flows, from sessions to refresh_tokens, and
// from refresh_tokens to rotations, but only once open has set foreign_keys on. identities and
// refresh_tokens keep a rowid, and the providers order and forget_more_spent depend on it.
constexpr const char* kSchema = R"sql(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  confirmed_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_sign_in_at TEXT NOT NULL,
  user_metadata TEXT NOT NULL,
  full_name TEXT,
  avatar_url TEXT
) WITHOUT ROWID;
CREATE TABLE identities (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  UNIQUE (user_id, provider)
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX sessions_by_user ON sessions(user_id);
CREATE TABLE refresh_tokens (
  hash TEXT NOT NULL UNIQUE,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  revoked_at INTEGER
);
CREATE INDEX refresh_tokens_by_session ON refresh_tokens(session_id);
CREATE TABLE rotations (
  hash TEXT PRIMARY KEY REFERENCES refresh_tokens(hash) ON DELETE CASCADE,
  successor_hash TEXT NOT NULL,
  answer TEXT NOT NULL,
  at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX rotations_by_time ON rotations(at);
CREATE TABLE codes (
  email TEXT NOT NULL,
  type TEXT NOT NULL,
  hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  wrong_tries INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (email, type)
) WITHOUT ROWID;
CREATE INDEX codes_by_expiry ON codes(expires_at);
CREATE TABLE flows (
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  challenge TEXT NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX flows_by_expiry ON flows(expires_at);
CREATE INDEX flows_by_user ON flows(user_id);
CREATE TABLE code_sends (
  email TEXT NOT NULL,
  type TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (email, type)
) WITHOUT ROWID;
CREATE INDEX code_sends_by_time ON code_sends(at);
CREATE TABLE wrong_codes (
  email TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX wrong_codes_by_email ON wrong_codes(email, at);
CREATE INDEX wrong_codes_by_time ON wrong_codes(at);
)sql";

// The order of these columns is the contract with read_user's column indexes 0 to 9, with the
// insert placeholders and with update_user's ?1 to ?10, so changing one means changing all of
// them.
constexpr const char* kUserColumns =
    "id, email, password_hash, confirmed_at, created_at, updated_at, last_sign_in_at, user_metadata, full_name, avatar_url";

// Any JSON value that is not a string, null included, becomes nullopt, and that is stored as SQL
// NULL.
std::optional<std::string> opt_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

}  // namespace

// ---- statements ------------------------------------------------------------

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // The length is passed explicitly, so the SQL text does not need a terminating NUL. A failed
  // prepare throws, so a Statements object is either complete or never built.
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s_, nullptr) !=
      SQLITE_OK)
    throw StoreError(sqlite3_errmsg(db));
}
Statement::~Statement() { sqlite3_finalize(s_); }

void Statement::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as metadata_text's result
  // can die before the statement is stepped.
  if (sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    throw StoreError(sqlite3_errmsg(db_));
}
void Statement::bind(int i, int64_t value) {
  if (sqlite3_bind_int64(s_, i, value) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db_));
}
// An empty optional binds SQL NULL, which is how a missing full_name or avatar_url is stored.
void Statement::bind(int i, const std::optional<std::string>& text) {
  if (text) return bind(i, std::string_view(*text));
  if (sqlite3_bind_null(s_, i) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db_));
}

// Resetting and clearing the bindings lets the next call of the same Statement start fresh. A
// moved-from Cursor has a null st_ and does nothing here.
Cursor::~Cursor() {
  if (!st_) return;
  sqlite3_reset(st_->s_);
  sqlite3_clear_bindings(st_->s_);
}
// Any other result, such as a constraint violation, or SQLITE_BUSY after the busy timeout, throws
// StoreError and leaves the rollback to the caller.
bool Cursor::next() {
  const int rc = sqlite3_step(st_->s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw StoreError(sqlite3_errmsg(st_->db_));
}
std::string Cursor::text(int col) const {
  // The text is read before the byte count so that the count is for the UTF-8 form. A NULL column
  // gives a null pointer and 0 bytes, and so an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_->s_, col));
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_->s_, col)));
}
int64_t Cursor::integer(int col) const { return sqlite3_column_int64(st_->s_, col); }
// Callers check this before text(), because text() turns NULL into "".
bool Cursor::is_null(int col) const { return sqlite3_column_type(st_->s_, col) == SQLITE_NULL; }

struct Store::Statements {
  // update_user numbers its placeholders so that id can be ?1, which lets it take the same
  // argument order as insert_user. forget_more_spent orders spent tokens newest first by rowid and
  // skips `keep` of them, and LIMIT -1 means no limit on the rest. For example, with keep 2 and
  // spent rowids 5, 7 and 9, only 5 is deleted.
  explicit Statements(sqlite3* db)
      : user_by_email(db, std::string("SELECT ") + kUserColumns + " FROM users WHERE email = ?"),
        user_by_id(db, std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?"),
        user_exists(db, "SELECT 1 FROM users WHERE id = ?"),
        providers(db, "SELECT provider FROM identities WHERE user_id = ? ORDER BY rowid"),
        insert_user(db, std::string("INSERT INTO users (") + kUserColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        update_user(db,
                    "UPDATE users SET email = ?2, password_hash = ?3, confirmed_at = ?4, created_at = ?5, updated_at = ?6,"
                    " last_sign_in_at = ?7, user_metadata = ?8, full_name = ?9, avatar_url = ?10 WHERE id = ?1"),
        add_identity(db, "INSERT OR IGNORE INTO identities (user_id, provider) VALUES (?, ?)"),
        insert_session(db, "INSERT INTO sessions (id, user_id, created_at) VALUES (?, ?, ?)"),
        session_user(db, "SELECT user_id FROM sessions WHERE id = ?"),
        delete_session(db, "DELETE FROM sessions WHERE id = ?"),
        token(db, "SELECT session_id, revoked_at FROM refresh_tokens WHERE hash = ?"),
        insert_token(db, "INSERT INTO refresh_tokens (hash, session_id) VALUES (?, ?)"),
        revoke_token(db, "UPDATE refresh_tokens SET revoked_at = ? WHERE hash = ?"),
        forget_old_spent(db,
                         "DELETE FROM refresh_tokens WHERE session_id = ? AND revoked_at IS NOT NULL AND revoked_at < ?"),
        forget_more_spent(db,
                          "DELETE FROM refresh_tokens WHERE rowid IN (SELECT rowid FROM refresh_tokens"
                          " WHERE session_id = ? AND revoked_at IS NOT NULL ORDER BY rowid DESC LIMIT -1 OFFSET ?)"),
        rotation(db, "SELECT successor_hash, answer FROM rotations WHERE hash = ?"),
        insert_rotation(db, "INSERT OR REPLACE INTO rotations (hash, successor_hash, answer, at) VALUES (?, ?, ?, ?)"),
        code(db, "SELECT hash, wrong_tries FROM codes WHERE email = ? AND type = ? AND expires_at > ?"),
        put_code(db, "INSERT OR REPLACE INTO codes (email, type, hash, expires_at, wrong_tries) VALUES (?, ?, ?, ?, 0)"),
        drop_code(db, "DELETE FROM codes WHERE email = ? AND type = ?"),
        wrong_code_try(db, "UPDATE codes SET wrong_tries = wrong_tries + 1 WHERE email = ? AND type = ?"),
        flow(db, "SELECT user_id, challenge, expires_at FROM flows WHERE hash = ?"),
        insert_flow(db, "INSERT OR REPLACE INTO flows (hash, user_id, challenge, expires_at) VALUES (?, ?, ?, ?)"),
        drop_flow(db, "DELETE FROM flows WHERE hash = ?"),
        code_sent_at(db, "SELECT at FROM code_sends WHERE email = ? AND type = ?"),
        note_code_sent(db, "INSERT OR REPLACE INTO code_sends (email, type, at) VALUES (?, ?, ?)"),
        wrong_codes_since(db, "SELECT count(*) FROM wrong_codes WHERE email = ? AND at > ?"),
        add_wrong_code(db, "INSERT INTO wrong_codes (email, at) VALUES (?, ?)"),
        purge_codes(db, "DELETE FROM codes WHERE expires_at <= ?"),
        purge_flows(db, "DELETE FROM flows WHERE expires_at <= ?"),
        purge_code_sends(db, "DELETE FROM code_sends WHERE at <= ?"),
        purge_wrong_codes(db, "DELETE FROM wrong_codes WHERE at <= ?"),
        purge_rotations(db, "DELETE FROM rotations WHERE at < ?") {}
  // Each member finalizes its statement when Statements is destroyed. ~Store resets q_ before
  // closing the connection.
  Statement user_by_email, user_by_id, user_exists, providers, insert_user, update_user, add_identity;
  Statement insert_session, session_user, delete_session;
  Statement token, insert_token, revoke_token, forget_old_spent, forget_more_spent;
  Statement rotation, insert_rotation;
  Statement code, put_code, drop_code, wrong_code_try;
  Statement flow, insert_flow, drop_flow;
  Statement code_sent_at, note_code_sent, wrong_codes_since, add_wrong_code;
  Statement purge_codes, purge_flows, purge_code_sends, purge_wrong_codes, purge_rotations;
};

// ---- opening and converting ------------------------------------------------

namespace {

// Returns column 0 of the first row, or 0 when there is none. c is declared after st, so it is
// reset before st is finalized.
int64_t single_integer(sqlite3* db, const char* sql) {
  Statement st(db, sql);
  auto c = st();
  return c.next() ? c.integer(0) : 0;
}

}  // namespace

support::Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& path) {
  // The pre-open creates the file with mode 0600 if it is missing. O_NOFOLLOW refuses a symlink,
  // O_NONBLOCK keeps a FIFO from blocking the open, and fstat rejects anything that is not a
  // regular file.
  if (!path.empty()) {
    // The database and its journal files are the user's alone.
    if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600); fd >= 0) {
      struct stat st {};
      const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      ::close(fd);
      if (!regular) return support::fail("not a regular file");
    } else {
      return support::fail(support::os_error_text(errno));
    }
  }
  sqlite3* db = nullptr;
  // With an empty path the database is a private in-memory one, and file_ stays false, so
  // checkpoint does nothing.
  const std::string name = path.empty() ? std::string(":memory:") : path.string();
  const int rc =
      sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // On failure db may still be allocated and carry a message. sqlite3_close accepts nullptr when
    // it is not.
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return support::fail(why);
  }
  // From here the Store owns db, and every early return runs ~Store, which checkpoints and closes
  // it. q_ may still be null at that point.
  std::unique_ptr<Store> store(new Store(db));
  store->file_ = !path.empty();
  // Waits up to 2000 ms for locks held by other connections before reporting SQLITE_BUSY.
  sqlite3_busy_timeout(db, 2000);
  try {
    store->exec("PRAGMA journal_mode=WAL");
    store->exec("PRAGMA synchronous=FULL");
    // 0 means a new database or the older layout, 1 is this schema, and anything higher is refused
    // without any change to the file.
    const int64_t version = single_integer(db, "PRAGMA user_version");
    if (version > kSchemaVersion)
      return support::fail("it was written by a newer server (layout " + std::to_string(version) + ")");
    if (version < kSchemaVersion) {
      // The older layout is recognised only by a table named rows.
      const bool older = single_integer(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'rows'");
      // Records of the older layout, as the arrays of the older JSON file.
      json data = {{"users", json::array()},      {"sessions", json::array()}, {"refresh_tokens", json::array()},
                   {"codes", json::array()},      {"flows", json::array()},    {"code_sent", json::object()},
                   {"wrong_codes", json::object()}, {"rotations", json::object()}};
      if (older) {
        Statement rows(db, "SELECT kind, key, value FROM rows");
        for (auto c = rows(); c.next();) {
          const std::string kind = c.text(0), key = c.text(1), value = c.text(2);
          // code_sent rows hold a bare integer as text, and atoll turns anything that is not
          // numeric into 0.
          if (kind == "code_sent") {
            data["code_sent"][key] = std::atoll(value.c_str());
            continue;
          }
          // Parsing does not throw, so one invalid row fails open before anything has been
          // written. Kinds that are neither maps nor known lists are dropped.
          json parsed = json::parse(value, nullptr, false);
          if (parsed.is_discarded()) return support::fail("a row of kind " + kind + " is not valid JSON");
          if (kind == "wrong_codes" || kind == "rotations")
            data[kind][key] = std::move(parsed);
          else if (data.contains(kind) && data[kind].is_array())
            data[kind].push_back(std::move(parsed));
        }
      }
      // The schema, the version, the import and dropping rows all commit together or not at all.
      // On any exception the catch rolls back and rethrows to the outer handler.
      store->exec("BEGIN IMMEDIATE");
      try {
        store->exec(kSchema);
        store->exec("PRAGMA user_version = 1");
        // Statements can be prepared only after the schema exists, and import needs them.
        store->q_ = std::make_unique<Statements>(db);
        if (older) {
          // import sees that a transaction is already open, so it does not start its own. Its
          // failure is rethrown here so that the rollback below covers it.
          if (auto r = store->import(data); !r) throw StoreError(r.error().chain());
          store->exec("DROP TABLE rows");
        }
        store->exec("COMMIT");
      } catch (...) {
        store->rollback();
        throw;
      }
      // This is true only for a database that had neither a version nor a rows table. A database
      // already at version 1 leaves it false even if its tables are empty.
      store->was_empty_ = !older;
      // VACUUM cannot run inside a transaction, so it comes after the COMMIT.
      if (older) store->exec("VACUUM");  // the old rows' pages go back to the system
    }
    store->exec("PRAGMA foreign_keys=ON");
    // For a database already at the current version the statements are prepared here.
    if (!store->q_) store->q_ = std::make_unique<Statements>(db);
  } catch (const StoreError& e) {
    return support::fail(e.what());
  }
  return store;
}

Store::Store(sqlite3* db) : db_(db) {}

// The checkpoint comes first. The statements are finalized before sqlite3_close, which would
// otherwise report the connection as busy and leave it open.
Store::~Store() {
  checkpoint();
  q_.reset();
  sqlite3_close(db_);
}

// sqlite3_exec runs every statement in the string, which is what kSchema needs. Its error text is
// copied before it is freed.
void Store::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) == SQLITE_OK) return;
  std::string why = error ? error : sqlite3_errmsg(db_);
  sqlite3_free(error);
  throw StoreError(why);
}

// TRUNCATE leaves the log file empty after the checkpoint. Failures are ignored, and in-memory
// databases have no log.
void Store::checkpoint() noexcept {
  if (file_) sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

support::Result<void> Store::import(const json& data) {
  // Called inside a transaction when converting; alone for a JSON file.
  const bool own = sqlite3_get_autocommit(db_);
  try {
    if (own) begin();
    const json empty_array = json::array(), empty_object = json::object();
    // A kind that is missing or of the wrong JSON type is treated as empty.
    auto list = [&](const char* kind) -> const json& {
      auto it = data.find(kind);
      return it != data.end() && it->is_array() ? *it : empty_array;
    };
    auto map = [&](const char* kind) -> const json& {
      auto it = data.find(kind);
      return it != data.end() && it->is_object() ? *it : empty_object;
    };
    for (const auto& u : list("users")) {
      User user;
      // at() and get() throw on a missing field or a wrong type, which fails the whole import.
      // Only last_sign_in_at may be absent, and it defaults to "".
      user.id = u.at("id").get<std::string>();
      user.email = u.at("email").get<std::string>();
      user.password_hash = u.at("password_hash").get<std::string>();
      user.confirmed_at = u.at("confirmed_at").get<std::string>();
      user.created_at = u.at("created_at").get<std::string>();
      user.updated_at = u.at("updated_at").get<std::string>();
      user.last_sign_in_at = u.value("last_sign_in_at", "");
      user.user_metadata = u.at("user_metadata");
      user.providers = u.at("providers").get<std::vector<std::string>>();
      user.full_name = opt_text(u.at("profile").at("full_name"));
      user.avatar_url = opt_text(u.at("profile").at("avatar_url"));
      insert_user(user);
    }
    for (const auto& s : list("sessions")) {
      const std::string user_id = s.at("user_id").get<std::string>();
      if (!user_exists(user_id)) continue;  // unusable before too: its token checks failed
      insert_session(s.at("id").get<std::string>(), user_id, s.at("created_at").get<std::string>());
    }
    // Spent tokens oldest first, then the live ones, so that the order of
    // the rows is the order of the rotations.
    std::multimap<std::pair<int, int64_t>, const json*> tokens;
    for (const auto& r : list("refresh_tokens")) {
      const bool revoked = r.at("revoked").get<bool>();
      // Spent tokens sort by (0, revoked_at) and live ones by (1, 0), and the multimap keeps equal
      // keys in insertion order. For example, spent at 50, spent at 20, and live become 20, 50,
      // live.
      tokens.emplace(std::pair{revoked ? 0 : 1, revoked ? r.value("revoked_at", int64_t{0}) : 0}, &r);
    }
    for (const auto& [order, r] : tokens) {
      const std::string session_id = r->at("session_id").get<std::string>();
      // Tokens whose session was not imported, or never existed, are skipped.
      if (!session_user(session_id)) continue;
      const std::string hash = r->at("hash").get<std::string>();
      insert_token(hash, session_id);
      // A spent token that had no revoked_at is revoked at 0.
      if (order.first == 0) revoke_token(hash, order.second);
    }
    // put_code always stores wrong_tries as 0. The second loop restores each code's count by
    // running wrong_code_try once per try.
    for (const auto& c : list("codes"))
      q_->put_code.run(c.at("email").get<std::string>(), c.at("type").get<std::string>(), c.at("hash").get<std::string>(),
                       c.at("expires_at").get<int64_t>());
    for (const auto& c : list("codes"))
      for (int i = 0; i < c.value("wrong_tries", 0); ++i)
        wrong_code_try(c.at("email").get<std::string>(), c.at("type").get<std::string>());
    for (const auto& f : list("flows")) {
      FlowRow row{f.at("user_id").get<std::string>(), f.at("challenge").get<std::string>(),
                  f.at("expires_at").get<int64_t>()};
      // Flows of users that were not imported are dropped.
      if (user_exists(row.user_id)) insert_flow(f.at("hash").get<std::string>(), row);
    }
    for (const auto& [key, at] : map("code_sent").items()) {
      // code_sent keys are "email\ntype", split at the first newline, so "x\ny" becomes ("x",
      // "y"). Keys without a newline, and values that are not integers, are skipped.
      const auto nl = key.find('\n');
      if (nl != std::string::npos && at.is_number_integer())
        note_code_sent(key.substr(0, nl), key.substr(nl + 1), at.get<int64_t>());
    }
    // wrong_codes maps an e-mail address to an array of times, and entries that are not integers
    // are skipped.
    for (const auto& [email, times] : map("wrong_codes").items())
      if (times.is_array())
        for (const auto& t : times)
          if (t.is_number_integer()) add_wrong_code(email, t.get<int64_t>());
    // Pairs are kept only for the spent tokens still kept.
    for (const auto& [hash, v] : map("rotations").items()) {
      if (!v.is_object()) continue;
      auto t = token(hash);
      // A rotation is imported only if its token was imported and is spent, because rotations
      // reference refresh_tokens.
      if (!t || !t->revoked_at) continue;
      insert_rotation(hash, RotationRow{v.value("successor_hash", ""), v.value("answer", "")}, v.value("at", int64_t{0}));
    }
    if (own) commit();
    return {};
  } catch (const std::exception& e) {
    if (own) rollback();
    return support::fail(e.what());
  }
}

// ---- transactions ------------------------------------------------------------

void Store::begin() {
  // IMMEDIATE takes the write lock at once, so any wait for it happens here, within the busy
  // timeout, rather than at the first write.
  exec("BEGIN IMMEDIATE");
  changes_at_begin_ = sqlite3_total_changes(db_);
}

void Store::commit() {
  exec("COMMIT");
  // sqlite3_total_changes counts rows inserted, updated or deleted on this connection. For
  // example, 120 at begin and 123 now counts one commit, while 120 and 120 counts none.
  if (sqlite3_total_changes(db_) != changes_at_begin_) ++commits_;
}

void Store::rollback() noexcept {
  // Does nothing when no transaction is open, and ignores errors because it is noexcept.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Runs in the caller's transaction. With now 10000 and code_send_interval 60, codes and flows
// expiring at or before 10000 go, code_sends at or before 9940 go, wrong_codes at or before
// now-3600 go, and rotations strictly before now-rotation_window go.
void Store::purge(int64_t now, int64_t code_send_interval, int64_t rotation_window) {
  q_->purge_codes.run(now);
  q_->purge_flows.run(now);
  q_->purge_code_sends.run(now - code_send_interval);
  q_->purge_wrong_codes.run(now - 3600);
  q_->purge_rotations.run(now - rotation_window);
}

// ---- records -----------------------------------------------------------------

std::optional<User> Store::read_user(Cursor& c) {
  // Reads only the cursor's current row. Metadata that is not valid JSON becomes an empty object
  // rather than a failure.
  if (!c.next()) return std::nullopt;
  User u;
  u.id = c.text(0);
  u.email = c.text(1);
  u.password_hash = c.text(2);
  u.confirmed_at = c.text(3);
  u.created_at = c.text(4);
  u.updated_at = c.text(5);
  u.last_sign_in_at = c.text(6);
  u.user_metadata = json::parse(c.text(7), nullptr, false);
  if (u.user_metadata.is_discarded()) u.user_metadata = json::object();
  if (!c.is_null(8)) u.full_name = c.text(8);
  if (!c.is_null(9)) u.avatar_url = c.text(9);
  // This opens a second statement while c still sits on its row. The providers come in rowid
  // order, which is the order they were added.
  for (auto p = q_->providers(u.id); p.next();) u.providers.push_back(p.text(0));
  return u;
}

std::optional<User> Store::user_by_email(const std::string& email) {
  auto c = q_->user_by_email(email);
  return read_user(c);
}
std::optional<User> Store::user_by_id(const std::string& id) {
  auto c = q_->user_by_id(id);
  return read_user(c);
}
bool Store::user_exists(const std::string& id) { return q_->user_exists(id).next(); }

namespace {
// The replace handler writes invalid UTF-8 as U+FFFD instead of throwing. The result is compact
// and non-ASCII is kept as is.
std::string metadata_text(const json& metadata) { return metadata.dump(-1, ' ', false, json::error_handler_t::replace); }
}  // namespace

void Store::insert_user(const User& u) {
  q_->insert_user.run(u.id, u.email, u.password_hash, u.confirmed_at, u.created_at, u.updated_at, u.last_sign_in_at,
                      metadata_text(u.user_metadata), u.full_name, u.avatar_url);
  // INSERT OR IGNORE and UNIQUE(user_id, provider) together make providers that are already
  // present harmless.
  for (const auto& p : u.providers) q_->add_identity.run(u.id, p);
}
void Store::update_user(const User& u) {
  q_->update_user.run(u.id, u.email, u.password_hash, u.confirmed_at, u.created_at, u.updated_at, u.last_sign_in_at,
                      metadata_text(u.user_metadata), u.full_name, u.avatar_url);
  // Identities are only ever added here, never removed.
  for (const auto& p : u.providers) q_->add_identity.run(u.id, p);
}

void Store::insert_session(const std::string& id, const std::string& user_id, const std::string& created_at) {
  q_->insert_session.run(id, user_id, created_at);
}
std::optional<std::string> Store::session_user(const std::string& id) {
  auto c = q_->session_user(id);
  if (!c.next()) return std::nullopt;
  return c.text(0);
}
// The cascade removes the session's tokens and rotations only while foreign_keys is on.
void Store::delete_session(const std::string& id) { q_->delete_session.run(id); }

std::optional<TokenRow> Store::token(const std::string& hash) {
  auto c = q_->token(hash);
  if (!c.next()) return std::nullopt;
  TokenRow row{c.text(0), std::nullopt};
  // A NULL revoked_at means the token has not been spent.
  if (!c.is_null(1)) row.revoked_at = c.integer(1);
  return row;
}
void Store::insert_token(const std::string& hash, const std::string& session_id) {
  q_->insert_token.run(hash, session_id);
}
// The arguments are bound as (at, hash) to match the placeholder order of revoke_token.
void Store::revoke_token(const std::string& hash, int64_t at) { q_->revoke_token.run(at, hash); }
// The first delete removes spent tokens revoked before `before`. The second keeps only the newest
// `keep` spent tokens that remain, by rowid. Live tokens are never touched.
void Store::forget_spent(const std::string& session_id, int64_t before, size_t keep) {
  q_->forget_old_spent.run(session_id, before);
  q_->forget_more_spent.run(session_id, keep);
}

std::optional<RotationRow> Store::rotation(const std::string& spent_hash) {
  auto c = q_->rotation(spent_hash);
  if (!c.next()) return std::nullopt;
  return RotationRow{c.text(0), c.text(1)};
}
void Store::insert_rotation(const std::string& spent_hash, const RotationRow& row, int64_t at) {
  q_->insert_rotation.run(spent_hash, row.successor_hash, row.answer, at);
}

// Only codes with expires_at after now are returned, so at now == expires_at the code is already
// gone, matching purge's <=.
std::optional<CodeRow> Store::code(const std::string& email, const std::string& type, int64_t now) {
  auto c = q_->code(email, type, now);
  if (!c.next()) return std::nullopt;
  return CodeRow{c.text(0), static_cast<int>(c.integer(1))};
}
// Replacing the row also resets wrong_tries to 0.
void Store::put_code(const std::string& email, const std::string& type, const std::string& hash, int64_t expires_at) {
  q_->put_code.run(email, type, hash, expires_at);
}
void Store::drop_code(const std::string& email, const std::string& type) { q_->drop_code.run(email, type); }
// If no code row exists for this address and type, nothing changes.
void Store::wrong_code_try(const std::string& email, const std::string& type) { q_->wrong_code_try.run(email, type); }

std::optional<FlowRow> Store::flow(const std::string& hash) {
  auto c = q_->flow(hash);
  if (!c.next()) return std::nullopt;
  return FlowRow{c.text(0), c.text(1), c.integer(2)};
}
void Store::insert_flow(const std::string& hash, const FlowRow& row) {
  q_->insert_flow.run(hash, row.user_id, row.challenge, row.expires_at);
}
void Store::drop_flow(const std::string& hash) { q_->drop_flow.run(hash); }

std::optional<int64_t> Store::code_sent_at(const std::string& email, const std::string& type) {
  // Holds at most one time per address and type, because note_code_sent replaces the row.
  auto c = q_->code_sent_at(email, type);
  if (!c.next()) return std::nullopt;
  return c.integer(0);
}
void Store::note_code_sent(const std::string& email, const std::string& type, int64_t at) {
  q_->note_code_sent.run(email, type, at);
}
// Counts only the times strictly after `since`.
int64_t Store::wrong_codes_since(const std::string& email, int64_t since) {
  auto c = q_->wrong_codes_since(email, since);
  return c.next() ? c.integer(0) : 0;
}
void Store::add_wrong_code(const std::string& email, int64_t at) { q_->add_wrong_code.run(email, at); }

}  // namespace backend
