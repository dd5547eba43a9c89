#include "dictation/text_rules.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>

#include <optional>
#include <vector>

#include "support/utf8.hpp"

namespace dictation {
namespace {

// The lower-cased text, and for each byte offset of it that lies on the edge
// of a whole source character, the matching offset in the source.
struct Lowered {
  std::string text;
  std::vector<int32_t> source_at;  // size text.size() + 1; -1 inside a changed character
};

Lowered lower_with_map(std::string_view src) {
  Lowered out;
  icu::Edits edits;
  UErrorCode err = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out.text);
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(src.data(), static_cast<int32_t>(src.size())), sink, &edits,
                            err);
  out.source_at.assign(out.text.size() + 1, -1);
  if (U_FAILURE(err)) {
    // Cannot happen for a string_view input; keep the text unchanged.
    out.text.assign(src);
    out.source_at.resize(out.text.size() + 1);
    for (size_t i = 0; i <= out.text.size(); ++i) out.source_at[i] = static_cast<int32_t>(i);
    return out;
  }
  // The fine iterator reports each changed character on its own; unchanged
  // runs map byte for byte.
  auto it = edits.getFineIterator();
  while (it.next(err)) {
    const int32_t s = it.sourceIndex();
    const int32_t d = it.destinationIndex();
    if (!it.hasChange()) {
      for (int32_t k = 0; k <= it.oldLength(); ++k) out.source_at[d + k] = s + k;
    } else {
      out.source_at[d] = s;
      out.source_at[d + it.newLength()] = s + it.oldLength();
    }
  }
  return out;
}

}  // namespace

Replaced replace_case_insensitive(std::string_view text, uint32_t count, std::string_view pattern,
                                  std::string_view replacement) {
  const std::string needle = support::lower_case(pattern);
  if (needle.empty()) return {std::string(text), count};
  const Lowered hay = lower_with_map(text);
  std::string out;
  size_t copied = 0;  // source bytes already in `out`
  uint32_t replaced = 0;
  size_t from = 0;
  while (true) {
    const size_t m = hay.text.find(needle, from);
    if (m == std::string::npos) break;
    const int32_t s = hay.source_at[m];
    const int32_t e = hay.source_at[m + needle.size()];
    if (s < 0 || e < 0) {
      // The match begins or ends inside one character's lower-case form.
      from = m + 1;
      continue;
    }
    out.append(text.substr(copied, static_cast<size_t>(s) - copied));
    out.append(replacement);
    copied = static_cast<size_t>(e);
    ++replaced;
    from = m + needle.size();
  }
  if (replaced == 0) return {std::string(text), count};
  out.append(text.substr(copied));
  return {std::move(out), count + replaced};
}

Replaced apply_dictionary(const store::Settings& settings, std::string_view text) {
  Replaced r{std::string(text), 0};
  for (const auto& entry : settings.dictionary) {
    const std::string_view hint = support::trim_white_space(entry.hint);
    const std::string_view word = support::trim_white_space(entry.word);
    if (hint.empty() || word.empty()) continue;
    r = replace_case_insensitive(r.text, r.count, hint, word);
  }
  for (const auto& rule : settings.replacements) {
    const std::string_view from = support::trim_white_space(rule.from);
    if (from.empty()) continue;
    r = replace_case_insensitive(r.text, r.count, from, rule.to);
  }
  return r;
}

}  // namespace dictation
