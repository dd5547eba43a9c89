#pragma once
// The byte writer and the file layout shared by the generated whisper.cpp
// models (tiny_model.hpp, sentence_model.hpp): whisper.cpp's legacy `ggml`
// file (magic, hyper-parameters, mel filters, vocabulary, then every named
// tensor in the loader's order). What goes into each tensor is up to the
// caller.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport::model_file {

inline constexpr int32_t kVocab = 51865;       // multilingual
inline constexpr int32_t kFileTokens = 50257;  // text tokens; the loader adds the special ones
inline constexpr int32_t kEndOfText = kFileTokens;
inline constexpr int32_t kAudioCtx = 1500;
inline constexpr int32_t kMels = 80;

class Writer {
 public:
  explicit Writer(uint32_t seed) : state_(0x9E3779B97F4A7C15ull ^ seed) {}

  template <class T>
  void put(T v) {
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void put_bytes(std::string_view s) { out_.append(s); }

  // One named tensor; `ne` in ggml order (fastest dimension first).
  void tensor(const std::string& name, const std::vector<int32_t>& ne, bool f16, float scale, float offset = 0.0f) {
    tensor(name, ne, f16, [&](size_t) { return offset + (scale == 0.0f ? 0.0f : scale * normal()); });
  }
  void tensor(const std::string& name, const std::vector<int32_t>& ne, bool f16, const std::function<float(size_t)>& fill);
  // A tensor of zeros, written in one go (most of a large model); where its
  // values start, for `set`.
  size_t zeros(const std::string& name, const std::vector<int32_t>& ne, bool f16);
  // Overwrites value `index` of a tensor whose values start at `data`.
  void set(size_t data, size_t index, bool f16, float value);

  // A quick bell-shaped value with mean 0 and variance 1 (four uniforms):
  // the weights need spread, not an exact distribution, and millions of them
  // are drawn per model.
  float normal() {
    float sum = 0.0f;
    for (int i = 0; i < 4; ++i) sum += unit();
    return (sum - 2.0f) * 1.7320508f;
  }
  float uniform(float lo, float hi) { return lo + (hi - lo) * unit(); }
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint32_t>(state_ >> 32);
  }
  std::string take() { return std::move(out_); }

 private:
  size_t header(const std::string& name, const std::vector<int32_t>& ne, bool f16);
  float unit() { return static_cast<float>(next() >> 8) * (1.0f / 16777216.0f); }

  uint64_t state_;
  std::string out_;
};

struct Dims {
  int32_t n_state = 64;  // audio and text widths (equal)
  int32_t n_head = 1;
  int32_t n_audio_layer = 1;
  int32_t n_text_layer = 1;
  int32_t n_text_ctx = 32;
};

// What a tensor is for, so a filler can treat each kind alike.
enum class Kind {
  Weight,          // a matrix or convolution kernel (f16)
  Bias,            // an additive vector (f32)
  Gain,            // a layer norm's scale (f32)
  Shift,           // a layer norm's offset (f32)
  Position,        // a positional embedding (f32)
  TokenEmbedding,  // decoder.token_embedding.weight, also the output projection (f16)
};

struct TensorSpec {
  std::string name;
  std::vector<int32_t> ne;
  bool f16 = false;
  Kind kind = Kind::Weight;
};

// Writes the whole model; `fill` writes each tensor (through
// `Writer::tensor` or `Writer::zeros` with the tensor's name, shape and type),
// called in file order. `words` replaces vocabulary strings by id (ids 256 ..
// 50255); every other text token is a made-up syllable word.
std::string write_model(uint32_t seed, const Dims& dims, const std::map<int32_t, std::string>& words,
                        const std::function<void(Writer&, const TensorSpec&)>& fill);

}  // namespace testsupport::model_file
