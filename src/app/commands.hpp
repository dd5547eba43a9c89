#pragma once
// The application's command table: every subsystem's commands in one place.
#include <memory>

#include "account/google_sign_in.hpp"
#include "speech/local_engine.hpp"
#include "speech/model_catalogue.hpp"
#include "speech/model_store.hpp"
#include "support/commands.hpp"

namespace app {

// What the commands reach the desktop, the engine, the models folder and the
// model repository through. The setup step gives the application's (the
// platform's opener, an engine on the data directory's models folder, the
// configured repository); tests hand in their own.
struct CommandServices {
  account::BrowserOpener open_browser;
  std::shared_ptr<speech::LocalEngine> engine;  // required
  speech::DownloadOptions downloads;
  speech::ModelFolder models;
};

// The platform's opener, a new engine with the default parameters on
// `models`, and the configured repository.
CommandServices system_command_services(speech::ModelFolder models);

// Every subsystem's commands on `services`. A table without an engine stops
// the process (internal error): the engine's commands would have nothing to
// run on.
support::CommandTable make_command_table(const CommandServices& services);

// Registration of the commands whose bodies live in app/.
void register_local_commands(support::CommandTable& table, std::shared_ptr<speech::LocalEngine> engine);

}  // namespace app
