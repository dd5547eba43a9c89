/*
 * Walks UTF-8 text one scalar at a time with next_scalar to trim, detect and remove White_Space
 * scalars; it counts scalars by bytes and lower-cases through GLib.
 */
#include "account/text_rules.hpp"

#include <glib.h>

#include "support/utf8.hpp"

namespace account {

namespace {

// Decodes the scalar at `i` (valid UTF-8 assumed; a stray byte reads as itself).
char32_t next_scalar(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte picks the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three, else
  // four. For example, E2 80 A8 takes three bytes and builds 0x02, then 0x80, then 0x2028.
  size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode(std::string_view text) {
  // `begin` starts at the size as a mark for no non-space scalar seen, so empty or all-space text
  // keeps it there and yields an empty string.
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    if (!is_unicode_space(next_scalar(text, i))) {
      if (begin == text.size()) begin = at;
      end = i;
    }
  }
  return begin >= end ? std::string() : std::string(text.substr(begin, end - begin));
}

bool contains_unicode_space(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (is_unicode_space(next_scalar(text, i))) return true;
  return false;
}

std::string remove_unicode_space(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    if (!is_unicode_space(next_scalar(text, i))) out.append(text.substr(at, i - at));
  }
  return out;
}

size_t scalar_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string unicode_lower(std::string_view text) {
  // Invalid UTF-8 comes back unchanged instead of going to GLib, and a null result from GLib
  // becomes an empty string.
  if (!support::utf8_valid(text)) return std::string(text);
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = lowered ? lowered : "";
  g_free(lowered);
  return out;
}

}  // namespace account
