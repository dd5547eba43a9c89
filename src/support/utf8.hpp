#pragma once
// UTF-8 checks and the lossy conversion used for paths shown to the user.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

bool utf8_valid(std::string_view s);

// Every invalid sequence becomes U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view s);

// The code point that starts at byte `i`, moving `i` past it; negative for a
// byte that is not valid UTF-8 (which then counts as one character).
int32_t next_code_point(std::string_view s, size_t& i);

// Unicode's White_Space property; false for a negative (invalid) value.
bool is_white_space(int32_t c);

}  // namespace support
