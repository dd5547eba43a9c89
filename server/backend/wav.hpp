#pragma once
// Reads the uploaded audio: a RIFF/WAVE file of 16-bit PCM, mono, 16 kHz (what
// the application sends), into float samples in [-1, 1].
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace backend {

support::Result<std::vector<float>> decode_wav(std::string_view bytes);

}  // namespace backend
