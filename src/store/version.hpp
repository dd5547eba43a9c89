#pragma once
// Version texts: the dotted number list of the install record, and the
// semantic-version order used wherever two versions are compared.
#include <cstdint>
#include <string_view>
#include <vector>

namespace store {

// Splits at "." and reads each piece as an unsigned number (an optional "+",
// then digits, fitting 64 bits); any other piece reads as 0.
std::vector<uint64_t> parse_version_numbers(std::string_view text);

// <0, 0, >0 like strcmp. The dotted numbers before any pre-release or build
// part compare first (a leading part is smaller: 1.4 < 1.4.0); when they are
// equal a pre-release sorts below its release ("2.0.0-beta.1" < "2.0.0") and
// two pre-releases compare by semantic-version precedence. Build parts are
// ignored.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace store
