#pragma once
// The application's command table: every subsystem's commands in one place.
#include <memory>

#include "account/google_sign_in.hpp"
#include "speech/local_engine.hpp"
#include "speech/model_store.hpp"
#include "support/commands.hpp"

namespace app {

// What the commands reach the desktop, the engine and the model repository
// through. The application's are the platform's, application_engine() and
// the configured repository; tests hand in their own.
struct CommandServices {
  account::BrowserOpener open_browser;
  std::shared_ptr<speech::LocalEngine> engine;
  speech::DownloadOptions downloads;
};
CommandServices system_command_services();

// The application's on-device engine, made with the default parameters on
// first use; the setup step hands it down.
std::shared_ptr<speech::LocalEngine> application_engine();

support::CommandTable make_command_table(const CommandServices& services);

// The application's table (system_command_services), built once on first use.
const support::CommandTable& command_table();

// Registration of the commands whose bodies live in app/.
void register_local_commands(support::CommandTable& table, std::shared_ptr<speech::LocalEngine> engine);

}  // namespace app
