#pragma once
// The dictation subsystem's commands: start_test_recording, stop_test_recording.
#include <memory>

#include "speech/local_engine.hpp"
#include "support/commands.hpp"

namespace dictation {

void register_commands(support::CommandTable& table, std::shared_ptr<speech::LocalEngine> engine);

}  // namespace dictation
