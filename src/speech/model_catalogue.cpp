#include "speech/model_catalogue.hpp"

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "platform/paths.hpp"

namespace speech {
namespace {

std::mutex g_dir_lock;
std::optional<std::filesystem::path> g_models_dir;

// 0: no override.
std::atomic<uint64_t> g_threshold_override{0};

}  // namespace

const ModelSpec* find_model(std::string_view id) {
  for (const auto& m : MODEL_CATALOGUE)
    if (m.id == id) return &m;
  return nullptr;
}

void set_models_dir(std::filesystem::path dir) {
  std::lock_guard lk(g_dir_lock);
  if (!g_models_dir) g_models_dir = std::move(dir);
}

std::optional<std::filesystem::path> models_dir() {
  std::lock_guard lk(g_dir_lock);
  return g_models_dir;
}

support::Result<std::filesystem::path> model_file_path(std::string_view id) {
  auto dir = models_dir();
  if (!dir) return support::fail(std::string(kModelsDirUnset));
  return *dir / ("ggml-" + std::string(id) + ".bin");
}

uint64_t installed_threshold(std::string_view id) {
  const ModelSpec* entry = find_model(id);
  if (!entry) return 1;
  if (const uint64_t o = g_threshold_override.load()) return o;
  return static_cast<uint64_t>(entry->size_mb) * 900'000;
}

bool is_model_installed(std::string_view id) {
  auto path = model_file_path(id);
  if (!path) return false;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return static_cast<uint64_t>(st.st_size) >= installed_threshold(id);
}

std::string resolve_local_model(std::string_view setting, double total_ram_gb) {
  if (setting == "auto") {
    const std::string chosen = total_ram_gb >= 7.5 ? "small" : "base";
    if (is_model_installed(chosen) || !is_model_installed("base")) return chosen;
    return "base";
  }
  if (setting == "small") return "small";
  return "base";
}

std::string resolve_local_model(std::string_view setting) {
  return resolve_local_model(setting, platform::total_ram_gb());
}

nlohmann::ordered_json local_models_answer() {
  auto list = nlohmann::ordered_json::array();
  for (const auto& m : MODEL_CATALOGUE) {
    nlohmann::ordered_json e;
    e["id"] = m.id;
    e["name"] = m.name;
    e["description"] = m.description;
    e["size_mb"] = m.size_mb;
    e["downloaded"] = is_model_installed(m.id);
    e["min_ram_gb"] = m.min_ram_gb;
    list.push_back(std::move(e));
  }
  return list;
}

namespace testing {

void set_installed_threshold_override(std::optional<uint64_t> bytes) { g_threshold_override = bytes.value_or(0); }

void replace_models_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lk(g_dir_lock);
  g_models_dir = std::move(dir);
}

}  // namespace testing

}  // namespace speech
