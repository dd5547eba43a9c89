#pragma once
// A whisper.cpp model of the real `base` dimensions (512 wide, 8 heads, 6
// encoder and 6 decoder layers, f16) that says one fixed sentence whatever
// the audio, the language, the prompt or the timestamp mode, with a
// no-speech probability of about 0. Its encoder does the full-size work of a
// real `base` model, so passes take a real model's time; its decoder is a
// lookup table: every block is zero except layer-norm gains (1) and decoder
// block 0's MLP, whose hidden unit i fires when the previous token is word i
// and writes word i+1's direction (the last word writes end-of-text's), and
// one more unit fires for any other previous token and writes word 1's. Each
// sentence token (ids 1000 + i) and end-of-text has its own zero-mean unit
// direction in the token embedding, which is also the output projection.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// What the engine gives for it, white space trimmed.
inline constexpr const char* kSentenceModelText = "Words appear the moment you let go.";

struct SentenceModelOptions {
  int32_t n_state = 512;
  int32_t n_head = 8;
  int32_t n_audio_layer = 6;
  int32_t n_text_layer = 6;
  int32_t n_text_ctx = 448;
  // The sentence as tokens, each its own id (a word may appear twice).
  std::vector<std::string> tokens = {" Words", " appear", " the", " moment", " you", " let", " go", "."};
};

// The vocabulary id of the sentence's first token; token i is this + i.
inline constexpr int32_t kSentenceFirstToken = 1000;

// The whole file as bytes (about 148 MB with the defaults).
std::string sentence_model_bytes(const SentenceModelOptions& options = {});

// Writes the model to `path` whole: a temporary file beside it, renamed over
// it (parent folders are created).
void write_sentence_model(const std::filesystem::path& path, const SentenceModelOptions& options = {});

// The default model, generated once into this build's folder
// (test-models/) and reused by later tests, processes and benchmark runs.
std::filesystem::path base_sentence_model();

// Makes the home in `data_dir` dictate on the device with the base sentence
// model, Right Control as the hotkey and the guide done; false when the
// model cannot be linked or the settings cannot be written.
bool use_base_sentence_model(const std::filesystem::path& data_dir);

// The same with the `small` dimensions (768 wide, 12 heads, 12 encoder and
// 12 decoder layers; about 480 MB), for the benchmarks.
std::filesystem::path small_sentence_model();

}  // namespace testsupport
