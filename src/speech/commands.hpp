#pragma once
// The speech subsystem's commands: local_models, download_model,
// delete_model, start_test_recording, stop_test_recording.
#include "app/commands.hpp"

namespace speech {

void register_commands(app::CommandTable& table);

}  // namespace speech
