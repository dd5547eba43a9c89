#include "account/commands.hpp"
#include "app/commands.hpp"
#include "dictation/commands.hpp"
#include "speech/commands.hpp"
#include "update/update_commands.hpp"

namespace app {

// Every subsystem adds its commands here.
const support::CommandTable& command_table() {
  static const support::CommandTable table = [] {
    support::CommandTable t;
    register_local_commands(t);
    account::register_commands(t);
    update::register_commands(t);
    speech::register_commands(t);
    dictation::register_commands(t);
    return t;
  }();
  return table;
}

}  // namespace app
