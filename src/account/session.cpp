/*
 * Keeps the signed-in session in memory and in a JSON file, and renews it. SESSION holds the value
 * and a generation number that each store bumps. run_refresh copies both and calls the service
 * with no lock held; store_session then writes only if the generation is unchanged, so a sign-in
 * or sign-out during the call is not overwritten. shared_refresh allows one refresh at a time
 * through TOKEN_REFRESH_LOCK, and later callers wait for its outcome. load_session has to run
 * first: it fills the slot and sets AUTH_PATH, without which every store fails.
 */
#include "account/session.hpp"

#include <atomic>
#include <limits>

#include "store/app_state.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace account {

SessionSlot SESSION;
AuthPath AUTH_PATH;
TokenRefreshLock TOKEN_REFRESH_LOCK;

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Serialises every store (file, then slot), so that a conditional store can
// check the generation and write without another store slipping between.
std::mutex g_store_mutex;

// The field must be present and be a string as read_support's read_string accepts it; errors name
// record and key, e.g. "struct Session: missing field `access_token`".
support::Result<std::string> required_text(const json& obj, const char* key, const char* record) {
  auto it = obj.find(key);
  if (it == obj.end()) return support::fail(std::string(record) + ": missing field `" + key + "`");
  auto s = support::read_string(*it);
  if (!s) return support::fail(std::string(record) + ": field `" + key + "`: " + s.error().text());
  return s;
}

// A text that may be null or missing.
support::Result<std::optional<std::string>> optional_text(const json& obj, const char* key, const char* record) {
  auto it = obj.find(key);
  // Missing and JSON null both give an empty optional; any other value that is not a string is an
  // error.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  auto s = support::read_string(*it);
  if (!s) return support::fail(std::string(record) + ": field `" + key + "`: " + s.error().text());
  return std::optional<std::string>(std::move(*s));
}

support::Result<void> expect_object(const json& value, const char* record) {
  if (value.is_object()) return {};
  return support::fail("invalid type: " + support::describe(value) + ", expected " + record);
}

// The value of the first of the two keys that holds a string, else empty; metadata that is not an
// object, or keys holding other types, also give empty.
std::string metadata_text(const json& metadata, const char* first, const char* second) {
  if (!metadata.is_object()) return {};
  for (const char* key : {first, second}) {
    auto it = metadata.find(key);
    if (it != metadata.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Stores `value` (file first, then the slot). With `expected`, only when no
// other store happened since that generation was read; answers whether it stored.
// With `unsaved`, a session whose file cannot be written is still kept in
// memory and the write's error goes there.
support::Result<bool> store_session(std::optional<Session> value, std::optional<uint64_t> expected,
                                    std::optional<support::Error>* unsaved = nullptr) {
  // The path is read before locking: AuthPath keeps the first path it is given, so it does not
  // change once set.
  auto path = AUTH_PATH.get();
  if (!path) return support::fail("auth not initialised");
  // Held for the whole store so that the generation check and the writes happen with no other
  // store between; SESSION.mutex is held only for the short check and the final swap, so readers
  // are not held up by file writes.
  std::lock_guard store(g_store_mutex);
  if (expected) {
    std::lock_guard lk(SESSION.mutex);
    // false, not an error, tells the caller that a newer store won.
    if (SESSION.generation != *expected) return false;
  }
  if (value) {
    if (auto w = support::write_file_atomic(*path, session_file_text(*value)); !w) {
      if (!unsaved) return std::unexpected(w.error());
      *unsaved = w.error();
    }
  } else {
    // For a sign-out, keep_unusable_aside runs first and its failure stops the store before the
    // file or slot changes.
    if (auto kept = support::keep_unusable_aside(*path); !kept) return std::unexpected(kept.error());
    std::error_code ec;
    std::filesystem::remove(*path, ec);  // already gone is fine
  }
  std::lock_guard lk(SESSION.mutex);
  SESSION.value = std::move(value);
  // Bumped once per store, after the file step succeeded or its error went to unsaved.
  ++SESSION.generation;
  return true;
}

// The service said the refresh token is no good (not: it could not answer,
// it is busy, or something that is not the service answered).
// Any 4xx answer in the service's error form (it names an error code) but a
// time-out or a rate limit: a refusal the next try would get again.
bool refresh_token_rejected(const AuthFailure& f) {
  // E.g. 400 or 401 carrying an error code counts as a refusal; 408, 429, any 5xx, a network
  // failure, or a 4xx without an error code keep the session.
  if (f.kind != AuthFailure::Kind::Status || f.status < 400 || f.status > 499 || f.status == 408 || f.status == 429)
    return false;
  return !f.auth.code.empty();
}

// A session file that cannot be written is logged once, not at every
// refresh, until a write succeeds again.
std::atomic<bool> g_save_failure_logged{false};

// A success clears the flag so the next failure is logged again; exchange lets only the first of
// repeated failures write to the log.
void note_session_save(const std::optional<support::Error>& unsaved) {
  if (!unsaved) {
    g_save_failure_logged.store(false);
    return;
  }
  if (!g_save_failure_logged.exchange(true)) {
    support::log("auth", "could not save the session, keeping it in memory: " + unsaved->chain());
  }
}

// Works on a copy taken under the lock, so the network calls run without holding SESSION.mutex;
// the generation read with it decides at the end whether the result may be stored.
RefreshOutcome run_refresh(const support::HttpClient& client, const Backend& backend) {
  std::optional<Session> copy;
  uint64_t generation = 0;
  {
    std::lock_guard lk(SESSION.mutex);
    copy = SESSION.value;
    generation = SESSION.generation;
  }
  if (!copy) return RefreshOutcome::NoSession;
  const int64_t now = now_seconds();
  RefreshOutcome outcome = RefreshOutcome::NotDue;
  // token_fresh is false within 60 s of expiry. A fresh token skips the token call but still goes
  // through fetch_profile and the store below, which updates name and avatar.
  if (!token_fresh(*copy, now)) {
    auto answer = auth_call(client, backend, Method::Post, "token?grant_type=refresh_token",
                            json{{"refresh_token", copy->refresh_token}}, std::nullopt);
    if (!answer) {
      if (refresh_token_rejected(answer.error())) {
        support::log("auth", "the sign-in server refused the session; signing out");
        // Removed only if nothing was stored since the copy: a sign-in that happened meanwhile
        // keeps its session and the run reports Superseded.
        auto s = store_session(std::nullopt, generation);
        if (!s) support::log("auth", "could not remove the session: " + s.error().chain());
        return s && !*s ? RefreshOutcome::Superseded : RefreshOutcome::SignedOut;
      }
      support::log("auth", "session refresh failed, keeping the session: " + answer.error().error.chain());
      // Network failures, time-outs, rate limits and server errors keep the session for the next
      // run.
      return RefreshOutcome::Unreachable;
    }
    auto token = read_token_response(std::move(*answer));
    if (!token) {
      support::log("auth", "session refresh failed, keeping the session: " +
                               unexpected_answer_error(token.error()).chain());
      return RefreshOutcome::BadAnswer;
    }
    *copy = build_session(*token, now_seconds());
    outcome = RefreshOutcome::Renewed;
  }
  fetch_profile(client, backend, *copy);
  // The service has rotated the tokens already: the old ones are spent, so
  // the renewed session is kept even when its file cannot be written.
  std::optional<support::Error> unsaved;
  auto s = store_session(std::move(copy), generation, &unsaved);
  if (!s) support::log("auth", "could not store the session: " + s.error().chain());
  // Only a store that took place reports the file's state to note_session_save; a superseded run
  // says nothing about the file.
  if (s && *s) note_session_save(unsaved);
  if (s && !*s) return RefreshOutcome::Superseded;
  return outcome;
}

// One refresh at a time: runs it, or waits for the one under way and shares
// its outcome. `joined` tells which.
RefreshOutcome shared_refresh(const support::HttpClient& client, const Backend& backend, bool& joined) {
  std::shared_future<RefreshOutcome> running;
  std::promise<RefreshOutcome> mine;
  {
    // The first caller installs its promise's future in in_flight and runs the refresh; a caller
    // that finds one copies it and waits for the same outcome.
    std::lock_guard lk(TOKEN_REFRESH_LOCK.mutex);
    if (TOKEN_REFRESH_LOCK.in_flight.valid()) {
      running = TOKEN_REFRESH_LOCK.in_flight;
    } else {
      TOKEN_REFRESH_LOCK.in_flight = mine.get_future().share();
    }
  }
  joined = running.valid();
  if (joined) return running.get();
  // An exception from run_refresh is logged and reported as Unreachable, and in_flight is still
  // cleared, so waiters get an answer.
  RefreshOutcome outcome = RefreshOutcome::Unreachable;
  try {
    outcome = run_refresh(client, backend);
  } catch (const std::exception& e) {
    support::log("auth", std::string("session refresh failed: ") + e.what());
  }
  {
    std::lock_guard lk(TOKEN_REFRESH_LOCK.mutex);
    // Cleared before the value is set: a caller arriving after this starts a new run instead of
    // joining one that has finished.
    TOKEN_REFRESH_LOCK.in_flight = {};
  }
  mine.set_value(outcome);
  return outcome;
}

}  // namespace

// Only the first path is kept; later calls change nothing.
void AuthPath::set(std::filesystem::path p) {
  std::lock_guard lk(mutex_);
  if (!path_) path_ = std::move(p);
}

std::optional<std::filesystem::path> AuthPath::get() const {
  std::lock_guard lk(mutex_);
  return path_;
}

// Seconds since the Unix epoch by the system clock, clamped at 0 for a clock set before it.
int64_t now_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Fresh only while more than 60 s remain: at now = 1,000, expires_at 1,061 is fresh and 1,060 is
// not, so tokens are renewed a minute early.
bool token_fresh(const Session& s, int64_t now) { return s.expires_at > now + 60; }

// Nothing when signed out or within the 60-second margin; callers then go through a refresh.
std::optional<std::string> valid_access_token() {
  std::lock_guard lk(SESSION.mutex);
  if (!SESSION.value || !token_fresh(*SESSION.value, now_seconds())) return std::nullopt;
  return SESSION.value->access_token;
}

// Only user is filled here; it stays empty when signed out.
AuthStatus current_user() {
  std::lock_guard lk(SESSION.mutex);
  AuthStatus s;
  if (SESSION.value) s.user = SESSION.value->user;
  return s;
}

// The lock moves into the guard, so SESSION.mutex stays held, and every store waits, until the
// guard is destroyed.
SessionGuard lock_session() {
  std::unique_lock lk(SESSION.mutex);
  return SessionGuard{std::move(lk), SESSION.value};
}

bool has_session() {
  std::lock_guard lk(SESSION.mutex);
  return SESSION.value.has_value();
}

// ordered_json keeps the keys in this order in the file and in answers.
ordered_json write_user(const User& u) {
  ordered_json j = ordered_json::object();
  j["id"] = u.id;
  j["email"] = u.email;
  j["name"] = u.name;
  j["avatar_url"] = u.avatar_url;
  j["created_at"] = u.created_at;
  return j;
}

ordered_json write_auth_status(const AuthStatus& s) {
  ordered_json j = ordered_json::object();
  j["configured"] = s.configured;
  j["user"] = s.user ? write_user(*s.user) : ordered_json(nullptr);
  return j;
}

// Indented by two spaces; invalid UTF-8 in any field is replaced instead of making dump throw.
std::string session_file_text(const Session& s) {
  ordered_json j = ordered_json::object();
  j["access_token"] = s.access_token;
  j["refresh_token"] = s.refresh_token;
  j["expires_at"] = s.expires_at;
  j["user"] = write_user(s.user);
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// The reverse of session_file_text, but strict: every field must be present with the right type,
// expires_at must be read by read_u64 and fit int64_t, and all five user fields are required
// strings. The first problem found is returned and no partial Session comes back.
support::Result<Session> read_session_file(std::string_view text) {
  auto parsed = support::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json& j = *parsed;
  if (auto ok = expect_object(j, "struct Session"); !ok) return std::unexpected(ok.error());
  Session s;
  auto access = required_text(j, "access_token", "struct Session");
  if (!access) return std::unexpected(access.error());
  auto refresh = required_text(j, "refresh_token", "struct Session");
  if (!refresh) return std::unexpected(refresh.error());
  auto exp_it = j.find("expires_at");
  if (exp_it == j.end()) return support::fail("struct Session: missing field `expires_at`");
  auto exp = support::read_u64(*exp_it);
  if (!exp) return support::fail("struct Session: field `expires_at`: " + exp.error().text());
  if (*exp > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return support::fail("struct Session: field `expires_at` out of range");
  auto user_it = j.find("user");
  if (user_it == j.end()) return support::fail("struct Session: missing field `user`");
  if (auto ok = expect_object(*user_it, "struct User"); !ok) return std::unexpected(ok.error());
  std::string* fields[] = {&s.user.id, &s.user.email, &s.user.name, &s.user.avatar_url, &s.user.created_at};
  const char* names[] = {"id", "email", "name", "avatar_url", "created_at"};
  for (int i = 0; i < 5; ++i) {
    auto v = required_text(*user_it, names[i], "struct User");
    if (!v) return std::unexpected(v.error());
    *fields[i] = std::move(*v);
  }
  s.access_token = std::move(*access);
  s.refresh_token = std::move(*refresh);
  s.expires_at = static_cast<int64_t>(*exp);
  return s;
}

// Only id is required; email and created_at may be missing or null, and user_metadata is kept
// whatever its JSON type, since metadata_text checks it later.
support::Result<AuthUser> read_auth_user(json value) {
  if (auto ok = expect_object(value, "struct AuthUser"); !ok) return std::unexpected(ok.error());
  AuthUser u;
  auto id = required_text(value, "id", "struct AuthUser");
  if (!id) return std::unexpected(id.error());
  u.id = std::move(*id);
  auto email = optional_text(value, "email", "struct AuthUser");
  if (!email) return std::unexpected(email.error());
  u.email = std::move(*email);
  auto created = optional_text(value, "created_at", "struct AuthUser");
  if (!created) return std::unexpected(created.error());
  u.created_at = std::move(*created);
  if (auto it = value.find("user_metadata"); it != value.end()) u.user_metadata = std::move(*it);
  return u;
}

support::Result<TokenResponse> read_token_response(json value) {
  if (auto ok = expect_object(value, "struct TokenResponse"); !ok) return std::unexpected(ok.error());
  TokenResponse t;
  auto access = required_text(value, "access_token", "struct TokenResponse");
  if (!access) return std::unexpected(access.error());
  auto refresh = required_text(value, "refresh_token", "struct TokenResponse");
  if (!refresh) return std::unexpected(refresh.error());
  auto exp_it = value.find("expires_in");
  if (exp_it == value.end()) return support::fail("struct TokenResponse: missing field `expires_in`");
  auto exp = support::read_u64(*exp_it);
  if (!exp) return support::fail("struct TokenResponse: field `expires_in`: " + exp.error().text());
  auto user_it = value.find("user");
  if (user_it == value.end()) return support::fail("struct TokenResponse: missing field `user`");
  auto user = read_auth_user(std::move(*user_it));
  if (!user) return std::unexpected(user.error());
  t.access_token = std::move(*access);
  t.refresh_token = std::move(*refresh);
  t.expires_in = *exp;
  t.user = std::move(*user);
  return t;
}

// expires_at is now plus expires_in, saturated at the largest int64_t: now 1,000 and expires_in
// 3,600 give 4,600, while a huge expires_in gives the maximum instead of wrapping. A negative now
// counts as 0. Name prefers full_name to name and avatar prefers avatar_url to picture; a missing
// email or created_at becomes an empty string.
Session build_session(const TokenResponse& t, int64_t now) {
  Session s;
  s.access_token = t.access_token;
  s.refresh_token = t.refresh_token;
  const auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t base = now > 0 ? static_cast<uint64_t>(now) : 0;
  s.expires_at = static_cast<int64_t>(t.expires_in > max - base ? max : base + t.expires_in);
  s.user.id = t.user.id;
  s.user.email = t.user.email.value_or("");
  s.user.created_at = t.user.created_at.value_or("");
  s.user.name = metadata_text(t.user.user_metadata, "full_name", "name");
  s.user.avatar_url = metadata_text(t.user.user_metadata, "avatar_url", "picture");
  return s;
}

// Best effort: a failed request, a failed parse or a row of the wrong shape leaves s unchanged.
// Every row is checked before the first is used, and only non-empty strings replace the name or
// avatar taken from the token's metadata.
void fetch_profile(const support::HttpClient& client, const Backend& backend, Session& s) {
  support::HttpRequest req;
  req.method = "GET";
  // The id is escaped so that no answer of the service can add query terms.
  req.url = backend.base_url + "/rest/v1/profiles?id=eq." + support::HttpClient::url_encode(s.user.id) +
            "&select=full_name,avatar_url";
  req = with_apikey(std::move(req), backend);
  req.headers.emplace_back("Authorization", "Bearer " + s.access_token);
  // Bounded, since sign-in and each refresh wait on this call.
  req.timeout = std::chrono::seconds(10);
  auto res = client.send(req);
  if (!res) return;
  auto parsed = support::parse_document(res->body);
  if (!parsed || !parsed->is_array()) return;
  const json& rows = *parsed;
  for (const auto& row : rows) {
    if (!row.is_object()) return;
    for (const char* key : {"full_name", "avatar_url"}) {
      auto it = row.find(key);
      if (it != row.end() && !it->is_null() && !it->is_string()) return;
    }
  }
  if (rows.empty()) return;
  const auto& first = rows.front();
  auto text = [&](const char* key) {
    auto it = first.find(key);
    return it != first.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto name = text("full_name"); !name.empty()) s.user.name = name;
  if (auto avatar = text("avatar_url"); !avatar.empty()) s.user.avatar_url = avatar;
}

// Stores with no generation check, replacing whatever is there; a file write error is returned.
support::Result<void> save_session(std::optional<Session> value) {
  auto stored = store_session(std::move(value), std::nullopt);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

// The sign-in path: unlike run_refresh it stores with no generation check, so the new session
// replaces one a refresh stored meanwhile, and a later conditional store from that refresh is
// refused.
support::Result<AuthStatus> establish_session(const support::HttpClient& client, const Backend& backend,
                                              json token_answer) {
  auto token = read_token_response(std::move(token_answer));
  if (!token) return std::unexpected(unexpected_answer_error(token.error()));
  Session s = build_session(*token, now_seconds());
  fetch_profile(client, backend, s);
  if (auto saved = save_session(std::move(s)); !saved) return std::unexpected(saved.error());
  return current_user();
}

// The outcome is dropped; the caller sees the result through the user now in the slot.
AuthStatus refresh_session(const support::HttpClient& client, const Backend& backend) {
  bool joined = false;
  shared_refresh(client, backend, joined);
  return current_user();
}

// Returns a token with more than 60 s left, refreshing when needed, in at most three rounds.
support::Result<std::string> cloud_access_token(const support::HttpClient& client, const Backend& backend) {
  RefreshOutcome outcome = RefreshOutcome::NotDue;
  // A run that this caller only joined may have started while the token was
  // still fresh (or have been overtaken by a sign-in): then it is our turn.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto t = valid_access_token()) return *t;
    bool joined = false;
    outcome = shared_refresh(client, backend, joined);
    if (auto t = valid_access_token()) return *t;
    if (!has_session()) return support::fail("Sign in to use Quillora Ultra.");
    const bool tried = outcome == RefreshOutcome::Unreachable || outcome == RefreshOutcome::BadAnswer ||
                       outcome == RefreshOutcome::SignedOut;
    // Another round only when this caller joined someone else's run and that run neither failed
    // nor signed out, e.g. one that found the token still fresh or was superseded.
    if (!joined || tried) break;
  }
  if (outcome == RefreshOutcome::Unreachable)
    return support::fail("Can't reach Quillora's server to renew your sign-in. Check your internet connection.");
  // The service answered, but not with tokens that can be used.
  return support::fail(std::string(kUnexpectedAnswer));
}

// A missing, unreadable or invalid auth.json all give no session. The generation is bumped so a
// refresh copied before this cannot store over it, and AUTH_PATH is set last, so stores fail until
// the slot is loaded.
void load_session(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "auth.json";
  std::optional<Session> loaded;
  if (auto text = support::read_text_file(path)) {
    if (auto s = read_session_file(*text)) loaded = std::move(*s);
  }
  // The next sign-in or sign-out keeps an unusable file aside first.
  if (!loaded) support::note_unusable(path, "auth");
  {
    std::lock_guard lk(SESSION.mutex);
    SESSION.value = std::move(loaded);
    ++SESSION.generation;
  }
  AUTH_PATH.set(path);
}

support::runtime::TimerHandle spawn_session_refresh_task(std::chrono::milliseconds period) {
  // First run after 0 ms, then every period; each run goes through refresh_session and so shares
  // any refresh already under way.
  return support::runtime::every(std::chrono::milliseconds(0), period, [] {
    auto state = store::app_state();
    if (!state) support::internal_error("the session refresh ran before the application state was registered");
    refresh_session(state->http_client, backend());
  });
}

}  // namespace account
