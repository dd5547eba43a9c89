#pragma once
// The dictionary and replacement pass over a dictation's transcript.
#include <cstdint>
#include <string>
#include <string_view>

#include "store/settings.hpp"

namespace dictation {

struct Replaced {
  std::string text;
  uint32_t count = 0;
};

// Replaces every non-overlapping, case-insensitive occurrence of `pattern`,
// left to right, with `replacement`. Matches are made on whole characters of
// `text`: one whose lower-cased form only partly matches (such as the dotted
// capital I, which lower-cases to two characters) is not cut. Letters outside
// the matches keep their case. `count` grows by the number replaced.
Replaced replace_case_insensitive(std::string_view text, uint32_t count, std::string_view pattern,
                                  std::string_view replacement);

// The dictionary (hint -> word, both trimmed; entries without a hint change
// nothing), then the replacements (trimmed `from` -> `to` as stored), each on
// the text as the rules before it left it.
Replaced apply_dictionary(const store::Settings& settings, std::string_view text);

}  // namespace dictation
