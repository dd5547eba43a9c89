#include "support/clock.hpp"

namespace support {

// Every call returns the same SteadyClock, created on first use.
const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace support
