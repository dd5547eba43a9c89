#pragma once
// The application's command table: every subsystem's commands in one place.
#include "account/google_sign_in.hpp"
#include "support/commands.hpp"

namespace app {

// What the commands reach the desktop through. The application's are the
// platform's; tests hand in their own.
struct CommandServices {
  account::BrowserOpener open_browser;
};
CommandServices system_command_services();

support::CommandTable make_command_table(const CommandServices& services);

// The application's table (system_command_services), built once on first use.
const support::CommandTable& command_table();

// Registration of the commands whose bodies live in app/.
void register_local_commands(support::CommandTable& table);

}  // namespace app
