#pragma once
// The background load of the on-device model that the settings call for, at
// start and after each save, so the first dictation does not wait for it.
#include <memory>
#include <optional>
#include <string>

#include "speech/cloud_client.hpp"
#include "speech/local_engine.hpp"
#include "store/settings.hpp"

namespace speech {

// Starts a detached thread that loads the model `local_model` resolves to
// into `engine`, unless the cloud does the work (cloud chosen and a user
// signed in). Returns the id being loaded, or nothing when skipped.
std::optional<std::string> preload_selected_model(std::shared_ptr<LocalEngine> engine, const store::Settings& settings,
                                                  const CloudService& service = CloudService::from_config());

}  // namespace speech
