#include "support/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "support/error.hpp"

namespace support {

void log(std::string_view component, std::string_view message) {
  std::string line;
  line.reserve(component.size() + message.size() + 4);
  line += '[';
  line += component;
  line += "] ";
  line += message;
  line += '\n';
  // One write per line so lines from different threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void internal_error(const std::string& what) {
  log("internal", what);
  std::abort();
}

}  // namespace support
