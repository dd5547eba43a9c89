#pragma once
// The speech subsystem's commands: local_models, download_model,
// delete_model.
#include <memory>

#include "speech/local_engine.hpp"
#include "speech/model_catalogue.hpp"
#include "speech/model_store.hpp"
#include "support/commands.hpp"

namespace speech {

// `models`: the folder the commands list, fill and empty; `downloads`: where
// download_model fetches from.
void register_commands(support::CommandTable& table, std::shared_ptr<LocalEngine> engine, ModelFolder models,
                       DownloadOptions downloads);

}  // namespace speech
