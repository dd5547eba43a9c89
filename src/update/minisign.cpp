/*
 * Verifies an update archive against a minisign signature using libsodium. parse_public_key and
 * parse_signature each decode a base64-wrapped minisign file, check its line layout and byte
 * sizes, and split out the algorithm tag, key id and key or signature bytes. verify_file first
 * requires the key ids to match. It then checks the Ed25519 signature, either over the whole file
 * (mapped) or over its BLAKE2b-512 hash (streamed). Finally it checks the global signature that
 * covers the trusted comment. libsodium is initialised once, before first use.
 */
#include "update/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "support/files.hpp"

namespace update {
namespace {

// The trusted prefix includes its trailing space, so the stored comment starts at the first
// character after it.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

void init_sodium() {
  static std::once_flag once;
  // call_once makes concurrent first callers initialise libsodium exactly once.
  std::call_once(once, [] {
    if (sodium_init() < 0) support::internal_error("libsodium could not be initialised");
  });
}

std::optional<std::string> decode_base64(std::string_view text) {
  init_sodium();
  // Every four base64 characters decode to at most three bytes, and three bytes of slack are
  // added. For example, 8 characters get a 9-byte buffer and decode to at most 6 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With no ignore set, decoding stops at the first non-base64 character. Requiring `end` to reach
  // the end of the text makes any trailing byte, even a newline, a failure.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Lines without their "\n" (and a "\r" before it); a last line without "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty text gives no lines, and a final "\n" adds no empty line. For example, "a\n\nb\n" gives
  // {"a", "", "b"}.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <size_t N>
void copy_into(std::array<uint8_t, N>& dst, std::string_view src) {
  // Copies exactly N bytes, so `src` must hold at least N. Every caller checks the decoded size
  // before calling this.
  std::memcpy(dst.data(), src.data(), N);
}

// The signed message of the legacy form is the whole file: map it.
support::Result<void> verify_legacy(const MinisignKey& key, const MinisignSignature& sig,
                                    const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::fail("could not read the update archive: " + support::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return support::fail("could not read the update archive: " + support::os_error_text(err));
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a zero length, so an empty file is verified as an empty message through a pointer
  // that is not null.
  const unsigned char* data = reinterpret_cast<const unsigned char*>("");
  void* map = nullptr;
  if (size > 0) {
    map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return support::fail("could not read the update archive: " + support::os_error_text(err));
    }
    data = static_cast<const unsigned char*>(map);
  }
  const int rc = crypto_sign_verify_detached(sig.signature.data(), data, size, key.public_key.data());
  // The mapping is released before the descriptor is closed, whatever the verification result.
  if (map) ::munmap(map, size);
  ::close(fd);
  if (rc != 0) return support::fail("the update archive does not match its signature");
  return {};
}

support::Result<void> verify_prehashed(const MinisignKey& key, const MinisignSignature& sig,
                                       const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::fail("could not read the update archive: " + support::os_error_text(errno));
  crypto_generichash_state state;
  // An unkeyed BLAKE2b hash with the largest output size, fed in 64 KiB reads.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as an error.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return support::fail("could not read the update archive: " + support::os_error_text(err));
    }
    crypto_generichash_update(&state, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  // In the pre-hashed form, the signature covers the hash bytes, not the file bytes.
  if (crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.public_key.data()) != 0)
    return support::fail("the update archive does not match its signature");
  return {};
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes go from last to first, each as two upper-case hex digits. For example, the bytes 12 34
  // followed by six zeros print as "0000000000003412".
  for (size_t i = id.size(); i-- > 0;) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 15];
  }
  return out;
}

support::Result<MinisignKey> parse_public_key(std::string_view base64_file) {
  auto file = decode_base64(base64_file);
  if (!file) return support::fail("the update public key is not valid base64");
  std::optional<std::string_view> key_line;
  // The first line that is neither empty nor an untrusted comment is taken as the key line.
  for (auto line : split_lines(*file)) {
    if (line.starts_with(kUntrusted) || line.empty()) continue;
    key_line = line;
    break;
  }
  if (!key_line) return support::fail("the update public key has no key line");
  auto raw = decode_base64(*key_line);
  // The key line decodes to a 2-byte algorithm tag, an 8-byte key id and the public key bytes.
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES)
    return support::fail("the update public key is not a minisign public key");
  if (raw->compare(0, 2, "Ed") != 0) return support::fail("the update public key is not an Ed25519 minisign key");
  MinisignKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.public_key, std::string_view(*raw).substr(10));
  return key;
}

support::Result<MinisignSignature> parse_signature(std::string_view base64_file) {
  auto file = decode_base64(base64_file);
  if (!file) return support::fail("the update signature is not valid base64");
  const auto lines = split_lines(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return support::fail("the update signature is not a minisign signature");
  auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 2 + 8 + crypto_sign_BYTES)
    return support::fail("the update signature is not a minisign signature");
  MinisignSignature sig;
  // "ED" selects the hashed form and "Ed" the whole-file form. Any other tag is refused.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else {
    return support::fail("the update signature uses an unsupported algorithm");
  }
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10));
  // The comment is stored exactly as it follows the prefix, since the global signature covers
  // those bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return support::fail("the update signature is not a minisign signature");
  copy_into(sig.global_signature, *global);
  return sig;
}

support::Result<void> verify_file(const MinisignKey& key, const MinisignSignature& sig,
                                  const std::filesystem::path& file) {
  init_sodium();
  // A key id mismatch is reported before the file is read at all.
  if (sig.key_id != key.key_id)
    return support::fail("the update was signed with another key (key id " + key_id_text(sig.key_id) +
                         ", expected " + key_id_text(key.key_id) + ")");
  // The archive body is checked first. If it fails, that error is returned and the trusted comment
  // is never checked.
  auto body = sig.prehashed ? verify_prehashed(key, sig, file) : verify_legacy(key, sig, file);
  if (!body) return body;
  // The trusted comment is covered by its own signature over signature || comment.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.public_key.data()) != 0)
    return support::fail("the update signature's trusted comment does not match its signature");
  return {};
}

}  // namespace update
