#pragma once
// The one home of text rules: UTF-8 checks and decoding, and the Unicode
// rules (ICU) that dictation, speech, accounts and the back end share: white
// space is the White_Space property, lower-casing is the full default mapping
// (final sigma included, the same in every locale). Invalid bytes decode as
// one character each that is neither white space nor part of a word.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support {

bool utf8_valid(std::string_view s);

// Every invalid sequence becomes U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view s);

// The code point that starts at byte `i`, moving `i` past it; negative for a
// byte that is not valid UTF-8 (which then counts as one character).
int32_t next_code_point(std::string_view s, size_t& i);

// Unicode's White_Space property; false for a negative (invalid) value.
bool is_white_space(int32_t c);

// Letters and digits with the marks that belong to them (vowel signs, virama,
// nukta); false for a negative (invalid) value.
bool is_word_char(int32_t c);

// Without white space at either end.
std::string_view trim_white_space(std::string_view text);

// Each text trimmed, the empty ones dropped, the rest joined by `separator`.
std::string join_trimmed(const std::vector<std::string>& texts, std::string_view separator);

bool has_white_space(std::string_view text);
std::string remove_white_space(std::string_view text);

// Maximal runs of characters that are not white space.
uint32_t count_words(std::string_view text);

// Characters; each invalid sequence counts as one.
size_t code_point_count(std::string_view text);

// Full Unicode lower-casing; invalid bytes are kept as they are.
std::string lower_case(std::string_view text);

// The C locale's rules (space, \t \n \v \f \r; A-Z) for texts whose peers
// compare them byte for byte.
std::string_view trim_ascii_white_space(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace support
