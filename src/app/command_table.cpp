/*
 * Assembles the services the commands run on, then fills one command table from each subsystem's
 * registration, sharing the same engine among them.
 */
#include "account/commands.hpp"
#include "app/commands.hpp"
#include "dictation/commands.hpp"
#include "platform/opener.hpp"
#include "speech/commands.hpp"
#include "update/update_commands.hpp"

namespace app {

CommandServices system_command_services(speech::ModelFolder models) {
  CommandServices s;
  s.open_browser = [](const std::string& url) { return platform::open_uri(url); };
  // This reads `models` for the engine's parameters before it is moved into the services below, so
  // swapping these steps would give the engine a moved-from folder.
  s.engine = std::make_shared<speech::LocalEngine>(speech::local_engine_default_params(models));
  s.downloads = speech::DownloadOptions::from_config();
  s.models = std::move(models);
  return s;
}

// Every subsystem adds its commands here.
support::CommandTable make_command_table(const CommandServices& services) {
  // Checked before any registration, so no table is built without an engine.
  if (!services.engine) support::internal_error("the command table was given no on-device engine");
  support::CommandTable t;
  register_local_commands(t, services.engine);
  account::register_commands(t, services.open_browser);
  update::register_commands(t);
  speech::register_commands(t, services.engine, services.models, services.downloads);
  dictation::register_commands(t, services.engine);
  return t;
}

}  // namespace app
