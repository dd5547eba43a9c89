/*
 * Registers the dictation group's test-recording commands: start runs on the main thread without
 * arguments; stop runs as a blocking call that reads an optional model argument and passes it on
 * with the registered application state and the shared engine.
 */
#include "dictation/commands.hpp"

#include "dictation/test_recording.hpp"
#include "store/app_state.hpp"

namespace dictation {

void register_commands(support::CommandTable& table, std::shared_ptr<speech::LocalEngine> engine) {
  support::CommandGroup t(table, "dictation");
  t.add("start_test_recording", support::Runs::MainThread,
        [](const support::Call&) { return support::null_reply(start_test_recording()); });
  // The handler keeps its own copy of the engine pointer.
  t.add("stop_test_recording", support::Runs::Blocking, [engine](const support::Call& call) {
    return support::with_args<std::optional<std::string>>(
        call, {"model"}, [&engine](const std::optional<std::string>& model) -> support::Reply {
          auto state = store::app_state();
          if (!state) support::internal_error("a command ran before the application state was registered");
          return stop_test_recording(*state, model, engine);
        });
  });
}

}  // namespace dictation
