#pragma once
// The speech subsystem's commands: local_models, download_model,
// delete_model.
#include "support/commands.hpp"

namespace speech {

void register_commands(support::CommandTable& table);

}  // namespace speech
