#pragma once
// The e-mail account commands: sign up, confirm with the e-mailed code, sign
// in, send the code again, ask for and complete a password reset, sign out,
// and report the current state. Each checks its input locally first.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/backend_request.hpp"
#include "account/session.hpp"
#include "support/error.hpp"
#include "support/http_client.hpp"

namespace account {

inline constexpr size_t kMinPasswordChars = 8;

struct SignInResult {
  bool configured = true;
  std::optional<User> user;
  bool needs_code = false;
};
nlohmann::ordered_json write_sign_in_result(const SignInResult& r);

// Trimmed, lower-cased address, or "Enter a valid email address.".
support::Result<std::string> validate_email(std::string_view text);
// The digits of a 6-10 digit code typed with blanks or hyphens, or
// "Enter the code from the email.".
support::Result<std::string> validate_code(std::string_view text);

support::Result<void> resend_signup_code(const support::HttpClient& client, const Backend& backend,
                                         std::string_view email);

support::Result<AuthStatus> auth_status(const support::HttpClient& client, const Backend& backend);
support::Result<SignInResult> sign_up(const support::HttpClient& client, const Backend& backend,
                                      std::string_view email, const std::string& password, std::string_view name);
support::Result<SignInResult> sign_in(const support::HttpClient& client, const Backend& backend,
                                      std::string_view email, const std::string& password);
support::Result<AuthStatus> confirm_email(const support::HttpClient& client, const Backend& backend,
                                          std::string_view email, std::string_view code);
support::Result<void> resend_code(const support::HttpClient& client, const Backend& backend, std::string_view email);
support::Result<void> forgot_password(const support::HttpClient& client, const Backend& backend,
                                      std::string_view email);
support::Result<AuthStatus> reset_password(const support::HttpClient& client, const Backend& backend,
                                           std::string_view email, std::string_view code,
                                           const std::string& password);
support::Result<AuthStatus> sign_out(const support::HttpClient& client, const Backend& backend);

}  // namespace account
