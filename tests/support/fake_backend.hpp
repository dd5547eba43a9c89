#pragma once
// The hosted back end's stand-in for tests: the same route code as
// quillora-server (auth, profiles), kept in memory, on an ephemeral
// 127.0.0.1 port, with hooks that script failures and a record of every
// request it saw.
//
// The server starts listening at the first base_url() or port() call (or
// start()). Other fakes add routes with add_route() at any time, or directly
// on server() before it starts; the fake's own routes take the paths under
// /auth/v1/ and /rest/v1/. Every request is recorded; scripts apply to the
// fake's routes and to those of add_route().
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace backend {
class Service;
}

namespace testsupport {

// One scripted answer, given in place of the real route's answer.
struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waited before answering (or passing on)
  bool cut_off = false;                // announce the whole body, send half of it, close
  bool pass_through = false;           // after the delay, let the real route answer
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::string body;
  httplib::Headers headers;
};

struct TestUser {
  std::string id;
  std::string email;
  std::string password;
};

class FakeBackend {
 public:
  FakeBackend();
  // Refuses requests without this `apikey` (an application build's own key).
  explicit FakeBackend(std::string publishable_key);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // Listens on 127.0.0.1 at a free port (once; later calls do nothing).
  void start();
  // The same at a given port (for an application build whose back-end URL
  // names it); throws when the port cannot be bound.
  void start_at(int port);
  std::string base_url() const;  // "http://127.0.0.1:<port>", no trailing slash; starts the server
  int port() const;              // starts the server
  const std::string& publishable_key() const;
  httplib::Server& server();

  // A handler for `method` and exact `path` that the fake does not serve
  // itself; may be called while the server runs.
  void add_route(std::string method, std::string path,
                 std::function<void(const httplib::Request&, httplib::Response&)> handler);

  // The checks the real service makes, for routes that other fakes add.
  bool apikey_ok(const httplib::Request& req) const;
  // The user id of a valid, unexpired bearer token of a live session.
  std::optional<std::string> bearer_user(const httplib::Request& req) const;

  // Users and tokens.
  TestUser create_user(const std::string& email, const std::string& password, const std::string& name = "",
                       bool confirmed = true);
  // A token answer (access_token, refresh_token, expires_in, user) as a
  // password sign-in of that user gives; opens a session.
  nlohmann::json sign_in_answer(const std::string& email);
  // A valid access token of a new session of that user.
  std::string mint_access_token(const std::string& user_id);
  // An access token signed with the right key whose expiry has passed.
  std::string mint_expired_access_token(const std::string& user_id);
  // Lifetime of the access tokens issued from now on (may be below 60 s to
  // make the application see them as spent at once).
  void set_access_token_ttl(std::chrono::seconds ttl);
  // Moves the service's clock on (code and rate limits, token expiry, the
  // refresh reuse window); the application's clock is not moved.
  void advance_clock(std::chrono::seconds by);
  // The latest one-time code mailed to `email`, if any.
  std::optional<std::string> last_code(const std::string& email) const;
  // Sets the profile row of a user (null members: pass std::nullopt).
  void set_profile(const std::string& user_id, std::optional<std::string> full_name,
                   std::optional<std::string> avatar_url);
  // When set, the Google authorize page consents at once for this account
  // and redirects straight back with a code (no page to fill in).
  void set_google_account(std::string email, std::string name);

  // Scripting: the next `times` requests with this method and path (query
  // ignored unless `target` holds one, e.g. "/auth/v1/token?grant_type=refresh_token")
  // get `answer`. times < 0: until clear_scripts().
  void script(std::string method, std::string target, ScriptedAnswer answer, int times = 1);
  void clear_scripts();

  // What was received, oldest first.
  std::vector<RecordedRequest> requests() const;
  // How many requests had this method and a target starting with `target_prefix`.
  size_t count(std::string_view method, std::string_view target_prefix) const;
  void clear_requests();

  backend::Service& service();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
