#pragma once
// The transcribe function of the local back end: the application's own
// on-device engine on the uploaded audio, with a model from the server's
// models folder or else from the application's.
#include <filesystem>
#include <vector>

#include "backend/routes.hpp"

namespace backend {

// `model_dirs` in order of preference. The first folder that holds an
// installed model (small before base) is used for the rest of the run.
Transcriber make_local_transcriber(std::vector<std::filesystem::path> model_dirs);

}  // namespace backend
