#include "dictation/commands.hpp"

#include "dictation/test_recording.hpp"
#include "store/app_state.hpp"

namespace dictation {

void register_commands(support::CommandTable& t, std::shared_ptr<speech::LocalEngine> engine) {
  t.add("start_test_recording", support::Runs::MainThread, [](const support::Call&) -> support::Answer {
    auto r = start_test_recording();
    if (!r) return std::unexpected(r.error().text());
    return nullptr;
  });
  t.add("stop_test_recording", support::Runs::Blocking, [engine](const support::Call& call) -> support::Answer {
    auto model = support::arg_optional_string(call, "model");
    if (!model) return std::unexpected(model.error());
    auto state = store::app_state();
    if (!state) support::internal_error("a command ran before the application state was registered");
    auto answer = stop_test_recording(*state, *model, engine);
    if (!answer) return std::unexpected(answer.error().text());
    return *answer;
  });
}

}  // namespace dictation
