/*
 * Turns bytes into text for tokens, URLs and form bodies: both Base64 forms go through one helper
 * over libsodium's encoder, and the form encoder escapes byte by byte on its own.
 */
#include "support/encoding.hpp"

#include <sodium.h>

namespace support {
namespace {

std::string base64(std::string_view bytes, int variant) {
  // The libsodium length macro also counts room for a terminating NUL, so the buffer starts longer
  // than the text; the resize below cuts it back at that NUL.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  return base64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string base64_encode(std::string_view bytes) { return base64(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::string form_urlencode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High four bits, then low four, as upper-case hex: a byte 0x2F becomes "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace support
