#pragma once
// The dictation subsystem's commands: start_test_recording, stop_test_recording.
#include "support/commands.hpp"

namespace dictation {

void register_commands(support::CommandTable& table);

}  // namespace dictation
