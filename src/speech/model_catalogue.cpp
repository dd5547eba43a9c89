/*
 * Looks up catalogue entries, builds model file paths, decides by file size whether a model counts
 * as installed, picks the model for a setting, and lists the catalogue with its download status.
 * The installed test stats the path, following links, and compares the file's size with the
 * folder's override or the catalogue's size rule.
 */
#include "speech/model_catalogue.hpp"

#include <sys/stat.h>

#include "platform/paths.hpp"

namespace speech {

const ModelSpec* find_model(std::string_view id) {
  for (const auto& m : MODEL_CATALOGUE)
    if (m.id == id) return &m;
  return nullptr;
}

uint64_t installed_threshold(std::string_view id) {
  const ModelSpec* entry = find_model(id);
  if (!entry) return 1;
  // For base, 142 × 900,000 gives a threshold of 127,800,000 bytes. An id outside the catalogue
  // gets 1, so any non-empty file counts.
  return static_cast<uint64_t>(entry->size_mb) * 900'000;
}

support::Result<std::filesystem::path> model_file_path(const ModelFolder& folder, std::string_view id) {
  if (!folder.dir) return support::fail(std::string(kModelsDirUnset));
  return *folder.dir / ("ggml-" + std::string(id) + ".bin");
}

uint64_t installed_threshold(const ModelFolder& folder, std::string_view id) {
  // The folder's override applies only to catalogue ids; other ids keep the one-byte rule.
  if (folder.installed_bytes && find_model(id)) return *folder.installed_bytes;
  return installed_threshold(id);
}

bool is_model_installed(const ModelFolder& folder, std::string_view id) {
  auto path = model_file_path(folder, id);
  if (!path) return false;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return static_cast<uint64_t>(st.st_size) >= installed_threshold(folder, id);
}

std::string resolve_local_model(const ModelFolder& folder, std::string_view setting, double total_ram_gb) {
  if (setting == "auto") {
    const std::string chosen = total_ram_gb >= 7.5 ? "small" : "base";
    // With 8 GiB of memory, chosen is small. If small is missing but base is installed, base is
    // returned; with neither installed, small is still returned.
    if (is_model_installed(folder, chosen) || !is_model_installed(folder, "base")) return chosen;
    return "base";
  }
  if (setting == "small") return "small";
  return "base";
}

std::string resolve_local_model(const ModelFolder& folder, std::string_view setting) {
  return resolve_local_model(folder, setting, platform::total_ram_gb());
}

nlohmann::ordered_json local_models_answer(const ModelFolder& folder) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& m : MODEL_CATALOGUE) {
    nlohmann::ordered_json e;
    e["id"] = m.id;
    e["name"] = m.name;
    e["description"] = m.description;
    e["size_mb"] = m.size_mb;
    e["downloaded"] = is_model_installed(folder, m.id);
    e["min_ram_gb"] = m.min_ram_gb;
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace speech
