#pragma once
// The local stand-in for the hosted back end: user accounts with hashed
// passwords, e-mailed one-time codes (written to a log and an outbox file
// instead of mailed), sessions with rotating refresh tokens, HS256 access
// tokens, a PKCE flow behind a local consent page in place of Google, and the
// `profiles` rows. Answers have the hosted service's shapes.
//
// Thread-safe: every operation takes the one lock for a few indexed
// statements of its store; password hashing runs outside it. The parts:
// service.cpp (opening, bearer tokens, profiles), service_tokens.cpp
// (sessions and the refresh rule), service_codes.cpp (sign-up, codes and
// their limits), google_stand_in.cpp (the consent pages), replies.cpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/data_folder.hpp"
#include "backend/store.hpp"
#include "support/error.hpp"

namespace backend {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Params = std::multimap<std::string, std::string>;

// What one route answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;  // for redirects

  static Reply json_body(int status, const ojson& value);
  static Reply no_content();
  static Reply html(int status, std::string page);
  static Reply redirect(std::string location);
  // The authentication service's error shape: {"code","error_code","msg"}.
  static Reply auth_error(int status, std::string_view error_code, std::string_view msg);
};

struct Mail {
  std::string email;
  std::string type;  // "signup" or "recovery"
  std::string code;
};

struct Options {
  std::string publishable_key;
  std::string issuer;              // the base URL, named in the tokens
  std::filesystem::path data_dir;  // empty: kept in memory only
  bool fast_password_hashing = false;
  bool log_mail = true;            // print each mail with its code to stderr
  std::chrono::seconds access_token_ttl{3600};
  std::function<void(const Mail&)> on_mail;
  // Unix seconds; empty: the system clock. Tests move time with it.
  std::function<int64_t()> clock;
  // One e-mailed code per address and kind in this interval.
  std::chrono::seconds code_send_interval{60};
  // Wrong codes per address in an hour, whichever codes they were tried on.
  int wrong_codes_per_hour = 10;
  // A spent refresh token presented again this soon gets the pair its first
  // use got (two refreshes that raced); later, it revokes the whole session.
  std::chrono::seconds refresh_reuse_window{10};
};

struct Bearer {
  std::string user_id;
  std::string session_id;
};

class Service {
 public:
  // Reads the data folder (creating its key on first start). A data file
  // that cannot be read stops the start rather than being replaced.
  static support::Result<std::unique_ptr<Service>> open(Options options);
  ~Service();

  const Options& options() const { return options_; }
  bool apikey_ok(std::string_view apikey) const;

  // The user behind an "Authorization: Bearer ..." header value, or the
  // authentication service's error answer. `need_session`: the token's
  // session must still exist (signed out sessions are refused).
  // `accept_expired`: a token whose only fault is its expiry passes.
  std::expected<Bearer, Reply> check_bearer(std::string_view authorization, bool need_session,
                                            bool accept_expired = false) const;

  Reply signup(const json& body);
  Reply token(std::string_view grant_type, const json& body);
  Reply verify(const json& body);
  Reply resend(const json& body);
  Reply recover(const json& body);
  Reply update_user(std::string_view authorization, const json& body);
  Reply logout(std::string_view authorization);
  // The consent page that stands in for Google (or, with a Google account
  // set, an immediate redirect back with a code).
  Reply authorize(const Params& query);
  Reply consent(const Params& form);
  // GET /rest/v1/profiles with `id=eq.<id>` and `select=<columns>`.
  Reply profiles(std::string_view authorization, const Params& query);

  // For tests and tools.
  support::Result<std::string> create_user(const std::string& email, const std::string& password,
                                           const std::string& name, bool confirmed);
  support::Result<ojson> sign_in_answer(const std::string& email);
  std::string mint_access_token(const std::string& user_id, std::chrono::seconds ttl);
  void set_access_token_ttl(std::chrono::seconds ttl);
  std::optional<std::string> last_code(const std::string& email) const;
  void set_profile(const std::string& user_id, std::optional<std::string> full_name,
                   std::optional<std::string> avatar_url);
  void set_google_account(std::optional<std::pair<std::string, std::string>> email_and_name);
  // How many password hashes were checked against a password so far.
  uint64_t password_checks() const { return password_checks_.load(); }
  // How many changes were committed to the data folder so far.
  uint64_t store_commits() const;
  int64_t now() const;

  // Folds the write-ahead log into the data file (a stop that cannot wait
  // for the destructor calls it).
  void checkpoint();

 private:
  explicit Service(Options options);
  support::Result<void> open_data();
  // Runs `change` as one transaction of the store, after the records whose
  // time has passed go; what it did is committed whatever it answers. A
  // failing statement rolls it all back and throws. Under the lock.
  Reply transact(const std::function<Reply()>& change);
  // An answer of 500 for a store that failed, when `route` throws.
  Reply guarded(const std::function<Reply()>& route);
  // Inside a transaction: a new session of the user and its answer.
  Reply issue_session(const std::string& user_id);
  Reply password_grant(const json& body);
  Reply refresh_grant(const json& body);
  Reply pkce_grant(const json& body);
  void send_mail(const std::string& email, const std::string& type, const std::string& code);
  Reply google_redirect(const std::string& email, const std::string& name, const std::string& redirect_to,
                        const std::string& challenge);

  bool password_ok(const std::string& hash, std::string_view password);
  // Under the lock: the refusal of one more code of `type` for `email`, if any.
  std::optional<Reply> code_send_refused(const std::string& email, const std::string& type, int64_t now) const;

  Options options_;
  std::string jwt_key_;
  // A hash of a random password, checked for unknown addresses so that the
  // answer takes as long as for a known one. Made beside the start, which
  // does not wait for a hash.
  std::shared_future<std::string> decoy_hash_;
  std::atomic<uint64_t> password_checks_{0};
  mutable std::mutex mutex_;
  std::unique_ptr<FolderLock> folder_lock_;
  std::unique_ptr<Store> store_;
  std::map<std::string, std::string> last_codes_;  // email -> latest code, for tests
  struct PendingConsent {
    std::string redirect_to;
    std::string challenge;
    int64_t expires_at = 0;
  };
  std::map<std::string, PendingConsent> consents_;
  std::optional<std::pair<std::string, std::string>> google_account_;
};

// Loopback redirect addresses only: http://127.0.0.1:<port>/... or
// http://localhost:<port>/...
bool is_loopback_redirect(std::string_view url);

}  // namespace backend
