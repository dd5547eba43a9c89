/*
 * Loads the on-device model that the settings resolve to in a detached thread, and skips the load
 * when the effective provider is Sarvam.
 */
#include "speech/preload.hpp"

#include "support/os_thread.hpp"
#include "speech/batch.hpp"
#include "speech/local_engine.hpp"
#include "speech/model_catalogue.hpp"

namespace speech {

std::optional<std::string> preload_selected_model(std::shared_ptr<LocalEngine> engine, const store::Settings& settings,
                                                  const CloudService& service) {
  if (effective_provider(settings, service) == store::SttProvider::Sarvam) return std::nullopt;
  // The thread owns the moved engine pointer, so the engine outlives the caller until preload
  // returns; the id is copied for both thread and caller.
  std::string id = resolve_local_model(engine->params().models, settings.local_model);
  // A thread that cannot be created stops the process (internal error).
  support::spawn_detached([engine = std::move(engine), id] { engine->preload(id); });
  return id;
}

}  // namespace speech
