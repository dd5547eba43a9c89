#include "support/app_config.hpp"

namespace support {

// Built once on the first call; every later call returns that instance.
const AppConfig& config() {
  static const AppConfig c = build_app_config();
  return c;
}

}  // namespace support
