#pragma once
// A whisper.cpp model file in the legacy ggml layout, generated at test time:
// magic, hyper-parameters, mel filters, the vocabulary (with the " " token at
// id 220 that whisper_full needs) and every named tensor, f16 weights with
// tiny widths and seeded random values. It loads and decodes like a real
// model; its text means nothing.
#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

struct TinyModelOptions {
  int32_t n_state = 64;  // audio and text widths (must be equal)
  int32_t n_head = 1;
  int32_t n_audio_layer = 1;
  int32_t n_text_layer = 1;
  // Short text context: the decoder stops after n_text_ctx / 2 tokens, which
  // keeps a pass of a babbling model quick.
  int32_t n_text_ctx = 32;
  // The decoder says one word per window and ends it (blank suppression keeps
  // the end-of-text from coming first): short text without repeats, quick
  // passes. Otherwise it babbles one word over and over up to the token limit.
  bool one_word = false;
  uint32_t seed = 1;
};

// The whole file as bytes (about 8 MB with the defaults).
std::string tiny_model_bytes(const TinyModelOptions& options = {});

// Writes the model to `path` (parent folders are created).
void write_tiny_model(const std::filesystem::path& path, const TinyModelOptions& options = {});

// The same bytes, generated once per process for each set of options.
const std::string& cached_tiny_model(const TinyModelOptions& options = {});

}  // namespace testsupport
