#pragma once
// Unicode text rules the account checks use: white space is the Unicode
// White_Space property, lengths count scalar values, lower-casing is full
// Unicode lower-casing. Inputs are valid UTF-8 (they come from JSON).
#include <string>
#include <string_view>

namespace account {

bool is_unicode_space(char32_t c);
std::string trim_unicode(std::string_view text);
bool contains_unicode_space(std::string_view text);
std::string remove_unicode_space(std::string_view text);
size_t scalar_count(std::string_view text);
std::string unicode_lower(std::string_view text);

}  // namespace account
