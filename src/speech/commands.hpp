#pragma once
// The speech subsystem's commands: local_models, download_model,
// delete_model.
#include <memory>

#include "speech/local_engine.hpp"
#include "support/commands.hpp"

namespace speech {

void register_commands(support::CommandTable& table, std::shared_ptr<LocalEngine> engine);

}  // namespace speech
