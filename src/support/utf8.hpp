#pragma once
// UTF-8 checks and the lossy conversion used for paths shown to the user.
#include <string>
#include <string_view>

namespace support {

bool utf8_valid(std::string_view s);

// Every invalid sequence becomes U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view s);

}  // namespace support
