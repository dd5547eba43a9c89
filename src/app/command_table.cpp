#include "app/commands.hpp"

namespace app {

// Every subsystem adds its commands here.
const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_local_commands(t);
    return t;
  }();
  return table;
}

}  // namespace app
