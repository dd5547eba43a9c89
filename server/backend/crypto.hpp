#pragma once
// The back end's cryptography, all from libsodium: password hashes, random
// tokens and codes, SHA-256, base64url and HMAC-SHA-256 signed JWTs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/encoding.hpp"
#include "support/error.hpp"

namespace backend {

using support::base64url_encode;
std::optional<std::string> base64url_decode(std::string_view text);

std::string sha256(std::string_view bytes);  // the 32-byte digest
std::string sha256_hex(std::string_view bytes);
std::string random_bytes(size_t n);
// n random bytes as base64url (unpadded).
std::string random_token(size_t n = 32);
// `digits` random decimal digits.
std::string random_code(int digits = 6);
// A random version-4 UUID in its usual text form.
std::string random_uuid();

// Password hashes (Argon2id). `fast` uses the smallest cost, for tests.
support::Result<std::string> hash_password(std::string_view password, bool fast);
bool password_matches(const std::string& hash, std::string_view password);

// Authenticated encryption of `plain` under a 32-byte key (nonce included),
// and its reverse; nothing when the text was not sealed under that key.
std::string seal(std::string_view plain, std::string_view key);
std::optional<std::string> unseal(std::string_view sealed, std::string_view key);

// Timing-safe equality of two texts.
bool same_text(std::string_view a, std::string_view b);

// HS256 JSON Web Tokens. The key is 32 random bytes.
std::string jwt_sign(const nlohmann::json& claims, std::string_view key);

enum class JwtFault { Malformed, BadSignature, Expired };
struct JwtCheck {
  std::optional<nlohmann::json> claims;         // set when valid
  JwtFault fault = JwtFault::Malformed;
  std::optional<nlohmann::json> signed_claims;  // set when the signature holds, expired or not
};
// Checks form, algorithm, signature and `exp` against `now` (Unix seconds).
JwtCheck jwt_verify(std::string_view token, std::string_view key, int64_t now);

}  // namespace backend
