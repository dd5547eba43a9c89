#pragma once
// Diagnostics: one line on stderr, "[component] message". No log file, no
// levels. Never pass tokens, passwords, codes or transcripts here.
#include <string_view>

namespace support {

void log(std::string_view component, std::string_view message);

}  // namespace support
