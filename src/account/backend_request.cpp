/*
 * Sends requests to the authentication service under /auth/v1/ and turns each answer into either
 * parsed JSON or a failure carrying a user-facing sentence. auth_call does the work: it adds the
 * apikey header, the JSON body, the bearer token and a 20-second limit. It then separates
 * transport failures from error statuses and maps the service's error code to a message.
 * auth_request flattens that failure into the general error type. The back end in use is one
 * process-wide value behind a mutex, filled lazily from the build's configuration unless
 * set_backend has replaced it.
 */
#include "account/backend_request.hpp"

#include <mutex>

#include "support/app_config.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace account {

namespace {

// Guards g_backend, which backend() and set_backend reach from any thread.
std::mutex g_backend_mutex;
// Empty until the first backend() or set_backend call.
std::optional<Backend> g_backend;

// The first member of `keys` that holds a string; members of other types are
// passed over like missing ones.
std::string first_text(const nlohmann::json& value, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// A text beginning "Error sending" is replaced by a sentence about the email, and an empty text by
// a generic one.
std::string fallback_message(const std::string& text) {
  if (text.starts_with("Error sending"))
    return "Quillora couldn't send the email right now. Try again in a few minutes.";
  if (text.empty()) return "Something went wrong. Try again.";
  return text;
}

}  // namespace

Backend Backend::from_config() {
  const auto& c = support::config();
  return Backend{c.backend_url, c.backend_publishable_key};
}

Backend backend() {
  std::lock_guard lk(g_backend_mutex);
  if (!g_backend) g_backend = Backend::from_config();
  // Returns a copy, so a later set_backend does not change a back end a caller already holds.
  return *g_backend;
}

void set_backend(Backend b) {
  std::lock_guard lk(g_backend_mutex);
  g_backend = std::move(b);
}

std::string AuthError::debug() const {
  return "AuthError { code: " + support::quote(code) + ", message: " + support::quote(message) + " }";
}

bool contains_credentials(std::string_view text) { return text.find("credentials") != std::string_view::npos; }

// A body that is not an object, including the null made from a non-JSON answer, leaves code and
// text empty and so gets "Something went wrong. Try again."
AuthError auth_error_from_body(const nlohmann::json& value) {
  std::string code, text;
  if (value.is_object()) {
    // "error_code" wins over "error", and "msg" over "error_description" and "message".
    code = first_text(value, {"error_code", "error"});
    text = first_text(value, {"msg", "error_description", "message"});
  }
  std::string message;
  if (code == "email_address_not_authorized") {
    message =
        "Quillora can't email this address yet: email sending (SMTP) isn't set up in Supabase. See "
        "docs/13-accounts-and-sign-in.md.";
  } else if (code == "email_exists" || code == "user_already_exists") {
    message = "An account with this email already exists. Sign in instead.";
  } else if (code == "signup_disabled") {
    message = "New accounts can't be created right now.";
  } else if (code == "email_address_invalid") {
    message = "That email address doesn't look right.";
  } else if (code == "otp_expired") {
    message = "That code is wrong or has expired. Check the latest email, or send a new code.";
  } else if (code == "user_banned") {
    message = "This account has been blocked.";
  } else if (code == "invalid_credentials") {
    message = "Wrong email or password.";
  } else if (code == "invalid_grant" && contains_credentials(text)) {
    message = "Wrong email or password.";
  } else if (code == "weak_password") {
    // The service's explanation is appended, and trimming drops the trailing blank when that text
    // is empty.
    message = support::trim_white_space("Choose a stronger password. " + text);
  } else if (code == "same_password") {
    message = "Your new password must be different from your old one.";
  } else if (code == "over_request_rate_limit") {
    message = "Too many attempts. Wait a minute, then try again.";
  } else if (code == "over_email_send_rate_limit") {
    message = "Too many emails sent. Wait a minute, then try again.";
  } else if (code == "email_not_confirmed") {
    message = "Confirm your email first: enter the code we sent you.";
  } else {
    message = fallback_message(text);
  }
  return AuthError{std::move(code), std::move(message)};
}

support::Error unexpected_answer_error(support::Error cause) {
  return support::Error(std::string(kUnexpectedAnswer), std::move(cause));
}

support::HttpRequest with_apikey(support::HttpRequest request, const Backend& backend) {
  request.headers.emplace_back("apikey", backend.publishable_key);
  return request;
}

std::expected<nlohmann::json, AuthFailure> auth_call(const support::HttpClient& client, const Backend& backend,
                                                     Method method, std::string_view path,
                                                     const std::optional<nlohmann::json>& body,
                                                     const std::optional<std::string>& bearer) {
  support::HttpRequest req;
  // Any method other than Put is sent as POST.
  req.method = method == Method::Put ? "PUT" : "POST";
  req.url = backend.base_url + "/auth/v1/" + std::string(path);
  req = with_apikey(std::move(req), backend);
  if (body) {
    // nlohmann::json keeps object keys in ascending byte order: the wire order.
    req.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.timeout = std::chrono::seconds(20);
  if (bearer) req.headers.emplace_back("Authorization", "Bearer " + *bearer);

  auto res = client.send(req);
  if (!res) {
    AuthFailure f;
    f.kind = AuthFailure::Kind::Transport;
    // The user sees the fixed "can't reach" sentence, while the transport's own message is kept as
    // its cause.
    f.error = support::Error(std::string(kCantReachSignIn), support::Error(res.error().message));
    return std::unexpected(std::move(f));
  }
  // Not JSON, or nested too deep to be a service's answer: null.
  auto parsed = support::parse_document(res->body);
  // A 2xx answer with an empty or unparsable body therefore succeeds with null.
  nlohmann::json value = parsed ? std::move(*parsed) : nlohmann::json(nullptr);
  if (res->status >= 200 && res->status <= 299) return value;
  AuthFailure f;
  f.kind = AuthFailure::Kind::Status;
  f.status = res->status;
  f.auth = auth_error_from_body(value);
  // The error carries only the chosen message; callers that need the service's code read f.auth.
  f.error = support::Error(f.auth.message);
  return std::unexpected(std::move(f));
}

support::Result<nlohmann::json> auth_request(const support::HttpClient& client, const Backend& backend,
                                             Method method, std::string_view path,
                                             const std::optional<nlohmann::json>& body,
                                             const std::optional<std::string>& bearer) {
  auto r = auth_call(client, backend, method, path, body, bearer);
  // Drops the kind and status, keeping only the user-facing error.
  if (!r) return std::unexpected(std::move(r.error().error));
  return std::move(*r);
}

}  // namespace account
