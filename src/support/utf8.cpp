/*
 * Validates and decodes UTF-8, with its own sequence_length for checks and lossy repair and ICU's
 * U8_NEXT for walking code points; the white space, word and trim helpers all walk text through
 * next_code_point, so an invalid byte is one non-white-space character to each of them.
 * Lower-casing goes through ICU's CaseMap; the ASCII helpers touch only bytes.
 */
#include "support/utf8.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace support {
namespace {

// Length of the valid sequence starting at s[i], or the length of the maximal
// invalid subpart negated (at least 1).
int sequence_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  int need;
  uint8_t lo = 0x80, hi = 0xBF;
  // Second-byte bounds follow the UTF-8 standard: E0 and F0 raise the floor to refuse overlong
  // forms, ED lowers the ceiling to refuse surrogates and F4 to stay within U+10FFFF; C0, C1, F5
  // and up and stray continuation bytes fall to -1.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // A cut-off or bad byte at position k makes the first k bytes one invalid subpart: E2 82 41
    // returns -2, so 41 is read next as its own character.
    if (i + k >= s.size()) return -k;
    const uint8_t d = b(i + k);
    const uint8_t l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (d < l || d > h) return -k;
  }
  return need + 1;
}

}  // namespace

bool utf8_valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    int n = sequence_length(s, i);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int n = sequence_length(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      // At least one byte is skipped, since sequence_length never returns 0.
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

int32_t next_code_point(std::string_view s, size_t& i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  return c;
}

bool is_white_space(int32_t c) { return c >= 0 && u_isUWhiteSpace(c); }

bool is_word_char(int32_t c) {
  if (c < 0) return false;
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    if (!is_white_space(next_code_point(text, next))) break;
    start = next;
  }
  size_t end = start;
  // end moves past each non-white-space code point, so it stops after the last one: "  ab " gives
  // start 2, end 4, "ab"; all white space gives start at the end and an empty view.
  for (size_t i = start; i < text.size();)
    if (!is_white_space(next_code_point(text, i))) end = i;
  return text.substr(start, end - start);
}

std::string join_trimmed(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& t : texts) {
    const auto trimmed = trim_white_space(t);
    if (trimmed.empty()) continue;
    // The separator goes only between kept texts: {" a", "  ", "b "} with ", " gives "a, b".
    if (!out.empty()) out += separator;
    out += trimmed;
  }
  return out;
}

bool has_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (is_white_space(next_code_point(text, i))) return true;
  return false;
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    // Copies the code point's own bytes, so invalid bytes survive unchanged.
    if (!is_white_space(next_code_point(text, i))) out.append(text.substr(at, i - at));
  }
  return out;
}

uint32_t count_words(std::string_view text) {
  uint32_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    const bool space = is_white_space(next_code_point(text, i));
    // Counts each start of a non-white-space run: "a  b" gives 2, and an invalid byte counts as
    // part of a word.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

size_t code_point_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
  return n;
}

std::string lower_case(std::string_view text) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  // The root locale: the same mapping whatever the user's language.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            err);
  // On an ICU failure the text comes back unchanged.
  if (U_FAILURE(err)) return std::string(text);
  return out;
}

std::string_view trim_ascii_white_space(std::string_view text) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const size_t b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace support
