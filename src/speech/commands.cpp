#include "speech/commands.hpp"

#include "store/app_state.hpp"
#include "speech/model_catalogue.hpp"
#include "speech/model_store.hpp"

namespace speech {
namespace {

std::shared_ptr<store::AppState> state() {
  auto s = store::app_state();
  if (!s) support::internal_error("a command ran before the application state was registered");
  return s;
}

support::Answer done(const support::Result<void>& r) {
  if (!r) return std::unexpected(r.error().text());
  return nullptr;
}

}  // namespace

void register_commands(support::CommandTable& t, std::shared_ptr<LocalEngine> engine, DownloadOptions downloads) {
  t.add("local_models", support::Runs::MainThread, [](const support::Call&) -> support::Answer { return local_models_answer(); });
  t.add("download_model", support::Runs::Blocking, [downloads](const support::Call& call) -> support::Answer {
    auto id = support::arg_string(call, "id");
    if (!id) return std::unexpected(id.error());
    return done(download_model(state()->http_client, *id, downloads));
  });
  t.add("delete_model", support::Runs::MainThread, [engine](const support::Call& call) -> support::Answer {
    auto id = support::arg_string(call, "id");
    if (!id) return std::unexpected(id.error());
    return done(delete_model(*engine, *id));
  });
}

}  // namespace speech
