/*
 * Pure helpers around the engine's input and output: mapping the language setting to an engine
 * code, joining prompt words, sizing the fast pass's audio context, joining segments, and the
 * repetition test. fast_text_repeats breaks the text into normalized words with
 * next_normalized_word, then tries each run length with has_repeated_words.
 */
#include "speech/engine_rules.hpp"

#include <whisper.h>

#include <algorithm>
#include <cmath>

#include "support/utf8.hpp"

namespace speech {

std::string engine_language_code(std::string_view setting) {
  const std::string code = support::lower_case(support::trim_white_space(setting));
  if (code.empty() || code == "auto" || code == "multi" || code == "unknown") return "auto";
  std::string head = code.substr(0, code.find_first_of("_-"));
  // The head is checked against the engine's own language table, where whisper_lang_id is negative
  // for unknown codes.
  if (head.empty() || whisper_lang_id(head.c_str()) < 0) return "auto";
  return head;
}

std::string join_prompt_words(const std::vector<std::string>& words) { return support::join_trimmed(words, ", "); }

int fast_audio_ctx(size_t padded_samples) {
  // Fifty context units per second of audio plus 256. The minimum 1.1 s clip (17600 samples) gives
  // ceil(55 + 256) = 311, and clips of about 24.9 s or more reach the 1500 cap.
  const double ctx = std::ceil(static_cast<double>(padded_samples) / 16000.0 * 50.0 + 256.0);
  return static_cast<int>(std::min(ctx, 1500.0));
}

support::Result<std::string> join_engine_segments(const std::vector<EngineSegment>& segments) {
  std::string out;
  for (const auto& seg : segments) {
    if (seg.no_speech_prob > kNoSpeechLimit) continue;
    if (!seg.text) return support::fail("Whisper returned a null pointer.");
    const std::string decoded = support::utf8_lossy(*seg.text);
    const auto text = support::trim_white_space(decoded);
    if (text.empty()) continue;
    const char first = text.front(), last = text.back();
    // Only the first and last characters are checked, so "(a) b (c)" is dropped as well.
    if ((first == '(' && last == ')') || (first == '[' && last == ']')) continue;
    if (!out.empty()) out += ' ';
    out += text;
  }
  return std::string(support::trim_white_space(out));
}

std::optional<std::string> next_normalized_word(std::string_view& rest) {
  while (!rest.empty()) {
    // Skip white space, then take the piece up to the next white space.
    size_t p = 0;
    // Both scans advance by whole code points through next_code_point, so multi-byte white space
    // is recognized and p and end always sit on code point boundaries.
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
      if (support::is_word_char(support::next_code_point(piece, next))) {
        first = std::min(first, i);
        last = next;
      }
    }
    // first < last holds only when at least one word character was found. A piece like "--" is
    // skipped and the loop moves on to the next piece.
    if (first < last) return support::lower_case(piece.substr(first, last - first));
  }
  return std::nullopt;
}

bool has_repeated_words(const std::vector<std::string>& words, size_t k) {
  if (k == 0 || words.size() < 2 * k) return false;
  // Example: for a b c a b c with k = 3, the check at i = 0 compares words 0..2 with 3..5 and
  // returns true.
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
