#include "backend/local_transcriber.hpp"

#include <mutex>
#include <optional>

#include "speech/local_engine.hpp"
#include "speech/model_catalogue.hpp"

namespace backend {

namespace {

std::optional<std::string> installed_in(const std::filesystem::path& dir) {
  for (const char* id : {"small", "base"}) {
    std::error_code ec;
    const auto path = dir / ("ggml-" + std::string(id) + ".bin");
    if (std::filesystem::is_regular_file(path, ec) &&
        std::filesystem::file_size(path, ec) >= speech::installed_threshold(id) && !ec)
      return id;
  }
  return std::nullopt;
}

}  // namespace

Transcriber make_local_transcriber(std::vector<std::filesystem::path> model_dirs) {
  speech::install_log_silencing();
  auto choose = std::make_shared<std::mutex>();
  return [model_dirs, choose](const std::vector<float>& samples,
                              const std::string& language) -> std::expected<std::string, TranscribeError> {
    std::optional<std::string> id;
    {
      std::lock_guard lk(*choose);
      if (auto dir = speech::models_dir()) {
        id = installed_in(*dir);
      } else {
        for (const auto& dir : model_dirs) {
          if ((id = installed_in(dir))) {
            speech::set_models_dir(dir);
            break;
          }
        }
      }
    }
    if (!id) {
      std::string where;
      for (const auto& d : model_dirs) where += (where.empty() ? "" : " or ") + d.string();
      return std::unexpected(TranscribeError{
          503, "no_model",
          "The local server has no speech model. Download one on Quillora's Models page, or put ggml-base.bin in " +
              where + "."});
    }
    auto text = speech::local_transcription_task(*id, samples, language, {});
    if (!text) return std::unexpected(TranscribeError{500, "transcription_failed", text.error().text()});
    return *text;
  };
}

}  // namespace backend
