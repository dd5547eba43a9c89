/*
 * Implements the e-mail account flows on top of auth_request, auth_call and the session functions.
 * Each command first checks the address, code or password locally and fails without sending
 * anything when they are invalid. It then calls an /auth/v1 endpoint, and where the answer holds a
 * session it hands that to establish_session. Sign-up and sign-in report needs_code when no
 * session was issued, and confirm_email later exchanges the e-mailed code for a session. A
 * password reset verifies a recovery code, sets the new password with that answer's token, then
 * stores the verified session.
 */
#include "account/email_commands.hpp"

#include "support/utf8.hpp"

namespace account {

namespace {

using nlohmann::json;

// With kMinPasswordChars at 8 this reads "Use at least 8 characters for your password."
support::Error short_password() {
  return support::Error("Use at least " + std::to_string(kMinPasswordChars) + " characters for your password.");
}

// Always marks the result as configured; `user` is whatever the status holds.
SignInResult signed_in(const AuthStatus& status, bool needs_code) {
  return SignInResult{true, status.user, needs_code};
}

}  // namespace

nlohmann::ordered_json write_sign_in_result(const SignInResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["configured"] = r.configured;
  j["user"] = r.user ? write_user(*r.user) : nlohmann::ordered_json(nullptr);
  j["needs_code"] = r.needs_code;
  return j;
}

support::Result<std::string> validate_email(std::string_view text) {
  const std::string email = support::lower_case(support::trim_white_space(text));
  const auto at = email.find('@');
  const bool ok = at != std::string::npos && at > 0 && email.find('.', at + 1) != std::string::npos &&
                  (at + 1 >= email.size() || email[at + 1] != '.') && !email.ends_with('.') &&
                  !support::has_white_space(email);
  if (!ok) return support::fail("Enter a valid email address.");
  return email;
}

support::Result<std::string> validate_code(std::string_view text) {
  // "123 456" and "123-456" both become "123456"; only 6 to 10 digits pass.
  std::string code = support::remove_white_space(text);
  std::erase(code, '-');
  const bool ok = code.size() >= 6 && code.size() <= 10 &&
                  std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) return support::fail("Enter the code from the email.");
  return code;
}

support::Result<void> resend_signup_code(const support::HttpClient& client, const Backend& backend,
                                         std::string_view email) {
  auto address = validate_email(email);
  if (!address) return std::unexpected(address.error());
  // Asks for the sign-up confirmation code, not a recovery one.
  auto r = auth_request(client, backend, Method::Post, "resend", json{{"email", *address}, {"type", "signup"}},
                        std::nullopt);
  if (!r) return std::unexpected(r.error());
  return {};
}

support::Result<AuthStatus> auth_status(const support::HttpClient& client, const Backend& backend) {
  return refresh_session(client, backend);
}

support::Result<SignInResult> sign_up(const support::HttpClient& client, const Backend& backend,
                                      std::string_view email, const std::string& password, std::string_view name) {
  auto address = validate_email(email);
  if (!address) return std::unexpected(address.error());
  // Counts code points, not bytes: seven "é" are 14 bytes but only 7 characters, so they fail.
  if (support::code_point_count(password) < kMinPasswordChars) return std::unexpected(short_password());
  auto answer = auth_request(
      client, backend, Method::Post, "signup",
      json{{"data", {{"full_name", support::trim_white_space(name)}}}, {"email", *address}, {"password", password}}, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  // An access token in the answer means the service signed the user in at once. Otherwise the
  // address still needs its code, and the result carries whatever user is already stored, with
  // needs_code set.
  if (answer->is_object() && answer->contains("access_token")) {
    auto status = establish_session(client, backend, std::move(*answer));
    if (!status) return std::unexpected(status.error());
    return signed_in(*status, false);
  }
  return signed_in(current_user(), true);
}

support::Result<SignInResult> sign_in(const support::HttpClient& client, const Backend& backend,
                                      std::string_view email, const std::string& password) {
  auto address = validate_email(email);
  if (!address) return std::unexpected(address.error());
  // Only emptiness is checked here, with no minimum length as sign_up and reset_password require.
  if (password.empty()) return support::fail("Enter your password.");
  // auth_call is used instead of auth_request because the service's error code is needed below.
  auto answer = auth_call(client, backend, Method::Post, "token?grant_type=password",
                          json{{"email", *address}, {"password", password}}, std::nullopt);
  if (!answer) {
    // Only an error status with code email_not_confirmed leads to the code prompt; transport
    // failures and other codes return the error.
    if (answer.error().kind == AuthFailure::Kind::Status && answer.error().auth.code == "email_not_confirmed") {
      // A fresh code is on its way; the window asks for it whatever came of the resend.
      (void)resend_signup_code(client, backend, *address);
      return signed_in(current_user(), true);
    }
    return std::unexpected(answer.error().error);
  }
  auto status = establish_session(client, backend, std::move(*answer));
  if (!status) return std::unexpected(status.error());
  return signed_in(*status, false);
}

support::Result<AuthStatus> confirm_email(const support::HttpClient& client, const Backend& backend,
                                          std::string_view email, std::string_view code) {
  auto address = validate_email(email);
  if (!address) return std::unexpected(address.error());
  auto digits = validate_code(code);
  if (!digits) return std::unexpected(digits.error());
  auto answer = auth_request(client, backend, Method::Post, "verify",
                             json{{"email", *address}, {"token", *digits}, {"type", "signup"}}, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  return establish_session(client, backend, std::move(*answer));
}

support::Result<void> resend_code(const support::HttpClient& client, const Backend& backend, std::string_view email) {
  return resend_signup_code(client, backend, email);
}

support::Result<void> forgot_password(const support::HttpClient& client, const Backend& backend,
                                      std::string_view email) {
  auto address = validate_email(email);
  if (!address) return std::unexpected(address.error());
  auto r = auth_request(client, backend, Method::Post, "recover", json{{"email", *address}}, std::nullopt);
  if (!r) return std::unexpected(r.error());
  return {};
}

support::Result<AuthStatus> reset_password(const support::HttpClient& client, const Backend& backend,
                                           std::string_view email, std::string_view code,
                                           const std::string& password) {
  // The password is checked before the address, so a short password is reported even when the
  // address is also invalid.
  if (support::code_point_count(password) < kMinPasswordChars) return std::unexpected(short_password());
  auto address = validate_email(email);
  if (!address) return std::unexpected(address.error());
  auto digits = validate_code(code);
  if (!digits) return std::unexpected(digits.error());
  auto verified = auth_request(client, backend, Method::Post, "verify",
                               json{{"email", *address}, {"token", *digits}, {"type", "recovery"}}, std::nullopt);
  if (!verified) return std::unexpected(verified.error());
  // Stays empty when the verify answer has no string token, and the empty token is still sent as
  // the bearer.
  std::string token;
  if (verified->is_object()) {
    if (auto it = verified->find("access_token"); it != verified->end() && it->is_string()) token = it->get<std::string>();
  }
  auto updated = auth_request(client, backend, Method::Put, "user", json{{"password", password}}, token);
  if (!updated) return std::unexpected(updated.error());
  // The stored session comes from the verify answer, not from the password update's answer.
  return establish_session(client, backend, std::move(*verified));
}

support::Result<AuthStatus> sign_out(const support::HttpClient& client, const Backend& backend) {
  // The token is copied under the session lock and the lock is released before the network call.
  std::optional<std::string> token;
  {
    auto guard = lock_session();
    if (guard.session) token = guard.session->access_token;
  }
  // The logout result is ignored, so the local session is cleared even when the service cannot be
  // reached.
  if (token) (void)auth_request(client, backend, Method::Post, "logout", json::object(), token);
  // Saving no session clears the stored one; only a failure to save is returned as an error.
  if (auto saved = save_session(std::nullopt); !saved) return std::unexpected(saved.error());
  return current_user();
}

}  // namespace account
