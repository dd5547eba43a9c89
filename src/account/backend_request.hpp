#pragma once
// Requests to the hosted back end's authentication service, and the short
// English sentences every failure becomes.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/http_client.hpp"

namespace account {

// Where the back end is: the base URL (no trailing slash) and the
// publishable key sent as `apikey` with every request.
struct Backend {
  std::string base_url;
  std::string publishable_key;

  // The compiled-in values of this build.
  static Backend from_config();
};

// The back end the account commands, the hourly refresh and the cloud token
// use: the build's own unless set_backend pointed them elsewhere (tests).
Backend backend();
void set_backend(Backend b);

// The error the authentication service reports. Its text is `message`.
struct AuthError {
  std::string code;     // the service's machine code, or empty
  std::string message;  // the user message chosen from the code

  const std::string& text() const { return message; }
  std::string debug() const;  // AuthError { code: "...", message: "..." }
};

inline constexpr std::string_view kCantReachSignIn =
    "Can't reach Quillora's sign-in server. Check your internet connection.";
inline constexpr std::string_view kUnexpectedAnswer = "Unexpected answer from the sign-in server.";

AuthError auth_error_from_body(const nlohmann::json& value);
bool contains_credentials(std::string_view text);
support::Error unexpected_answer_error(support::Error cause);

// Adds the `apikey` header.
support::HttpRequest with_apikey(support::HttpRequest request, const Backend& backend);

enum class Method { Post, Put };

// Why a request failed: no answer at all, or an error status.
struct AuthFailure {
  enum class Kind { Transport, Status } kind = Kind::Transport;
  long status = 0;
  AuthError auth;       // for Kind::Status
  support::Error error; // the user-facing error (with the transport error as cause)
};

// POST or PUT to <base>/auth/v1/<path> with an optional JSON body and bearer
// token, a 20-second limit. The parsed answer (null for an empty or non-JSON
// body) on a 2xx status.
[[nodiscard]] std::expected<nlohmann::json, AuthFailure> auth_call(const support::HttpClient& client, const Backend& backend,
                                                     Method method, std::string_view path,
                                                     const std::optional<nlohmann::json>& body,
                                                     const std::optional<std::string>& bearer);

// The same with the failure as the general error value.
support::Result<nlohmann::json> auth_request(const support::HttpClient& client, const Backend& backend,
                                             Method method, std::string_view path,
                                             const std::optional<nlohmann::json>& body,
                                             const std::optional<std::string>& bearer);

}  // namespace account
