#pragma once
// Opens a URL in the system browser or a folder in the file manager. Never
// through a shell string.
#include <string>

#include "support/error.hpp"

namespace platform {

support::Result<void> open_uri(const std::string& uri);
support::Result<void> open_folder(const std::string& path);

}  // namespace platform
