/*
 * Builds the configuration once, on first use, and shares it afterwards.
 */
#include "app/app_config.hpp"

namespace app {

const AppConfig& config() {
  static const AppConfig c = build_app_config();
  return c;
}

}  // namespace app
