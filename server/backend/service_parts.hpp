#pragma once
// What the parts of the service share: limits, the checks of request
// fields, and the answers' shapes (defined in replies.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/service.hpp"
#include "backend/store.hpp"

namespace backend::parts {

inline constexpr int64_t kCodeLifetime = 3600;  // one-time codes
inline constexpr int64_t kFlowLifetime = 300;   // PKCE codes and consent pages
inline constexpr size_t kMinPasswordChars = 8;
inline constexpr int kCodeTries = 5;  // wrong tries before a code is void
inline constexpr int64_t kSpentTokenKeep = 30 * 24 * 3600;  // spent refresh tokens, to notice their reuse
inline constexpr size_t kSpentTokensPerSession = 16;
inline constexpr size_t kPendingConsents = 256;  // consent pages open at once

int64_t system_now_s();
// Now as the answers write it: 2024-01-01T00:00:00.000000Z.
std::string timestamp();
// ASCII only: the stored accounts are keyed this way, and Unicode rules would
// change which account an address names and the address answered back.
std::string lower_trimmed(std::string_view text);
bool email_looks_valid(const std::string& email);
std::string text_member(const json& body, const char* key);
// A claim that should be a text; anything else reads as empty.
std::string claim_text(const json& claims, const char* key);
std::optional<std::string> param(const Params& params, const std::string& key);
std::string html_escape(std::string_view text);
ojson opt_text(const std::optional<std::string>& v);

ojson user_json(const User& u);
// The claims of a session's access token, as the hosted service signs them.
ojson session_claims(const std::string& issuer, const User& u, const std::string& session_id, int64_t now, int64_t ttl);

Reply bad_json();
Reply weak_password();
Reply invalid_email();
Reply code_refused();
Reply store_failed();

}  // namespace backend::parts
