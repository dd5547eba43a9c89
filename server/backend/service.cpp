// The service's data folder and store, bearer tokens, profiles, mail and the
// helpers tests and tools use.
#include "backend/service.hpp"

#include "backend/crypto.hpp"
#include "backend/service_parts.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/os_thread.hpp"

namespace backend {

using namespace parts;

// Only stores the options. open does the work that can fail, after building the service this way.
Service::Service(Options options) : options_(std::move(options)) {}

Service::~Service() {
  // Holding the mutex keeps other methods from using the store while it is closed. The folder lock
  // is a member destroyed after this body, so it outlives the store.
  std::lock_guard lk(mutex_);
  store_.reset();  // checkpoints before the folder's lock goes
}

support::Result<std::unique_ptr<Service>> Service::open(Options options) {
  std::unique_ptr<Service> svc(new Service(std::move(options)));
  // Made on a detached thread: only a sign-in ever waits for it, and a stop
  // that ends the process at once (quillora-server's stop with work still
  // running) leaves no thread behind that nobody joined.
  auto decoy = std::make_shared<std::promise<std::string>>();
  // Sign-ins read the hash through this shared future. The promise is kept alive by the thread's
  // own copy, so the thread can finish even after the service is gone. A failed hash is delivered
  // as an empty string.
  svc->decoy_hash_ = decoy->get_future().share();
  support::spawn_detached([decoy, fast = svc->options_.fast_password_hashing] {
    auto hash = hash_password(random_token(16), fast);
    decoy->set_value(hash ? *hash : std::string());
  });
  // On failure the half-built service is destroyed here, and the detached hashing thread still
  // finishes on its own.
  if (auto r = svc->open_data(); !r) return std::unexpected(r.error());
  return svc;
}

support::Result<void> Service::open_data() {
  const auto& dir = options_.data_dir;
  // Without a data folder, a store is opened with an empty path and a fresh random key is drawn,
  // so tokens signed in one run do not verify in the next.
  if (dir.empty()) {
    jwt_key_ = random_bytes(32);
    auto store = Store::open({});
    if (!store) return support::fail("could not make the data store", store.error());
    store_ = std::move(*store);
    return {};
  }
  // The folder lock is taken before the key or the database is touched.
  auto lock = FolderLock::take(dir);
  if (!lock) return std::unexpected(lock.error());
  folder_lock_ = std::move(*lock);
  std::error_code ec;
  const auto key_path = dir / "jwt.key";
  if (std::filesystem::exists(key_path, ec)) {
    auto key = support::read_file(key_path);
    if (!key) return support::fail("could not read " + key_path.string(), key.error());
    auto bytes = base64url_decode(*key);
    // A key file that does not decode to exactly 32 bytes stops startup rather than being
    // replaced, since a new key would make existing tokens fail verification.
    if (!bytes || bytes->size() != 32) return support::fail(key_path.string() + " does not hold a signing key");
    jwt_key_ = std::move(*bytes);
  } else {
    jwt_key_ = random_bytes(32);
    // A new key is written atomically, so a crash cannot leave a truncated key file behind.
    if (auto w = support::write_file_atomic(key_path, base64url_encode(jwt_key_)); !w)
      return support::fail("could not write " + key_path.string(), w.error());
  }
  const auto db_file = dir / "data.sqlite3";
  auto store = Store::open(db_file);
  if (!store) return support::fail("could not open " + db_file.string(), store.error());
  store_ = std::move(*store);
  // db.json is looked at only when the database began empty.
  if (!store_->was_empty()) return {};
  const auto db_path = dir / "db.json";
  // is_symlink is checked as well, so a dangling link, for which exists is false, is still handled
  // and set aside.
  if (!std::filesystem::exists(db_path, ec) && !std::filesystem::is_symlink(db_path, ec)) return {};
  // A file that cannot be used (not a regular file, unreadable, not ours)
  // is kept aside for its owner and the server starts without it.
  auto unusable = [&](const std::string& why) -> support::Result<void> {
    support::log("server", db_path.filename().string() + " cannot be used: " + why);
    return support::keep_aside(db_path, "server");
  };
  auto text = support::read_text_file(db_path);
  if (!text) return unusable(text.error().chain());
  auto parsed = support::parse_strict(*text);
  if (!parsed) return unusable("not valid JSON: " + parsed.error().chain());
  if (!parsed->is_object()) return unusable("not a JSON object");
  if (auto imported = store_->import(*parsed); !imported) return unusable(imported.error().chain());
  // Imported once: the file is kept beside the database, never read again.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto aside = db_path;
  // The suffix is milliseconds since the epoch, giving a name such as db.json.imported-<ms>. A
  // failed rename is ignored through ec.
  aside += ".imported-" + std::to_string(ms);
  std::filesystem::rename(db_path, aside, ec);
  support::log("server", "imported " + db_path.filename().string() + " and kept it as " + aside.filename().string());
  return {};
}

// Callers hold mutex_. Rows that expire by now are purged in the same transaction, before change
// runs, so change never sees them. Only a throw rolls back: a change that returns an error reply
// is still committed.
Reply Service::transact(const std::function<Reply()>& change) {
  store_->begin();
  try {
    store_->purge(now(), options_.code_send_interval.count(), options_.refresh_reuse_window.count());
    Reply answer = change();
    store_->commit();
    return answer;
  } catch (...) {
    store_->rollback();
    throw;
  }
}

// Only StoreError becomes the 500 reply; any other exception reaches the server's exception
// handler.
Reply Service::guarded(const std::function<Reply()>& route) {
  try {
    return route();
  } catch (const StoreError& e) {
    support::log("server", std::string("could not save the data: ") + e.what());
    return store_failed();
  }
}

void Service::checkpoint() {
  std::lock_guard lk(mutex_);
  // Does nothing when no store is open.
  if (store_) store_->checkpoint();
}

uint64_t Service::store_commits() const {
  std::lock_guard lk(mutex_);
  return store_->commits();
}

// The injected clock, in seconds, replaces the system clock when set.
int64_t Service::now() const { return options_.clock ? options_.clock() : system_now_s(); }

bool Service::password_ok(const std::string& hash, std::string_view password) {
  // Checks against an empty hash are not counted.
  if (!hash.empty()) ++password_checks_;  // counts hash work done
  return password_matches(hash, password);
}

bool Service::apikey_ok(std::string_view apikey) const { return same_text(apikey, options_.publishable_key); }

void Service::send_mail(const std::string& email, const std::string& type, const std::string& code) {
  const std::string what = type == "signup" ? "sign-up code" : "password reset code";
  // This server has no mail transport: the code goes to its log and outbox,
  // which is how a local user reads it.
  if (options_.log_mail) support::log("server", "mail to " + email + ": " + what + " " + code);
  // Codes are kept under the email exactly as passed. last_code looks up the lowercased, trimmed
  // form, so only codes stored under that form are found. A failed outbox write is only logged;
  // the code stays here and is still passed to on_mail.
  last_codes_[email] = code;
  if (!options_.data_dir.empty()) {
    const auto path = options_.data_dir / "outbox.txt";
    const std::string line = timestamp() + "  to " + email + "  " + what + ": " + code + "\n";
    if (auto w = append_line(path, line); !w)
      support::log("server", "could not write the outbox: " + w.error().chain());
  }
  if (options_.on_mail) options_.on_mail(Mail{email, type, code});
}

std::expected<Bearer, Reply> Service::check_bearer(std::string_view authorization, bool need_session,
                                                   bool accept_expired) const {
  // "Bearer " with nothing after it (seven bytes) is refused.
  if (!authorization.starts_with("Bearer ") || authorization.size() <= 7)
    return std::unexpected(Reply::auth_error(401, "no_authorization", "This endpoint requires a Bearer token"));
  const auto check = jwt_verify(authorization.substr(7), jwt_key_, now());
  const json* claims = check.claims ? &*check.claims : nullptr;
  // With accept_expired, a token whose only fault is expiry still yields its signed claims; any
  // other fault refuses it.
  if (!claims && accept_expired && check.fault == JwtFault::Expired && check.signed_claims) claims = &*check.signed_claims;
  if (!claims) {
    return std::unexpected(Reply::auth_error(
        401, "bad_jwt",
        check.fault == JwtFault::Expired
            ? "invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired"
            : "invalid JWT: unable to parse or verify signature"));
  }
  // Missing sub or session_id claims become empty strings, which then fail the store lookups
  // below.
  Bearer b{claim_text(*claims, "sub"), claim_text(*claims, "session_id")};
  std::lock_guard lk(mutex_);
  try {
    // The user must exist in every case; the session is checked only when need_session is set. A
    // store error becomes the 500 save reply.
    if (!store_->user_exists(b.user_id))
      return std::unexpected(Reply::auth_error(403, "user_not_found", "User from sub claim in JWT does not exist"));
    if (need_session && !store_->session_user(b.session_id))
      return std::unexpected(
          Reply::auth_error(403, "session_not_found", "Session from session_id claim in JWT does not exist"));
  } catch (const StoreError& e) {
    support::log("server", std::string("could not read the data: ") + e.what());
    return std::unexpected(store_failed());
  }
  return b;
}

void Service::set_access_token_ttl(std::chrono::seconds ttl) {
  std::lock_guard lk(mutex_);
  options_.access_token_ttl = ttl;
}

// ---- profiles ------------------------------------------------------------

Reply Service::profiles(std::string_view authorization, const Params& query) {
  // Errors here take the PostgREST shape: code, details, hint and message.
  auto pg_error = [](int status, std::string code, std::string message) {
    return Reply::json_body(status, ojson{{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}});
  };
  std::optional<std::string> viewer;
  // Without Authorization there is no viewer, and the answer is an empty array rather than a
  // refusal. The token is verified directly, not through check_bearer, so no store lookup happens
  // here.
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
    // The loop condition allows a final empty segment, so "id," or an empty select yields the
    // column "" and a 400. "*" expands in place: "id,*" selects id twice, and the repeat only sets
    // the same key again.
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
  // Only id=eq.<value> is accepted alongside select; a repeated id filter keeps the last value.
  for (const auto& [k, v] : query) {
    if (k == "select") continue;
    if (k != "id") return pg_error(400, "42703", "column profiles." + k + " does not exist");
    if (!v.starts_with("eq.")) return pg_error(400, "PGRST100", "unsupported filter on id: " + v);
    id_filter = v.substr(3);
  }
  return guarded([&] {
    ojson rows = ojson::array();
    // Each user sees only their own row.
    if (!viewer || (id_filter && *id_filter != *viewer)) return Reply::json_body(200, rows);
    std::lock_guard lk(mutex_);
    // A viewer whose user no longer exists also gets an empty array.
    if (auto u = store_->user_by_id(*viewer)) {
      ojson row = ojson::object();
      for (const auto& c : selected) {
        if (c == "id") row["id"] = u->id;
        if (c == "full_name") row["full_name"] = opt_text(u->full_name);
        if (c == "avatar_url") row["avatar_url"] = opt_text(u->avatar_url);
      }
      rows.push_back(std::move(row));
    }
    return Reply::json_body(200, rows);
  });
}

// ---- test helpers --------------------------------------------------------

support::Result<std::string> Service::create_user(const std::string& raw_email, const std::string& password,
                                                  const std::string& name, bool confirmed) {
  // The password is hashed before the mutex is taken, so the slow hashing does not block other
  // requests.
  const std::string email = lower_trimmed(raw_email);
  auto hash = hash_password(password, options_.fast_password_hashing);
  if (!hash) return std::unexpected(hash.error());
  std::lock_guard lk(mutex_);
  User u;
  u.id = random_uuid();
  u.email = email;
  u.password_hash = *hash;
  u.created_at = u.updated_at = timestamp();
  if (confirmed) u.confirmed_at = u.created_at;
  u.providers = {"email"};
  u.user_metadata = json{{"full_name", name}, {"email", email}, {"email_verified", confirmed}};
  u.full_name = name.empty() ? std::nullopt : std::optional<std::string>(name);
  bool exists = false;
  const Reply r = guarded([&] {
    return transact([&] {
      // A duplicate email commits an empty transaction and is reported below, instead of throwing.
      if (store_->user_by_email(email)) {
        exists = true;
        return Reply();
      }
      store_->insert_user(u);
      return Reply();
    });
  });
  if (exists) return support::fail("a user with this email exists");
  // A StoreError surfaces here as guarded's 500 and is reported as a save failure.
  if (r.status != 200) return support::fail("could not save the data");
  return u.id;
}

support::Result<ojson> Service::sign_in_answer(const std::string& email) {
  std::lock_guard lk(mutex_);
  const Reply answer = guarded([&] {
    return transact([&] {
      auto u = store_->user_by_email(lower_trimmed(email));
      // The sign-in runs inside one transaction. A 404 reply means no user with the lowercased,
      // trimmed email.
      return u ? issue_session(u->id) : Reply::auth_error(404, "user_not_found", "User not found");
    });
  });
  if (answer.status == 404) return support::fail("no such user");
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
  // An unknown user id changes nothing, and a store error is logged by guarded and then dropped,
  // since the reply is discarded.
  guarded([&] {
    return transact([&] {
      if (auto u = store_->user_by_id(user_id)) {
        u->full_name = std::move(full_name);
        u->avatar_url = std::move(avatar_url);
        store_->update_user(*u);
      }
      return Reply();
    });
  });
}

}  // namespace backend
