#include "speech/engine_rules.hpp"

#include <glib.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <whisper.h>

#include <algorithm>
#include <cmath>

#include "support/utf8.hpp"

namespace speech {
namespace {

bool is_white(gunichar c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// One code point of valid UTF-8 at `p`; `len` receives its byte length.
gunichar decode_at(std::string_view s, size_t p, size_t& len) {
  const char* start = s.data() + p;
  const char* next = g_utf8_next_char(start);
  len = static_cast<size_t>(next - start);
  if (p + len > s.size()) len = s.size() - p;
  return g_utf8_get_char_validated(start, static_cast<gssize>(len));
}

std::string lower(std::string_view s) {
  gchar* out = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string r = out ? out : "";
  g_free(out);
  return r;
}

// Trims from both ends every code point for which `drop` holds.
template <class Pred>
std::string_view trim_by(std::string_view s, Pred drop) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    const gunichar c = decode_at(s, begin, len);
    if (!drop(c)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t p = end - 1;
    while (p > begin && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    size_t len = 0;
    const gunichar c = decode_at(s, p, len);
    if (!drop(c)) break;
    end = p;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string_view trim_white(std::string_view text) {
  if (!support::utf8_valid(text)) {
    // Only ASCII white space can be recognised safely in broken text.
    const auto ws = std::string_view(" \t\n\v\f\r");
    const size_t b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return text.substr(b, text.find_last_not_of(ws) - b + 1);
  }
  return trim_by(text, is_white);
}

std::string engine_language_code(std::string_view setting) {
  const std::string code = lower(trim_white(setting));
  if (code.empty() || code == "auto" || code == "multi" || code == "unknown") return "auto";
  std::string head = code.substr(0, code.find_first_of("_-"));
  if (head.empty() || whisper_lang_id(head.c_str()) < 0) return "auto";
  return head;
}

std::string join_prompt_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    const auto t = trim_white(w);
    if (t.empty()) continue;
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

int fast_audio_ctx(size_t padded_samples) {
  const double ctx = std::ceil(static_cast<double>(padded_samples) / 16000.0 * 50.0 + 256.0);
  return static_cast<int>(std::min(ctx, 1500.0));
}

support::Result<std::string> join_engine_segments(const std::vector<EngineSegment>& segments) {
  std::string out;
  for (const auto& seg : segments) {
    if (seg.no_speech_prob > kNoSpeechLimit) continue;
    if (!seg.text) return support::fail("Whisper returned a null pointer.");
    const std::string decoded = support::utf8_lossy(*seg.text);
    const auto text = trim_white(decoded);
    if (text.empty()) continue;
    const char first = text.front(), last = text.back();
    if ((first == '(' && last == ')') || (first == '[' && last == ']')) continue;
    if (!out.empty()) out += ' ';
    out += text;
  }
  return std::string(trim_white(out));
}

namespace {

// Words are compared by ICU's character properties: glib does not count the
// vowel signs of Indic scripts as letters and would cut them off (है and हो
// would both become ह).

// Letters and digits, with the marks that belong to them (vowel signs,
// virama, nukta).
bool word_char(UChar32 c) {
  if (c < 0) return false;
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

std::string icu_lower(std::string_view s) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, err);
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

}  // namespace

std::optional<std::string> next_normalized_word(std::string_view& rest) {
  while (!rest.empty()) {
    // Skip white space, then take the piece up to the next white space.
    size_t p = 0;
    for (size_t next = 0; p < rest.size(); p = next) {
      next = p;
      if (!support::is_white_space(support::next_code_point(rest, next))) break;
    }
    size_t end = p;
    for (size_t next = p; end < rest.size(); end = next) {
      next = end;
      if (support::is_white_space(support::next_code_point(rest, next))) break;
    }
    const std::string_view piece = rest.substr(p, end - p);
    rest.remove_prefix(end);
    // Trim characters that are not part of a word from both ends.
    size_t first = piece.size();
    size_t last = 0;
    for (size_t i = 0, next = 0; i < piece.size(); i = next) {
      next = i;
      if (word_char(support::next_code_point(piece, next))) {
        first = std::min(first, i);
        last = next;
      }
    }
    if (first < last) return icu_lower(piece.substr(first, last - first));
  }
  return std::nullopt;
}

bool has_repeated_words(const std::vector<std::string>& words, size_t k) {
  if (k == 0 || words.size() < 2 * k) return false;
  for (size_t i = 0; i + 2 * k <= words.size(); ++i) {
    if (std::equal(words.begin() + i, words.begin() + i + k, words.begin() + i + k)) return true;
  }
  return false;
}

bool fast_text_repeats(std::string_view text) {
  const std::string valid = support::utf8_lossy(text);
  std::string_view rest = valid;
  std::vector<std::string> words;
  while (auto w = next_normalized_word(rest)) words.push_back(std::move(*w));
  if (words.size() < 6) return false;
  for (size_t k = 3; k <= words.size() / 2; ++k)
    if (has_repeated_words(words, k)) return true;
  return false;
}

}  // namespace speech
