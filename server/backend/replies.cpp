// The answers' shapes and the checks of request fields the routes share.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include "backend/service_parts.hpp"
#include "support/encoding.hpp"
#include "support/utf8.hpp"

namespace backend {

// Serialises compactly (indent -1). The replace error handler turns invalid UTF-8 inside strings
// into U+FFFD instead of throwing, so a stray byte in stored text cannot turn a reply into an
// exception.
Reply Reply::json_body(int status, const ojson& value) {
  Reply r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, ojson::error_handler_t::replace);
  return r;
}
// The content type is cleared because send_reply only writes a body when a content type is set, so
// a 204 goes out with no body.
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
// 303 makes the browser follow with a GET. As with no_content, the empty content type means no
// body is sent.
Reply Reply::redirect(std::string location) {
  Reply r;
  r.status = 303;
  r.content_type.clear();
  r.location = std::move(location);
  return r;
}
// The numeric status is repeated in the JSON as "code", next to the error_code string and the
// message.
Reply Reply::auth_error(int status, std::string_view error_code, std::string_view msg) {
  return json_body(status, ojson{{"code", status}, {"error_code", error_code}, {"msg", msg}});
}

bool is_loopback_redirect(std::string_view url) {
  for (std::string_view origin : {"http://127.0.0.1:", "http://localhost:"}) {
    if (!url.starts_with(origin)) continue;
    auto rest = url.substr(origin.size());
    size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    // Returning here, rather than continuing, is harmless because a URL can start with only one of
    // the two origins.
    if (digits == 0 || digits > 5) return false;
    rest.remove_prefix(digits);
    return rest.empty() || rest.front() == '/';
  }
  return false;
}

namespace parts {

int64_t system_now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  // The microseconds come from the same now as the seconds below, so the fraction and the whole
  // seconds always belong together.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // Gives UTC in the form YYYY-MM-DDTHH:MM:SS.ffffffZ, with six fraction digits padded with zeros;
  // 64 bytes is ample for it.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

std::string lower_trimmed(std::string_view text) { return support::ascii_lower(support::trim_ascii_white_space(text)); }

bool email_looks_valid(const std::string& email) {
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0 || email.size() > 254) return false;
  const auto domain = email.substr(at + 1);
  if (domain.find('@') != std::string::npos) return false;
  const auto dot = domain.find('.');
  if (dot == std::string::npos || dot == 0 || domain.back() == '.') return false;
  // Whitespace and control bytes below 0x20 are refused anywhere; bytes of 0x80 and above, as in
  // UTF-8 text, are allowed.
  return std::none_of(email.begin(), email.end(), [](unsigned char c) { return std::isspace(c) || c < 0x20; });
}

// A body that is not an object, a missing key and a non-string value all give an empty string, so
// callers cannot tell absent from empty.
std::string text_member(const json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string claim_text(const json& claims, const char* key) {
  auto it = claims.find(key);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike text_member, this keeps an absent key (nullopt) apart from a present but empty value.
std::optional<std::string> param(const Params& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// Escapes both quote characters as well as the markup ones, so the result can go into element text
// and into attributes quoted either way.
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

ojson opt_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

ojson user_json(const User& u) {
  // A user with no providers is shown as an email user. Empty timestamp strings below become JSON
  // null, and both confirmation fields carry the same value.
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

// exp is now plus ttl: with now 1000 and ttl 3600, exp is 4600. The issuer gets "/auth/v1"
// appended.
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

Reply bad_json() { return Reply::auth_error(400, "bad_json", "Could not parse request body as JSON"); }
Reply weak_password() {
  return Reply::auth_error(422, "weak_password", "Password should be at least 8 characters.");
}
Reply invalid_email() {
  return Reply::auth_error(400, "email_address_invalid", "Unable to validate email address: invalid format");
}
Reply code_refused() { return Reply::auth_error(403, "otp_expired", "Token has expired or is invalid"); }
Reply store_failed() { return Reply::auth_error(500, "unexpected_failure", "The server could not save its data."); }

}  // namespace parts

}  // namespace backend
