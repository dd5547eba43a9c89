#pragma once
// Text encodings shared by the sign-in client and the local back end.
#include <string>
#include <string_view>

namespace support {

// Base64 with the URL-safe alphabet and no padding (PKCE, tokens).
std::string base64url_encode(std::string_view bytes);

// Base64 with the standard alphabet and padding (data: URLs).
std::string base64_encode(std::string_view bytes);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space
// becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view text);

}  // namespace support
