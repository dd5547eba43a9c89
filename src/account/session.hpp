#pragma once
// The signed-in session of the one local user: the record and its file
// auth.json, how a token answer becomes a session, the profile fetch, and
// keeping the access token fresh (on demand, at every auth_status and hourly).
//
// Refresh rules: one refresh runs at a time and every caller that arrives
// meanwhile waits for it and shares its outcome; the user is signed out only
// when the service answers that the refresh token is invalid (a server error,
// a rate limit or a page that is not the service's keep the session for a
// later try); a refresh that finishes after a sign-out or a new sign-in
// stores nothing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/backend_request.hpp"
#include "support/error.hpp"
#include "support/http_client.hpp"
#include "support/runtime.hpp"

namespace account {

struct User {
  std::string id;
  std::string email;
  std::string name;
  std::string avatar_url;
  std::string created_at;
  bool operator==(const User&) const = default;
};

struct Session {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_at = 0;  // Unix seconds
  User user;
  bool operator==(const Session&) const = default;
};

struct AuthStatus {
  bool configured = true;
  std::optional<User> user;
};

struct AuthUser {
  std::string id;
  std::optional<std::string> email;
  nlohmann::json user_metadata;  // null when missing
  std::optional<std::string> created_at;
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  uint64_t expires_in = 0;
  AuthUser user;
};

// The process-wide session slot. The mutex is held only to copy or replace;
// `generation` counts stores, so a refresh can tell that a sign-in or
// sign-out happened while it was away.
struct SessionSlot {
  std::mutex mutex;
  std::optional<Session> value;
  uint64_t generation = 0;
};
extern SessionSlot SESSION;

// The path of auth.json, set once by the setup step.
class AuthPath {
 public:
  // Keeps the first value; later calls are ignored.
  void set(std::filesystem::path p);
  std::optional<std::filesystem::path> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
};
extern AuthPath AUTH_PATH;

// How one run of the refresh ended.
enum class RefreshOutcome {
  NoSession,    // nobody signed in
  NotDue,       // the token was fresh: only the profile was refreshed
  Renewed,      // new tokens stored
  Superseded,   // a sign-in or sign-out happened meanwhile; nothing stored
  SignedOut,    // the service refused the refresh token
  Unreachable,  // no answer, or the service could not answer now
  BadAnswer,    // a success status whose body is no token answer
};

// Lets one token renewal run at a time; callers that arrive while one runs
// wait for it and share its outcome instead of spending the refresh token again.
struct TokenRefreshLock {
  std::mutex mutex;
  std::shared_future<RefreshOutcome> in_flight;
};
extern TokenRefreshLock TOKEN_REFRESH_LOCK;

int64_t now_seconds();

// A token is spent one minute before it expires.
bool token_fresh(const Session& s, int64_t now);
std::optional<std::string> valid_access_token();
AuthStatus current_user();

// The held SESSION lock with a view of the slot.
struct SessionGuard {
  std::unique_lock<std::mutex> lock;
  const std::optional<Session>& session;
};
SessionGuard lock_session();
bool has_session();

// JSON forms.
nlohmann::ordered_json write_user(const User& u);
nlohmann::ordered_json write_auth_status(const AuthStatus& s);
std::string session_file_text(const Session& s);  // auth.json's bytes
support::Result<Session> read_session_file(std::string_view text);

// Both take the value by value so that a caller done with it can move it in
// (user_metadata is then moved, not copied).
support::Result<TokenResponse> read_token_response(nlohmann::json value);
support::Result<AuthUser> read_auth_user(nlohmann::json value);
Session build_session(const TokenResponse& t, int64_t now);

// Completes name and picture from the `profiles` row; never fails.
void fetch_profile(const support::HttpClient& client, const Backend& backend, Session& s);

// Writes (atomically, mode 0600) or deletes auth.json, then stores the value.
support::Result<void> save_session(std::optional<Session> value);

// The last step of every sign-in: token answer -> session -> file -> status.
support::Result<AuthStatus> establish_session(const support::HttpClient& client, const Backend& backend,
                                              nlohmann::json token_answer);

// Renews the tokens when spent, refreshes name and picture, rewrites
// auth.json; never fails (see the refresh rules above).
AuthStatus refresh_session(const support::HttpClient& client, const Backend& backend);

// The bearer token for the cloud transcription: the stored one while fresh,
// else after a shared renewal (a caller that joined a run which did not renew
// the token runs one of its own).
support::Result<std::string> cloud_access_token(const support::HttpClient& client, const Backend& backend);

// Setup: reads auth.json from the data directory into SESSION (no session
// when missing or invalid; the file is left as it is) and sets AUTH_PATH.
void load_session(const std::filesystem::path& data_dir);

// Setup: the refresh task, at once and then every `period`, on the runtime,
// with the registered AppState's HTTP client and the back end above.
support::runtime::TimerHandle spawn_session_refresh_task(
    std::chrono::milliseconds period = std::chrono::seconds(3600));

}  // namespace account
