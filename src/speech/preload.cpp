#include "speech/preload.hpp"

#include <system_error>
#include <thread>

#include "speech/batch.hpp"
#include "speech/local_engine.hpp"
#include "speech/model_catalogue.hpp"

namespace speech {

std::optional<std::string> preload_selected_model(const store::Settings& settings, const CloudService& service) {
  if (effective_provider(settings, service) == store::SttProvider::Sarvam) return std::nullopt;
  std::string id = resolve_local_model(settings.local_model);
  try {
    std::thread([id] { preload_model_thread(id); }).detach();
  } catch (const std::system_error& e) {
    support::internal_error(std::string("failed to spawn thread: ") + e.what());
  }
  return id;
}

}  // namespace speech
