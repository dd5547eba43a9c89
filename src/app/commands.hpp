#pragma once
// The application's command table: every subsystem's commands in one place.
#include "support/commands.hpp"

namespace app {

// The table, built once on first use.
const support::CommandTable& command_table();

// Registration of the commands whose bodies live in app/.
void register_local_commands(support::CommandTable& table);

}  // namespace app
