/*
 * Wraps libsodium for URL-safe base64 decoding, SHA-256, random bytes, tokens, digit codes and
 * UUIDs, password hashing, secret-box sealing and HS256 JSON web tokens. Each public function
 * calls ensure_sodium before using the library, so callers need no set-up order. seal and unseal
 * share one layout, nonce then authenticated ciphertext, and both derive the box key from the
 * SHA-256 of the given key. jwt_sign and jwt_verify share the private HMAC helper over the
 * header.body text.
 */
#include "backend/crypto.hpp"

#include <sodium.h>

#include <cstdio>
#include <mutex>

#include "support/json.hpp"

namespace backend {
namespace {

// call_once makes concurrent first callers initialise exactly once; a failed initialisation is
// reported through support::internal_error.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) support::internal_error("libsodium could not be initialised");
  });
}

}  // namespace

std::optional<std::string> base64url_decode(std::string_view text) {
  ensure_sodium();
  // Every 4 characters decode to at most 3 bytes, plus room for a trailing partial group: 22
  // characters get a 19-byte buffer and decode to 16 bytes.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Rejects text where decoding stopped early; with no ignore set, any character outside the
  // URL-safe alphabet ends it there.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string sha256(std::string_view bytes) {
  ensure_sodium();
  // Raw 32-byte digest, not hex; seal and unseal use it directly as a key.
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  ensure_sodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  // 32 bytes become 64 hex characters plus the terminating NUL that sodium_bin2hex writes.
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string random_bytes(size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string random_token(size_t n) { return base64url_encode(random_bytes(n)); }

std::string random_code(int digits) {
  ensure_sodium();
  std::string out;
  // randombytes_uniform(10) gives each digit with equal chance; digits of zero or less give an
  // empty code.
  for (int i = 0; i < digits; ++i) out += static_cast<char>('0' + randombytes_uniform(10));
  return out;
}

std::string random_uuid() {
  auto b = random_bytes(16);
  // Sets the version nibble to 4 and the top variant bits to 10, giving a random version 4 UUID.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  char out[37];
  const auto* u = reinterpret_cast<const unsigned char*>(b.data());
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return out;
}

support::Result<std::string> hash_password(std::string_view password, bool fast) {
  ensure_sodium();
  char out[crypto_pwhash_STRBYTES];
  // fast picks libsodium's minimum limits instead of the interactive ones.
  const auto ops = fast ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
  const auto mem = fast ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
  if (crypto_pwhash_str(out, password.data(), password.size(), ops, mem) != 0)
    return support::fail("not enough memory to hash the password");
  return std::string(out);
}

bool password_matches(const std::string& hash, std::string_view password) {
  ensure_sodium();
  // An empty stored hash never matches any password.
  if (hash.empty()) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string seal(std::string_view plain, std::string_view key) {
  ensure_sodium();
  // Layout is nonce, MAC, ciphertext: a 10-byte plain text seals to 24 + 16 + 10 = 50 bytes.
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  // Hashing turns a key of any length into the 32 bytes the secret box needs.
  const std::string k = sha256(key);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, reinterpret_cast<const unsigned char*>(k.data()));
  return out;
}

std::optional<std::string> unseal(std::string_view sealed, std::string_view key) {
  ensure_sodium();
  // Anything shorter than a nonce and a MAC cannot be a sealed value.
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  std::string out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::string k = sha256(key);
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), nonce + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, nonce,
                                 reinterpret_cast<const unsigned char*>(k.data())) != 0)
    return std::nullopt;
  return out;
}

bool same_text(std::string_view a, std::string_view b) {
  ensure_sodium();
  // Compare digests so the time depends on neither text's content or length.
  unsigned char da[crypto_hash_sha256_BYTES], db[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(da, reinterpret_cast<const unsigned char*>(a.data()), a.size());
  crypto_hash_sha256(db, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  // Equal digests with unequal sizes still count as different.
  return crypto_verify_32(da, db) == 0 && a.size() == b.size();
}

namespace {

std::string hmac_sha256(std::string_view key, std::string_view data) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string mac(crypto_auth_hmacsha256_BYTES, '\0');
  crypto_auth_hmacsha256_final(&st, reinterpret_cast<unsigned char*>(mac.data()));
  return mac;
}

}  // namespace

std::string jwt_sign(const nlohmann::json& claims, std::string_view key) {
  // The header is fixed, so every token this signs names HS256.
  const std::string head = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  const std::string body = base64url_encode(claims.dump());
  const std::string signing_input = head + "." + body;
  return signing_input + "." + base64url_encode(hmac_sha256(key, signing_input));
}

JwtCheck jwt_verify(std::string_view token, std::string_view key, int64_t now) {
  JwtCheck out;
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Requires exactly two dots: one or three and more return out as constructed.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return out;
  const auto head = base64url_decode(token.substr(0, dot1));
  const auto body = base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto mac = base64url_decode(token.substr(dot2 + 1));
  if (!head || !body || !mac) return out;
  auto header = support::parse_document(*head);
  auto parsed = support::parse_document(*body);
  if (!header || !parsed || !header->is_object() || !parsed->is_object()) return out;
  nlohmann::json claims = std::move(*parsed);
  // Only our own algorithm: a token that names another ("none"), or names it
  // with something other than a text, is refused.
  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256") return out;
  // The MAC covers the header and body text exactly as received, not a re-encoding of the parsed
  // JSON.
  const std::string expected = hmac_sha256(key, token.substr(0, dot2));
  // The size check comes first because crypto_verify_32 always reads 32 bytes from both buffers.
  if (mac->size() != expected.size() ||
      crypto_verify_32(reinterpret_cast<const unsigned char*>(mac->data()),
                       reinterpret_cast<const unsigned char*>(expected.data())) != 0) {
    out.fault = JwtFault::BadSignature;
    return out;
  }
  const auto exp = claims.find("exp");
  // A missing, non-integer or past exp counts as expired, and exp equal to now already expires;
  // the claims, whose signature did check, are still handed back as signed_claims.
  if (exp == claims.end() || !exp->is_number_integer() || exp->get<int64_t>() <= now) {
    out.fault = JwtFault::Expired;
    out.signed_claims = std::move(claims);
    return out;
  }
  // Only a valid signature with a future exp fills claims.
  out.claims = std::move(claims);
  return out;
}

}  // namespace backend
