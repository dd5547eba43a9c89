#pragma once
// What is known about the on-device models: the fixed catalogue, the folder
// that holds their files (MODELS_DIR), whether a model counts as installed,
// and the automatic choice of a model by the machine's memory.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace speech {

struct ModelSpec {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  uint32_t size_mb;     // nominal file size; also sets the installed threshold
  uint32_t min_ram_gb;  // shown to the user only
};

inline constexpr std::array<ModelSpec, 2> MODEL_CATALOGUE = {{
    {"base", "Quillora Lite", "Small and quick. Fine for clear speech in a quiet room.", 142, 4},
    {"small", "Quillora Pro",
     "Better accuracy, especially for Hindi and other non-English speech. About 2\u00d7 slower than Lite.", 466, 8},
}};

// The catalogue entry of `id`, or null.
const ModelSpec* find_model(std::string_view id);

inline constexpr std::string_view kModelsDirUnset = "local speech models directory not initialized";

// Bytes a catalogue model's file needs to count as installed: size_mb x
// 900,000; 1 for any other id.
uint64_t installed_threshold(std::string_view id);

// Where the model files live (MODELS_DIR: `models` in the data directory) and
// when one counts as installed. The application's setup step makes it from
// its data directory, the local back end from its own; tests make theirs
// with a threshold their generated model meets. The folder itself is created
// by downloads.
struct ModelFolder {
  // No folder: paths fail with kModelsDirUnset and nothing is installed.
  std::optional<std::filesystem::path> dir;
  // The threshold of every catalogue id instead of the catalogue's rule.
  std::optional<uint64_t> installed_bytes;
};

// `ggml-<id>.bin` in the folder; fails when there is none.
support::Result<std::filesystem::path> model_file_path(const ModelFolder& folder, std::string_view id);

// The folder's threshold for `id`.
uint64_t installed_threshold(const ModelFolder& folder, std::string_view id);

// A regular file (symbolic links followed) of at least the threshold.
bool is_model_installed(const ModelFolder& folder, std::string_view id);

// The model id for a `local_model` setting: "auto" takes `small` from 7.5 GiB
// of memory on (else `base`), but an installed `base` beats a missing
// `small`; "base" and "small" name themselves; anything else is `base`.
std::string resolve_local_model(const ModelFolder& folder, std::string_view setting);
std::string resolve_local_model(const ModelFolder& folder, std::string_view setting, double total_ram_gb);

// The `local_models` answer: the catalogue in order with `downloaded`.
nlohmann::ordered_json local_models_answer(const ModelFolder& folder);

}  // namespace speech
