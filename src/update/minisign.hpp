#pragma once
// Minisign signature checks on libsodium: Ed25519 over the file itself
// (legacy "Ed") or over its BLAKE2b-512 hash (pre-hashed "ED", minisign's
// default), plus the global signature over the signature and the trusted
// comment, so a changed comment is refused as minisign refuses it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace update {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED": the file's BLAKE2b-512 hash is signed
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The key as the configuration holds it: the base64 of a minisign public-key
// file (an untrusted comment line, then the key line).
support::Result<MinisignKey> parse_public_key(std::string_view base64_file);

// The signature as the update manifest holds it: the base64 of a minisign
// signature file (four lines).
support::Result<MinisignSignature> parse_signature(std::string_view base64_file);

// Checks `file` against `sig` with `key`. The legacy form maps the file, the
// pre-hashed form streams it.
support::Result<void> verify_file(const MinisignKey& key, const MinisignSignature& sig,
                                  const std::filesystem::path& file);

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const std::array<uint8_t, 8>& id);

}  // namespace update
