#include "backend/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "backend/crypto.hpp"
#include "backend/sqlite_store.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/encoding.hpp"
#include "support/utf8.hpp"

namespace backend {

namespace {

constexpr int64_t kCodeLifetime = 3600;     // one-time codes
constexpr int64_t kFlowLifetime = 300;      // PKCE codes and consent pages
constexpr size_t kMinPasswordChars = 8;
constexpr int kCodeTries = 5;               // wrong tries before a code is void
constexpr int64_t kSpentTokenKeep = 30 * 24 * 3600;  // spent refresh tokens, to notice their reuse
constexpr size_t kSpentTokensPerSession = 16;
constexpr size_t kPendingConsents = 256;  // consent pages open at once

int64_t system_now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

// ASCII only: the stored accounts are keyed this way, and Unicode rules would
// change which account an address names and the address answered back.
std::string lower_trimmed(std::string_view text) { return support::ascii_lower(support::trim_ascii_white_space(text)); }

bool email_looks_valid(const std::string& email) {
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0 || email.size() > 254) return false;
  const auto domain = email.substr(at + 1);
  if (domain.find('@') != std::string::npos) return false;
  const auto dot = domain.find('.');
  if (dot == std::string::npos || dot == 0 || domain.back() == '.') return false;
  return std::none_of(email.begin(), email.end(), [](unsigned char c) { return std::isspace(c) || c < 0x20; });
}

std::string text_member(const json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A claim that should be a text; anything else reads as empty.
std::string claim_text(const json& claims, const char* key) {
  auto it = claims.find(key);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> param(const Params& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// ---- stored data -------------------------------------------------------

struct User {
  std::string id, email, password_hash, confirmed_at, created_at, updated_at, last_sign_in_at;
  json user_metadata = json::object();
  std::vector<std::string> providers;
  std::optional<std::string> full_name, avatar_url;  // the profile row
};
struct SessionRow {
  std::string id, user_id, created_at;
};
struct RefreshRow {
  std::string hash, session_id;
  bool revoked = false;
  int64_t revoked_at = 0;
};
struct CodeRow {
  std::string email, type, hash;
  int64_t expires_at = 0;
  int wrong_tries = 0;
};
struct FlowRow {
  std::string hash, user_id, challenge;
  int64_t expires_at = 0;
};

struct Service::Db {
  std::vector<User> users;
  std::vector<SessionRow> sessions;
  std::vector<RefreshRow> refresh_tokens;
  std::vector<CodeRow> codes;
  std::vector<FlowRow> flows;

  User* user_by_id(const std::string& id) {
    for (auto& u : users)
      if (u.id == id) return &u;
    return nullptr;
  }
  User* user_by_email(const std::string& email) {
    for (auto& u : users)
      if (u.email == email) return &u;
    return nullptr;
  }
  bool has_session(const std::string& id) const {
    return std::any_of(sessions.begin(), sessions.end(), [&](const SessionRow& s) { return s.id == id; });
  }
  void drop_session(const std::string& id) {
    std::erase_if(sessions, [&](const SessionRow& s) { return s.id == id; });
    std::erase_if(refresh_tokens, [&](const RefreshRow& r) { return r.session_id == id; });
  }
  void drop_expired(int64_t now) {
    std::erase_if(codes, [&](const CodeRow& c) { return c.expires_at <= now; });
    std::erase_if(flows, [&](const FlowRow& f) { return f.expires_at <= now; });
  }
};

namespace {

ojson opt_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

ojson db_to_json(const Service::Db& db) {
  ojson out = ojson::object();
  ojson users = ojson::array();
  for (const auto& u : db.users) {
    users.push_back({{"id", u.id},
                     {"email", u.email},
                     {"password_hash", u.password_hash},
                     {"confirmed_at", u.confirmed_at},
                     {"created_at", u.created_at},
                     {"updated_at", u.updated_at},
                     {"last_sign_in_at", u.last_sign_in_at},
                     {"user_metadata", u.user_metadata},
                     {"providers", u.providers},
                     {"profile", {{"full_name", opt_text(u.full_name)}, {"avatar_url", opt_text(u.avatar_url)}}}});
  }
  out["users"] = std::move(users);
  ojson sessions = ojson::array();
  for (const auto& s : db.sessions) sessions.push_back({{"id", s.id}, {"user_id", s.user_id}, {"created_at", s.created_at}});
  out["sessions"] = std::move(sessions);
  ojson tokens = ojson::array();
  for (const auto& r : db.refresh_tokens)
    tokens.push_back(
        {{"hash", r.hash}, {"session_id", r.session_id}, {"revoked", r.revoked}, {"revoked_at", r.revoked_at}});
  out["refresh_tokens"] = std::move(tokens);
  ojson codes = ojson::array();
  for (const auto& c : db.codes)
    codes.push_back({{"email", c.email},
                     {"type", c.type},
                     {"hash", c.hash},
                     {"expires_at", c.expires_at},
                     {"wrong_tries", c.wrong_tries}});
  out["codes"] = std::move(codes);
  ojson flows = ojson::array();
  for (const auto& f : db.flows)
    flows.push_back({{"hash", f.hash}, {"user_id", f.user_id}, {"challenge", f.challenge}, {"expires_at", f.expires_at}});
  out["flows"] = std::move(flows);
  return out;
}

std::optional<std::string> opt_from(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

support::Result<Service::Db> db_from_json(const json& j) {
  try {
    Service::Db db;
    for (const auto& u : j.at("users")) {
      User user;
      user.id = u.at("id").get<std::string>();
      user.email = u.at("email").get<std::string>();
      user.password_hash = u.at("password_hash").get<std::string>();
      user.confirmed_at = u.at("confirmed_at").get<std::string>();
      user.created_at = u.at("created_at").get<std::string>();
      user.updated_at = u.at("updated_at").get<std::string>();
      user.last_sign_in_at = u.value("last_sign_in_at", "");
      user.user_metadata = u.at("user_metadata");
      user.providers = u.at("providers").get<std::vector<std::string>>();
      user.full_name = opt_from(u.at("profile").at("full_name"));
      user.avatar_url = opt_from(u.at("profile").at("avatar_url"));
      db.users.push_back(std::move(user));
    }
    for (const auto& s : j.at("sessions"))
      db.sessions.push_back({s.at("id").get<std::string>(), s.at("user_id").get<std::string>(),
                             s.at("created_at").get<std::string>()});
    for (const auto& r : j.at("refresh_tokens"))
      db.refresh_tokens.push_back({r.at("hash").get<std::string>(), r.at("session_id").get<std::string>(),
                                   r.at("revoked").get<bool>(), r.value("revoked_at", int64_t{0})});
    for (const auto& c : j.at("codes"))
      db.codes.push_back({c.at("email").get<std::string>(), c.at("type").get<std::string>(),
                          c.at("hash").get<std::string>(), c.at("expires_at").get<int64_t>(),
                          c.value("wrong_tries", 0)});
    for (const auto& f : j.at("flows"))
      db.flows.push_back({f.at("hash").get<std::string>(), f.at("user_id").get<std::string>(),
                          f.at("challenge").get<std::string>(), f.at("expires_at").get<int64_t>()});
    return db;
  } catch (const std::exception& e) {
    return support::fail(e.what());
  }
}

ojson user_json(const User& u) {
  const std::string provider = u.providers.empty() ? "email" : u.providers.front();
  return ojson{{"id", u.id},
               {"aud", "authenticated"},
               {"role", "authenticated"},
               {"email", u.email},
               {"email_confirmed_at", u.confirmed_at.empty() ? ojson(nullptr) : ojson(u.confirmed_at)},
               {"confirmed_at", u.confirmed_at.empty() ? ojson(nullptr) : ojson(u.confirmed_at)},
               {"last_sign_in_at", u.last_sign_in_at.empty() ? ojson(nullptr) : ojson(u.last_sign_in_at)},
               {"app_metadata", {{"provider", provider}, {"providers", u.providers}}},
               {"user_metadata", u.user_metadata},
               {"created_at", u.created_at},
               {"updated_at", u.updated_at},
               {"is_anonymous", false}};
}

Reply bad_json() { return Reply::auth_error(400, "bad_json", "Could not parse request body as JSON"); }
Reply weak_password() {
  return Reply::auth_error(422, "weak_password", "Password should be at least 8 characters.");
}
Reply invalid_email() {
  return Reply::auth_error(400, "email_address_invalid", "Unable to validate email address: invalid format");
}
Reply code_refused() { return Reply::auth_error(403, "otp_expired", "Token has expired or is invalid"); }

}  // namespace

// ---- replies -----------------------------------------------------------

Reply Reply::json_body(int status, const ojson& value) {
  Reply r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, ojson::error_handler_t::replace);
  return r;
}
Reply Reply::no_content() {
  Reply r;
  r.status = 204;
  r.content_type.clear();
  return r;
}
Reply Reply::html(int status, std::string page) {
  Reply r;
  r.status = status;
  r.body = std::move(page);
  r.content_type = "text/html; charset=utf-8";
  return r;
}
Reply Reply::redirect(std::string location) {
  Reply r;
  r.status = 303;
  r.content_type.clear();
  r.location = std::move(location);
  return r;
}
Reply Reply::auth_error(int status, std::string_view error_code, std::string_view msg) {
  return json_body(status, ojson{{"code", status}, {"error_code", error_code}, {"msg", msg}});
}

bool is_loopback_redirect(std::string_view url) {
  for (std::string_view origin : {"http://127.0.0.1:", "http://localhost:"}) {
    if (!url.starts_with(origin)) continue;
    auto rest = url.substr(origin.size());
    size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits == 0 || digits > 5) return false;
    rest.remove_prefix(digits);
    return rest.empty() || rest.front() == '/';
  }
  return false;
}

// Appends to a regular file (made 0600 if missing); never waits on a FIFO.
static support::Result<void> append_line(const std::filesystem::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return support::fail(support::os_error_text(errno));
  struct stat st {};
  support::Result<void> result;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = support::fail("not a regular file");
  } else {
    std::string_view left = line;
    while (!left.empty()) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        result = support::fail(support::os_error_text(errno));
        break;
      }
      left.remove_prefix(static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return result;
}

// ---- opening -------------------------------------------------------------

Service::Service(Options options) : options_(std::move(options)), db_(std::make_unique<Db>()) {}
Service::~Service() = default;

support::Result<std::unique_ptr<Service>> Service::open(Options options) {
  std::unique_ptr<Service> svc(new Service(std::move(options)));
  auto decoy = hash_password(random_token(16), svc->options_.fast_password_hashing);
  if (!decoy) return std::unexpected(decoy.error());
  svc->decoy_hash_ = std::move(*decoy);
  const auto& dir = svc->options_.data_dir;
  if (dir.empty()) {
    svc->jwt_key_ = random_bytes(32);
    return svc;
  }
  std::error_code ec;
  const auto key_path = dir / "jwt.key";
  if (std::filesystem::exists(key_path, ec)) {
    auto key = support::read_file(key_path);
    if (!key) return support::fail("could not read " + key_path.string(), key.error());
    auto bytes = base64url_decode(*key);
    if (!bytes || bytes->size() != 32) return support::fail(key_path.string() + " does not hold a signing key");
    svc->jwt_key_ = std::move(*bytes);
  } else {
    svc->jwt_key_ = random_bytes(32);
    if (auto w = support::write_file_atomic(key_path, base64url_encode(svc->jwt_key_)); !w)
      return support::fail("could not write " + key_path.string(), w.error());
  }
  auto store = SqliteStore::open(dir / "data.sqlite3");
  if (!store) return support::fail("could not open " + (dir / "data.sqlite3").string(), store.error());
  auto rows = (*store)->load();
  if (!rows) return support::fail("could not read " + (dir / "data.sqlite3").string(), rows.error());
  svc->store_ = std::move(*store);
  if (!rows->empty()) {
    // Rows of each kind, as the arrays of the older JSON file.
    json j = {{"users", json::array()}, {"sessions", json::array()}, {"refresh_tokens", json::array()},
              {"codes", json::array()}, {"flows", json::array()}};
    for (const auto& [key, value] : *rows)
      if (j.contains(key.first)) j[key.first].push_back(json::parse(value, nullptr, false));
    auto db = db_from_json(j);
    if (!db) return support::fail((dir / "data.sqlite3").string() + " holds rows this server cannot read", db.error());
    *svc->db_ = std::move(*db);
    svc->restore_memory(*rows);
    // Pairs an older server kept for spent tokens it had already forgotten go
    // with the next change.
    std::set<std::string> spent;
    for (const auto& r : svc->db_->refresh_tokens)
      if (r.revoked) spent.insert(r.hash);
    std::vector<std::string> unused;
    for (const auto& [hash, rotation] : svc->rotations_)
      if (!spent.count(hash)) unused.push_back(hash);
    for (const auto& hash : unused) svc->forget_rotation(hash);
    std::erase_if(*rows, [](const auto& row) { return row.first.first == "rotations"; });
    svc->stored_ = std::move(*rows);
    return svc;
  }
  const auto db_path = dir / "db.json";
  if (std::filesystem::exists(db_path, ec) || std::filesystem::is_symlink(db_path, ec)) {
    // A file that cannot be used (not a regular file, unreadable, not ours)
    // is kept aside for its owner and the server starts without it.
    auto unusable = [&](const std::string& why) -> support::Result<void> {
      support::log("server", db_path.filename().string() + " cannot be used: " + why);
      return support::keep_aside(db_path, "server");
    };
    auto text = support::read_text_file(db_path);
    support::Result<Db> db = support::fail("unread");
    if (!text) {
      if (auto kept = unusable(text.error().chain()); !kept) return std::unexpected(kept.error());
    } else if (auto parsed = support::parse_strict(*text); !parsed) {
      if (auto kept = unusable("not valid JSON: " + parsed.error().chain()); !kept) return std::unexpected(kept.error());
    } else if (db = db_from_json(*parsed); !db) {
      if (auto kept = unusable(db.error().chain()); !kept) return std::unexpected(kept.error());
    } else {
      // Imported once: the file is kept beside the database, never read again.
      auto imported = svc->rows_of(*db);
      if (auto w = svc->store_->write({}, imported); !w)
        return support::fail("could not import " + db_path.string(), w.error());
      svc->stored_ = std::move(imported);
      *svc->db_ = std::move(*db);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
      auto aside = db_path;
      aside += ".imported-" + std::to_string(ms);
      std::filesystem::rename(db_path, aside, ec);
      support::log("server", "imported " + db_path.filename().string() + " and kept it as " + aside.filename().string());
    }
  }
  return svc;
}

Rows Service::rows_of(const Db& db) const {
  Rows rows;
  const ojson j = db_to_json(db);
  auto text = [](const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); };
  for (const auto& u : j["users"]) rows[{"users", u["id"].get<std::string>()}] = text(u);
  for (const auto& x : j["sessions"]) rows[{"sessions", x["id"].get<std::string>()}] = text(x);
  for (const auto& x : j["refresh_tokens"]) rows[{"refresh_tokens", x["hash"].get<std::string>()}] = text(x);
  for (const auto& x : j["codes"])
    rows[{"codes", x["email"].get<std::string>() + "\n" + x["type"].get<std::string>() + "\n" + x["hash"].get<std::string>()}] =
        text(x);
  for (const auto& x : j["flows"]) rows[{"flows", x["hash"].get<std::string>()}] = text(x);
  // What limits and the refresh window keep survives a restart too.
  for (const auto& [key, at] : code_sent_at_) rows[{"code_sent", key}] = std::to_string(at);
  for (const auto& [email, times] : wrong_code_times_)
    if (!times.empty()) rows[{"wrong_codes", email}] = text(ojson(times));
  return rows;
}

void Service::rotation_added(const std::string& hash, Rotation rotation) {
  rotation_changes_[{"rotations", hash}] =
      ojson{{"successor_hash", rotation.successor_hash}, {"answer", rotation.sealed}, {"at", rotation.at}}.dump();
  rotations_by_time_.emplace(rotation.at, hash);
  rotations_[hash] = std::move(rotation);
}

bool Service::rotation_gone(const std::string& hash) {
  auto it = rotations_.find(hash);
  if (it == rotations_.end()) return false;
  rotations_by_time_.erase({it->second.at, hash});
  rotations_.erase(it);
  return true;
}

void Service::forget_rotation(std::string hash) {
  if (rotation_gone(hash)) rotation_changes_[{"rotations", hash}] = std::nullopt;
}

void Service::forget_rotations_before(int64_t at) {
  while (!rotations_by_time_.empty() && rotations_by_time_.begin()->first < at)
    forget_rotation(rotations_by_time_.begin()->second);
}

void Service::restore_memory(const Rows& rows) {
  for (const auto& [key, value] : rows) {
    if (key.first == "code_sent") {
      code_sent_at_[key.second] = std::atoll(value.c_str());
    } else if (key.first == "wrong_codes") {
      auto v = json::parse(value, nullptr, false);
      if (v.is_array())
        for (const auto& t : v)
          if (t.is_number_integer()) wrong_code_times_[key.second].push_back(t.get<int64_t>());
    } else if (key.first == "rotations") {
      auto v = json::parse(value, nullptr, false);
      if (!v.is_object()) continue;
      auto sealed = base64url_decode(v.value("answer", ""));
      auto answer = sealed ? unseal(*sealed, jwt_key_) : std::nullopt;
      if (!answer) continue;
      const int64_t at = v.value("at", int64_t{0});
      rotations_[key.second] = Rotation{v.value("successor_hash", ""), *answer, at, v.value("answer", "")};
      rotations_by_time_.emplace(at, key.second);
    }
  }
}

void Service::save_memory() {
  if (!store_) return;
  auto rows = rows_of(*db_);
  if (auto w = store_->write(stored_, rows, rotation_changes_); !w) {
    support::log("server", "could not save the limits: " + w.error().chain());
    return;
  }
  stored_ = std::move(rows);
  rotation_changes_.clear();
}

Reply Service::commit(Db next, Reply answer) {
  next.drop_expired(now());
  if (store_) {
    auto rows = rows_of(next);
    if (auto w = store_->write(stored_, rows, rotation_changes_); !w) {
      support::log("server", "could not save the data: " + w.error().chain());
      return Reply::auth_error(500, "unexpected_failure", "The server could not save its data.");
    }
    stored_ = std::move(rows);
    rotation_changes_.clear();
  }
  *db_ = std::move(next);
  return answer;
}

int64_t Service::now() const { return options_.clock ? options_.clock() : system_now_s(); }

bool Service::password_ok(const std::string& hash, std::string_view password) {
  if (!hash.empty()) ++password_checks_;  // counts hash work done
  return password_matches(hash, password);
}

std::optional<Reply> Service::code_send_refused(const std::string& email, const std::string& type,
                                                int64_t now) const {
  auto it = code_sent_at_.find(email + "\n" + type);
  const int64_t interval = options_.code_send_interval.count();
  if (it == code_sent_at_.end() || now >= it->second + interval) return std::nullopt;
  return Reply::auth_error(429, "over_email_send_rate_limit",
                           "For security purposes, you can only request this after " +
                               std::to_string(it->second + interval - now) + " seconds.");
}

void Service::note_code_sent(const std::string& email, const std::string& type, int64_t now, bool save) {
  code_sent_at_[email + "\n" + type] = now;
  // Forget what no longer limits anything.
  std::erase_if(code_sent_at_, [&](const auto& kv) { return kv.second + options_.code_send_interval.count() <= now; });
  if (save) save_memory();
}

uint64_t Service::store_commits() const {
  std::lock_guard lk(mutex_);
  return store_ ? store_->commits() : 0;
}

bool Service::apikey_ok(std::string_view apikey) const { return same_text(apikey, options_.publishable_key); }

void Service::send_mail(const std::string& email, const std::string& type, const std::string& code) {
  const std::string what = type == "signup" ? "sign-up code" : "password reset code";
  // This server has no mail transport: the code goes to its log and outbox,
  // which is how a local user reads it.
  if (options_.log_mail) support::log("server", "mail to " + email + ": " + what + " " + code);
  last_codes_[email] = code;
  if (!options_.data_dir.empty()) {
    const auto path = options_.data_dir / "outbox.txt";
    const std::string line = timestamp() + "  to " + email + "  " + what + ": " + code + "\n";
    if (auto w = append_line(path, line); !w)
      support::log("server", "could not write the outbox: " + w.error().chain());
  }
  if (options_.on_mail) options_.on_mail(Mail{email, type, code});
}

// ---- tokens and sessions -----------------------------------------------

std::string Service::mint_access_token(const std::string& user_id, std::chrono::seconds ttl) {
  std::lock_guard lk(mutex_);
  Db next = *db_;
  const User* u = next.user_by_id(user_id);
  SessionRow s{random_uuid(), user_id, timestamp()};
  next.sessions.push_back(s);
  const int64_t now = this->now();
  ojson claims{{"aud", "authenticated"},
               {"exp", now + ttl.count()},
               {"iat", now},
               {"iss", options_.issuer + "/auth/v1"},
               {"sub", user_id},
               {"email", u ? u->email : std::string()},
               {"role", "authenticated"},
               {"session_id", s.id}};
  commit(std::move(next), {});
  return jwt_sign(claims, jwt_key_);
}

namespace {

// The claims of a session's access token, as the hosted service signs them.
ojson session_claims(const std::string& issuer, const User& u, const std::string& session_id, int64_t now,
                     int64_t ttl) {
  return ojson{{"aud", "authenticated"},
               {"exp", now + ttl},
               {"iat", now},
               {"iss", issuer + "/auth/v1"},
               {"sub", u.id},
               {"email", u.email},
               {"role", "authenticated"},
               {"session_id", session_id},
               {"user_metadata", u.user_metadata}};
}

}  // namespace

Reply Service::issue_session(Db& db, const std::string& user_id) {
  User* u = db.user_by_id(user_id);
  if (!u) return Reply::auth_error(404, "user_not_found", "User not found");
  u->last_sign_in_at = timestamp();
  SessionRow s{random_uuid(), user_id, timestamp()};
  db.sessions.push_back(s);
  const std::string refresh = random_token(32);
  db.refresh_tokens.push_back({sha256_hex(refresh), s.id, false});
  const int64_t now = this->now();
  const int64_t ttl = options_.access_token_ttl.count();
  const ojson claims = session_claims(options_.issuer, *u, s.id, now, ttl);
  return Reply::json_body(200, ojson{{"access_token", jwt_sign(claims, jwt_key_)},
                                     {"token_type", "bearer"},
                                     {"expires_in", ttl},
                                     {"expires_at", now + ttl},
                                     {"refresh_token", refresh},
                                     {"user", user_json(*u)}});
}

std::expected<Bearer, Reply> Service::check_bearer(std::string_view authorization, bool need_session,
                                                   bool accept_expired) const {
  if (!authorization.starts_with("Bearer ") || authorization.size() <= 7)
    return std::unexpected(Reply::auth_error(401, "no_authorization", "This endpoint requires a Bearer token"));
  const auto check = jwt_verify(authorization.substr(7), jwt_key_, now());
  const json* claims = check.claims ? &*check.claims : nullptr;
  if (!claims && accept_expired && check.fault == JwtFault::Expired && check.signed_claims) claims = &*check.signed_claims;
  if (!claims) {
    return std::unexpected(Reply::auth_error(
        401, "bad_jwt",
        check.fault == JwtFault::Expired
            ? "invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired"
            : "invalid JWT: unable to parse or verify signature"));
  }
  Bearer b{claim_text(*claims, "sub"), claim_text(*claims, "session_id")};
  std::lock_guard lk(mutex_);
  if (!db_->user_by_id(b.user_id))
    return std::unexpected(Reply::auth_error(403, "user_not_found", "User from sub claim in JWT does not exist"));
  if (need_session && !db_->has_session(b.session_id))
    return std::unexpected(
        Reply::auth_error(403, "session_not_found", "Session from session_id claim in JWT does not exist"));
  return b;
}

void Service::set_access_token_ttl(std::chrono::seconds ttl) {
  std::lock_guard lk(mutex_);
  options_.access_token_ttl = ttl;
}

// ---- routes --------------------------------------------------------------

Reply Service::signup(const json& body) {
  if (!body.is_object()) return bad_json();
  const std::string email = lower_trimmed(text_member(body, "email"));
  const std::string password = text_member(body, "password");
  if (!email_looks_valid(email)) return invalid_email();
  if (support::code_point_count(password) < kMinPasswordChars) return weak_password();
  std::string name;
  if (auto d = body.find("data"); d != body.end() && d->is_object()) name = text_member(*d, "full_name");
  {
    std::lock_guard lk(mutex_);
    if (auto refused = code_send_refused(email, "signup", now())) return *refused;
  }
  auto hash = hash_password(password, options_.fast_password_hashing);
  if (!hash) return Reply::auth_error(500, "unexpected_failure", hash.error().text());

  std::lock_guard lk(mutex_);
  Db next = *db_;
  User* u = next.user_by_email(email);
  if (auto refused = code_send_refused(email, "signup", now())) return *refused;
  if (u && !u->confirmed_at.empty()) {
    // The answer the application relies on, limited like a code so that it
    // cannot be used to test addresses at speed.
    note_code_sent(email, "signup", now());
    return Reply::auth_error(422, "user_already_exists", "User already registered");
  }
  const bool fresh_signup = !u;
  if (!u) {
    User fresh;
    fresh.id = random_uuid();
    fresh.email = email;
    fresh.created_at = timestamp();
    fresh.providers = {"email"};
    next.users.push_back(std::move(fresh));
    u = &next.users.back();
  }
  // A later sign-up of an unconfirmed address changes nothing of the first:
  // whoever holds the mailbox confirms the sign-up the code was sent for.
  if (fresh_signup) {
    u->password_hash = *hash;
    u->updated_at = timestamp();
    u->user_metadata = json{{"full_name", name}, {"email", email}, {"email_verified", false}};
    u->full_name = name.empty() ? std::nullopt : std::optional<std::string>(name);
  }
  const std::string code = random_code();
  std::erase_if(next.codes, [&](const CodeRow& c) { return c.email == email && c.type == "signup"; });
  next.codes.push_back({email, "signup", sha256_hex(code), now() + kCodeLifetime});
  Reply answer = Reply::json_body(200, user_json(*u));
  answer = commit(std::move(next), answer);
  if (answer.status == 200) {
    note_code_sent(email, "signup", now());
    send_mail(email, "signup", code);
  }
  return answer;
}

Reply Service::token(std::string_view grant_type, const json& body) {
  if (!body.is_object()) return bad_json();
  if (grant_type == "password") {
    const std::string email = lower_trimmed(text_member(body, "email"));
    const std::string password = text_member(body, "password");
    if (email.empty() || password.empty())
      return Reply::auth_error(400, "validation_failed", "missing email or phone");
    std::string hash, user_id;
    bool confirmed = false;
    {
      std::lock_guard lk(mutex_);
      if (User* u = db_->user_by_email(email)) {
        hash = u->password_hash;
        user_id = u->id;
        confirmed = !u->confirmed_at.empty();
      }
    }
    // An unknown address costs the same hash check, so the time of the
    // answer does not tell which addresses have accounts.
    // So does an account without a password (made with Google).
    const bool matches = password_ok(hash.empty() ? decoy_hash_ : hash, password) && !hash.empty();
    if (user_id.empty() || !matches) return Reply::auth_error(400, "invalid_credentials", "Invalid login credentials");
    if (!confirmed) return Reply::auth_error(400, "email_not_confirmed", "Email not confirmed");
    std::lock_guard lk(mutex_);
    Db next = *db_;
    Reply answer = issue_session(next, user_id);
    return answer.status == 200 ? commit(std::move(next), answer) : answer;
  }
  if (grant_type == "refresh_token") {
    const std::string token = text_member(body, "refresh_token");
    if (token.empty()) return Reply::auth_error(400, "validation_failed", "refresh_token required");
    const std::string hash = sha256_hex(token);
    std::lock_guard lk(mutex_);
    const int64_t now = this->now();
    const int64_t window = options_.refresh_reuse_window.count();
    forget_rotations_before(now - window);
    Db next = *db_;
    auto it = std::find_if(next.refresh_tokens.begin(), next.refresh_tokens.end(),
                           [&](const RefreshRow& r) { return r.hash == hash; });
    if (it == next.refresh_tokens.end())
      return Reply::auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    const std::string session_id = it->session_id;
    if (it->revoked) {
      // Two refreshes that raced: the later one gets the pair the first got
      // (or what that pair was rotated into since).
      if (auto r = rotations_.find(hash); r != rotations_.end()) {
        const Rotation* last = &r->second;
        for (auto n = rotations_.find(last->successor_hash); n != rotations_.end();
             n = rotations_.find(last->successor_hash))
          last = &n->second;
        const bool live = std::any_of(next.refresh_tokens.begin(), next.refresh_tokens.end(), [&](const RefreshRow& row) {
          return row.hash == last->successor_hash && !row.revoked;
        });
        if (live) {
          Reply answer;
          answer.body = last->answer;
          return answer;
        }
      }
      // Otherwise someone holds a token that was already spent: whoever it
      // is, nothing descended from that sign-in is trusted any more.
      support::log("server", "a spent refresh token was used again; its session is revoked");
      for (const auto& row : next.refresh_tokens)
        if (row.session_id == session_id) forget_rotation(row.hash);
      next.drop_session(session_id);
      return commit(std::move(next),
                    Reply::auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used"));
    }
    auto session = std::find_if(next.sessions.begin(), next.sessions.end(),
                                [&](const SessionRow& s) { return s.id == session_id; });
    if (session == next.sessions.end())
      return Reply::auth_error(400, "session_not_found", "Invalid Refresh Token: Session Not Found");
    User* u = next.user_by_id(session->user_id);
    if (!u) return Reply::auth_error(400, "user_not_found", "Invalid Refresh Token: User Not Found");
    // Rotation: the presented token is spent. Spent tokens are kept a while
    // so that their reuse is noticed.
    std::vector<std::string> forgotten;  // spent tokens no longer kept
    std::erase_if(next.refresh_tokens, [&](const RefreshRow& r) {
      const bool old = r.session_id == session_id && r.revoked && r.revoked_at + kSpentTokenKeep < now;
      if (old) forgotten.push_back(r.hash);
      return old;
    });
    for (auto& r : next.refresh_tokens)
      if (r.hash == hash) {
        r.revoked = true;
        r.revoked_at = now;
      }
    // And only the latest few of a session: a session refreshed without end
    // must not grow the data without end.
    {
      size_t spent = 0;
      for (auto r = next.refresh_tokens.rbegin(); r != next.refresh_tokens.rend(); ++r)
        if (r->session_id == session_id && r->revoked && ++spent > kSpentTokensPerSession) r->revoked_at = -1;
      std::erase_if(next.refresh_tokens, [&](const RefreshRow& r) {
        if (r.revoked && r.revoked_at < 0) forgotten.push_back(r.hash);
        return r.revoked && r.revoked_at < 0;
      });
    }
    // Their pairs go in the same transaction: a token no longer kept reads as
    // unknown, so its pair could never be given again.
    std::erase_if(forgotten, [&](const std::string& h) { return !rotations_.count(h); });
    for (const auto& h : forgotten) rotation_changes_[{"rotations", h}] = std::nullopt;
    const std::string fresh = random_token(32);
    next.refresh_tokens.push_back({sha256_hex(fresh), session_id, false});
    const int64_t ttl = options_.access_token_ttl.count();
    const ojson claims = session_claims(options_.issuer, *u, session_id, now, ttl);
    Reply answer = Reply::json_body(200, ojson{{"access_token", jwt_sign(claims, jwt_key_)},
                                               {"token_type", "bearer"},
                                               {"expires_in", ttl},
                                               {"expires_at", now + ttl},
                                               {"refresh_token", fresh},
                                               {"user", user_json(*u)}});
    // Written with the rotation itself, in the same transaction.
    rotation_added(hash, Rotation{sha256_hex(fresh), answer.body, now, base64url_encode(seal(answer.body, jwt_key_))});
    answer = commit(std::move(next), answer);
    if (answer.status == 200) {
      for (const auto& h : forgotten) rotation_gone(h);
    } else {
      // Nothing was written: memory stays as the file holds it.
      rotation_gone(hash);
      rotation_changes_.erase({"rotations", hash});
      for (const auto& h : forgotten) rotation_changes_.erase({"rotations", h});
    }
    return answer;
  }
  if (grant_type == "pkce") {
    const std::string code = text_member(body, "auth_code");
    const std::string verifier = text_member(body, "code_verifier");
    if (code.empty() || verifier.empty())
      return Reply::auth_error(400, "validation_failed",
                               "invalid request: both auth code and code verifier should be non-empty");
    const std::string hash = sha256_hex(code);
    std::lock_guard lk(mutex_);
    Db next = *db_;
    auto it = std::find_if(next.flows.begin(), next.flows.end(), [&](const FlowRow& f) { return f.hash == hash; });
    if (it == next.flows.end() || it->expires_at <= now())
      return Reply::auth_error(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    const FlowRow flow = *it;
    next.flows.erase(it);  // single use, whatever the outcome
    const std::string d = base64url_encode(sha256(verifier));  // the S256 method
    if (!same_text(d, flow.challenge)) {
      commit(next, {});
      return Reply::auth_error(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
    }
    Reply answer = issue_session(next, flow.user_id);
    return answer.status == 200 ? commit(std::move(next), answer) : answer;
  }
  return Reply::auth_error(400, "validation_failed", "unsupported_grant_type");
}

Reply Service::verify(const json& body) {
  if (!body.is_object()) return bad_json();
  const std::string type = text_member(body, "type");
  const std::string email = lower_trimmed(text_member(body, "email"));
  const std::string code = text_member(body, "token");
  if (type != "signup" && type != "recovery")
    return Reply::auth_error(400, "validation_failed", "Verify requires a verification type");
  if (email.empty() || code.empty())
    return Reply::auth_error(400, "validation_failed", "Verify requires an email and a token");
  std::lock_guard lk(mutex_);
  Db next = *db_;
  const int64_t now = this->now();
  // Wrong codes count per address across codes: fresh codes do not buy
  // fresh guesses. At the limit not even the right code is checked.
  for (auto w = wrong_code_times_.begin(); w != wrong_code_times_.end();) {
    std::erase_if(w->second, [&](int64_t t) { return t + 3600 <= now; });
    w = w->second.empty() ? wrong_code_times_.erase(w) : std::next(w);
  }
  auto& wrong_times = wrong_code_times_[email];
  if (static_cast<int>(wrong_times.size()) >= options_.wrong_codes_per_hour)
    return Reply::auth_error(429, "over_request_rate_limit", "Request rate limit reached");
  auto it = std::find_if(next.codes.begin(), next.codes.end(), [&](const CodeRow& c) {
    return c.email == email && c.type == type && c.expires_at > now;
  });
  User* u = next.user_by_email(email);
  if (it == next.codes.end() || !u) return code_refused();
  if (!same_text(it->hash, sha256_hex(code))) {
    wrong_times.push_back(now);
    // Six digits are few: a code is void after a handful of wrong tries.
    if (++it->wrong_tries >= kCodeTries) next.codes.erase(it);
    return commit(std::move(next), code_refused());
  }
  next.codes.erase(it);
  // A code from the mailbox proves the address in both cases.
  if (u->confirmed_at.empty()) {
    u->confirmed_at = timestamp();
    u->user_metadata["email_verified"] = true;
  }
  u->updated_at = timestamp();
  Reply answer = issue_session(next, u->id);
  return answer.status == 200 ? commit(std::move(next), answer) : answer;
}

Reply Service::resend(const json& body) {
  if (!body.is_object()) return bad_json();
  const std::string email = lower_trimmed(text_member(body, "email"));
  if (text_member(body, "type") != "signup")
    return Reply::auth_error(400, "validation_failed", "Only an email address or phone number should be provided");
  if (!email_looks_valid(email)) return invalid_email();
  std::lock_guard lk(mutex_);
  // Limited for every address, known or not, so the limit tells nothing.
  if (auto refused = code_send_refused(email, "signup", now())) return *refused;
  note_code_sent(email, "signup", now());
  Db next = *db_;
  User* u = next.user_by_email(email);
  // Unknown or already confirmed addresses get the same answer and no mail.
  if (!u || !u->confirmed_at.empty()) return Reply::json_body(200, ojson::object());
  const std::string code = random_code();
  std::erase_if(next.codes, [&](const CodeRow& c) { return c.email == email && c.type == "signup"; });
  next.codes.push_back({email, "signup", sha256_hex(code), now() + kCodeLifetime});
  Reply answer = commit(std::move(next), Reply::json_body(200, ojson::object()));
  if (answer.status == 200) send_mail(email, "signup", code);
  return answer;
}

Reply Service::recover(const json& body) {
  if (!body.is_object()) return bad_json();
  const std::string email = lower_trimmed(text_member(body, "email"));
  if (!email_looks_valid(email)) return invalid_email();
  std::lock_guard lk(mutex_);
  if (auto refused = code_send_refused(email, "recovery", now())) return *refused;
  // The limit is written with the code, and alone for an unknown address:
  // one commit either way, so the time of the answer does not tell which
  // addresses have accounts.
  note_code_sent(email, "recovery", now(), false);
  Db next = *db_;
  if (!next.user_by_email(email)) return commit(std::move(next), Reply::json_body(200, ojson::object()));
  const std::string code = random_code();
  std::erase_if(next.codes, [&](const CodeRow& c) { return c.email == email && c.type == "recovery"; });
  next.codes.push_back({email, "recovery", sha256_hex(code), now() + kCodeLifetime});
  Reply answer = commit(std::move(next), Reply::json_body(200, ojson::object()));
  if (answer.status == 200) send_mail(email, "recovery", code);
  return answer;
}

Reply Service::update_user(std::string_view authorization, const json& body) {
  auto bearer = check_bearer(authorization, true);
  if (!bearer) return bearer.error();
  if (!body.is_object()) return bad_json();
  if (!body.contains("password")) {
    std::lock_guard lk(mutex_);
    const User* u = db_->user_by_id(bearer->user_id);
    return u ? Reply::json_body(200, user_json(*u)) : Reply::auth_error(404, "user_not_found", "User not found");
  }
  const std::string password = text_member(body, "password");
  if (support::code_point_count(password) < kMinPasswordChars) return weak_password();
  std::string old_hash;
  {
    std::lock_guard lk(mutex_);
    if (const User* u = db_->user_by_id(bearer->user_id)) old_hash = u->password_hash;
  }
  if (password_ok(old_hash, password))
    return Reply::auth_error(422, "same_password", "New password should be different from the old password.");
  auto hash = hash_password(password, options_.fast_password_hashing);
  if (!hash) return Reply::auth_error(500, "unexpected_failure", hash.error().text());
  std::lock_guard lk(mutex_);
  Db next = *db_;
  User* u = next.user_by_id(bearer->user_id);
  if (!u) return Reply::auth_error(404, "user_not_found", "User not found");
  u->password_hash = *hash;
  if (std::find(u->providers.begin(), u->providers.end(), "email") == u->providers.end())
    u->providers.push_back("email");
  u->updated_at = timestamp();
  Reply answer = Reply::json_body(200, user_json(*u));
  return commit(std::move(next), answer);
}

Reply Service::logout(std::string_view authorization) {
  // Signing out must work after the hour the access token lives.
  auto bearer = check_bearer(authorization, false, /*accept_expired=*/true);
  if (!bearer) return bearer.error();
  std::lock_guard lk(mutex_);
  Db next = *db_;
  next.drop_session(bearer->session_id);
  return commit(std::move(next), Reply::no_content());
}

// ---- the Google stand-in ---------------------------------------------

namespace {

std::string with_query(const std::string& url, const std::string& pairs) {
  const auto hash = url.find('#');
  std::string base = hash == std::string::npos ? url : url.substr(0, hash);
  base += base.find('?') == std::string::npos ? '?' : '&';
  return base + pairs;
}

std::string consent_page(const std::string& flow, const std::string& error, const std::string& email,
                         const std::string& name) {
  std::string page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quillora local sign-in</title>"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><style>"
      "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#f4f1ea;color:#1a1a19;"
      "font:16px/1.5 -apple-system,BlinkMacSystemFont,Segoe UI,sans-serif}"
      "form{background:#fcfbf8;border:1px solid #e3dfd5;border-radius:24px;padding:40px;max-width:380px}"
      "label{display:block;margin-top:14px}input{width:100%;box-sizing:border-box;padding:8px;font:inherit}"
      "p.err{color:#a33}button{margin-top:20px;margin-right:8px;padding:8px 16px;font:inherit}"
      "</style></head><body><form method=\"post\" action=\"/auth/v1/authorize/consent\">"
      "<h1>Sign in with Google</h1>"
      "<p>This local server stands in for Google. Enter the account to sign in with.</p>";
  if (!error.empty()) page += "<p class=\"err\">" + html_escape(error) + "</p>";
  page += "<input type=\"hidden\" name=\"flow\" value=\"" + html_escape(flow) + "\">"
          "<label>Email<input name=\"email\" type=\"email\" autocomplete=\"email\" value=\"" +
          html_escape(email) + "\"></label><label>Name<input name=\"name\" autocomplete=\"name\" value=\"" +
          html_escape(name) + "\"></label>"
          "<button name=\"action\" value=\"allow\">Continue</button>"
          "<button name=\"action\" value=\"deny\">Cancel</button></form></body></html>";
  return page;
}

}  // namespace

void Service::set_google_account(std::optional<std::pair<std::string, std::string>> email_and_name) {
  std::lock_guard lk(mutex_);
  google_account_ = std::move(email_and_name);
}

Reply Service::authorize(const Params& query) {
  const auto provider = param(query, "provider");
  const auto redirect_to = param(query, "redirect_to");
  const auto challenge = param(query, "code_challenge");
  const auto method = param(query, "code_challenge_method");
  if (provider.value_or("") != "google")
    return Reply::auth_error(400, "validation_failed", "Unsupported provider: provider is not enabled");
  if (!redirect_to || !is_loopback_redirect(*redirect_to))
    return Reply::auth_error(400, "validation_failed",
                             "redirect_to must be an http://127.0.0.1:<port>/ or http://localhost:<port>/ address");
  if (!challenge || challenge->empty() || lower_trimmed(method.value_or("")) != "s256")
    return Reply::auth_error(400, "validation_failed", "PKCE flow requires code_challenge and code_challenge_method s256");
  std::unique_lock lk(mutex_);
  if (google_account_) {
    auto [email, name] = *google_account_;
    lk.unlock();
    return google_redirect(email, name, *redirect_to, *challenge);
  }
  const std::string flow = random_token(24);
  const int64_t now = this->now();
  std::erase_if(consents_, [&](const auto& kv) { return kv.second.expires_at <= now; });
  // Pages opened and never answered: the oldest gives way.
  while (consents_.size() >= kPendingConsents) {
    auto oldest = std::min_element(consents_.begin(), consents_.end(), [](const auto& a, const auto& b) {
      return a.second.expires_at < b.second.expires_at;
    });
    consents_.erase(oldest);
  }
  consents_[flow] = PendingConsent{*redirect_to, *challenge, now + kFlowLifetime};
  return Reply::html(200, consent_page(flow, "", "", ""));
}

Reply Service::consent(const Params& form) {
  const std::string flow = param(form, "flow").value_or("");
  PendingConsent pending;
  {
    std::lock_guard lk(mutex_);
    auto it = consents_.find(flow);
    if (it == consents_.end() || it->second.expires_at <= now())
      return Reply::html(400, "<!doctype html><meta charset=\"utf-8\"><title>Quillora local sign-in</title>"
                              "<p>This sign-in page has expired. Start the sign-in again from Quillora.</p>");
    pending = it->second;
  }
  const std::string action = param(form, "action").value_or("allow");
  if (action == "deny") {
    std::lock_guard lk(mutex_);
    consents_.erase(flow);
    return Reply::redirect(with_query(
        pending.redirect_to, "error=access_denied&error_description=" + support::form_urlencode("Google sign-in was cancelled.")));
  }
  const std::string email = lower_trimmed(param(form, "email").value_or(""));
  std::string name = param(form, "name").value_or("");
  if (!email_looks_valid(email))
    return Reply::html(200, consent_page(flow, "Enter a valid email address.", email, name));
  {
    std::lock_guard lk(mutex_);
    consents_.erase(flow);
  }
  return google_redirect(email, name, pending.redirect_to, pending.challenge);
}

Reply Service::google_redirect(const std::string& raw_email, const std::string& name, const std::string& redirect_to,
                               const std::string& challenge) {
  const std::string email = lower_trimmed(raw_email);
  std::lock_guard lk(mutex_);
  Db next = *db_;
  User* u = next.user_by_email(email);
  if (u && std::find(u->providers.begin(), u->providers.end(), "google") == u->providers.end()) {
    // Nothing here proves the address belongs to whoever typed it, so an
    // e-mail account is never taken over through this page.
    return Reply::redirect(with_query(
        redirect_to, "error=access_denied&error_description=" +
                         support::form_urlencode("An account with this email already exists. Sign in with your password.")));
  }
  if (!u) {
    User fresh;
    fresh.id = random_uuid();
    fresh.email = email;
    fresh.created_at = fresh.updated_at = fresh.confirmed_at = timestamp();
    fresh.providers = {"google"};
    fresh.user_metadata = json{{"full_name", name}, {"name", name}, {"email", email}, {"email_verified", true}};
    fresh.full_name = name.empty() ? std::nullopt : std::optional<std::string>(name);
    next.users.push_back(std::move(fresh));
    u = &next.users.back();
  }
  const std::string code = random_uuid();
  next.flows.push_back({sha256_hex(code), u->id, challenge, now() + kFlowLifetime});
  Reply answer = commit(std::move(next), Reply::redirect(with_query(redirect_to, "code=" + support::form_urlencode(code))));
  return answer;
}

// ---- profiles ------------------------------------------------------------

Reply Service::profiles(std::string_view authorization, const Params& query) {
  auto pg_error = [](int status, std::string code, std::string message) {
    return Reply::json_body(status, ojson{{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}});
  };
  std::optional<std::string> viewer;
  if (!authorization.empty()) {
    if (!authorization.starts_with("Bearer ")) return pg_error(401, "PGRST301", "Expected a Bearer token");
    const auto check = jwt_verify(authorization.substr(7), jwt_key_, now());
    if (!check.claims)
      return pg_error(401, "PGRST301", check.fault == JwtFault::Expired ? "JWT expired" : "JWSError JWSInvalidSignature");
    viewer = claim_text(*check.claims, "sub");
  }
  static const std::vector<std::string> columns = {"id", "full_name", "avatar_url"};
  std::vector<std::string> selected = columns;
  if (auto sel = param(query, "select")) {
    selected.clear();
    size_t start = 0;
    while (start <= sel->size()) {
      auto comma = sel->find(',', start);
      std::string col = sel->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (col == "*") {
        selected.insert(selected.end(), columns.begin(), columns.end());
      } else if (std::find(columns.begin(), columns.end(), col) != columns.end()) {
        selected.push_back(col);
      } else {
        return pg_error(400, "42703", "column profiles." + col + " does not exist");
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  std::optional<std::string> id_filter;
  for (const auto& [k, v] : query) {
    if (k == "select") continue;
    if (k != "id") return pg_error(400, "42703", "column profiles." + k + " does not exist");
    if (!v.starts_with("eq.")) return pg_error(400, "PGRST100", "unsupported filter on id: " + v);
    id_filter = v.substr(3);
  }
  ojson rows = ojson::array();
  std::lock_guard lk(mutex_);
  for (const auto& u : db_->users) {
    // Each user sees only their own row.
    if (!viewer || u.id != *viewer) continue;
    if (id_filter && u.id != *id_filter) continue;
    ojson row = ojson::object();
    for (const auto& c : selected) {
      if (c == "id") row["id"] = u.id;
      if (c == "full_name") row["full_name"] = opt_text(u.full_name);
      if (c == "avatar_url") row["avatar_url"] = opt_text(u.avatar_url);
    }
    rows.push_back(std::move(row));
  }
  return Reply::json_body(200, rows);
}

// ---- test helpers --------------------------------------------------------

support::Result<std::string> Service::create_user(const std::string& raw_email, const std::string& password,
                                                  const std::string& name, bool confirmed) {
  const std::string email = lower_trimmed(raw_email);
  auto hash = hash_password(password, options_.fast_password_hashing);
  if (!hash) return std::unexpected(hash.error());
  std::lock_guard lk(mutex_);
  if (db_->user_by_email(email)) return support::fail("a user with this email exists");
  Db next = *db_;
  User u;
  u.id = random_uuid();
  u.email = email;
  u.password_hash = *hash;
  u.created_at = u.updated_at = timestamp();
  if (confirmed) u.confirmed_at = u.created_at;
  u.providers = {"email"};
  u.user_metadata = json{{"full_name", name}, {"email", email}, {"email_verified", confirmed}};
  u.full_name = name.empty() ? std::nullopt : std::optional<std::string>(name);
  const std::string id = u.id;
  next.users.push_back(std::move(u));
  if (commit(std::move(next), {}).status != 200) return support::fail("could not save the data");
  return id;
}

support::Result<ojson> Service::sign_in_answer(const std::string& email) {
  std::lock_guard lk(mutex_);
  Db next = *db_;
  User* u = next.user_by_email(lower_trimmed(email));
  if (!u) return support::fail("no such user");
  Reply answer = issue_session(next, u->id);
  answer = commit(std::move(next), answer);
  if (answer.status != 200) return support::fail("could not save the data");
  return ojson::parse(answer.body);
}

std::optional<std::string> Service::last_code(const std::string& email) const {
  std::lock_guard lk(mutex_);
  auto it = last_codes_.find(lower_trimmed(email));
  if (it == last_codes_.end()) return std::nullopt;
  return it->second;
}

void Service::set_profile(const std::string& user_id, std::optional<std::string> full_name,
                          std::optional<std::string> avatar_url) {
  std::lock_guard lk(mutex_);
  Db next = *db_;
  if (User* u = next.user_by_id(user_id)) {
    u->full_name = std::move(full_name);
    u->avatar_url = std::move(avatar_url);
  }
  commit(std::move(next), {});
}

}  // namespace backend
