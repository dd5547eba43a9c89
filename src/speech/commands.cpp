#include "speech/commands.hpp"

#include "app/app_state.hpp"
#include "speech/model_catalogue.hpp"
#include "speech/model_store.hpp"
#include "speech/test_recording.hpp"

namespace speech {
namespace {

std::shared_ptr<app::AppState> state() {
  auto s = app::app_state();
  if (!s) support::internal_error("a command ran before the application state was registered");
  return s;
}

app::Answer done(const support::Result<void>& r) {
  if (!r) return std::unexpected(r.error().text());
  return nullptr;
}

}  // namespace

void register_commands(app::CommandTable& t) {
  t.add("local_models", app::Runs::MainThread, [](const app::Call&) -> app::Answer { return local_models_answer(); });
  t.add("download_model", app::Runs::Blocking, [](const app::Call& call) -> app::Answer {
    auto id = app::arg_string(call, "id");
    if (!id) return std::unexpected(id.error());
    return done(download_model(state()->http_client, *id));
  });
  t.add("delete_model", app::Runs::MainThread, [](const app::Call& call) -> app::Answer {
    auto id = app::arg_string(call, "id");
    if (!id) return std::unexpected(id.error());
    return done(delete_model(*id));
  });
  t.add("start_test_recording", app::Runs::MainThread,
        [](const app::Call&) -> app::Answer { return done(start_test_recording(*state())); });
  t.add("stop_test_recording", app::Runs::Blocking, [](const app::Call& call) -> app::Answer {
    auto model = app::arg_optional_string(call, "model");
    if (!model) return std::unexpected(model.error());
    auto answer = stop_test_recording(*state(), *model);
    if (!answer) return std::unexpected(answer.error().text());
    return *answer;
  });
}

}  // namespace speech
