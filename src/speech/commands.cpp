/*
 * Registers the speech commands under the "speech" group. Each closure captures by value the
 * engine, model folder or download options it uses, and with_args unpacks named arguments before
 * the speech call runs. The application state is looked up on every call, not once at
 * registration.
 */
#include "speech/commands.hpp"

#include "speech/model_catalogue.hpp"
#include "speech/model_store.hpp"
#include "store/app_state.hpp"

namespace speech {
namespace {

// A missing state goes to internal_error, because a command could run before the state is
// registered.
std::shared_ptr<store::AppState> state() {
  auto s = store::app_state();
  if (!s) support::internal_error("a command ran before the application state was registered");
  return s;
}

}  // namespace

void register_commands(support::CommandTable& table, std::shared_ptr<LocalEngine> engine, ModelFolder models,
                       DownloadOptions downloads) {
  support::CommandGroup t(table, "speech");
  t.add("local_models", support::Runs::MainThread,
        [models](const support::Call&) -> support::Reply { return local_models_answer(models); });
  // Runs::Blocking keeps the download off the main thread, and the HTTP client is read from the
  // application state at the moment of the call.
  t.add("download_model", support::Runs::Blocking, [models, downloads](const support::Call& call) {
    return support::with_args<std::string>(call, {"id"}, [&](const std::string& id) {
      return support::null_reply(download_model(state()->http_client, models, id, downloads));
    });
  });
  // Waits for a model load in progress, so never on the window's thread.
  t.add("delete_model", support::Runs::Blocking, [engine, models](const support::Call& call) {
    return support::with_args<std::string>(call, {"id"}, [&](const std::string& id) {
      return support::null_reply(delete_model(*engine, models, id));
    });
  });
}

}  // namespace speech
