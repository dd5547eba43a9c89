/*
 * Generates whisper.cpp test models. tiny_model_bytes() lets write_model lay out the file and
 * fills each tensor's values by kind. cached_tiny_model() keeps one byte string per distinct set
 * of options for the life of the process, and write_tiny_model() copies that string into a file.
 */
#include "support/tiny_model.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "support/ggml_model_writer.hpp"

namespace testsupport {

std::string tiny_model_bytes(const TinyModelOptions& o) {
  using namespace model_file;
  const Dims dims{o.n_state, o.n_head, o.n_audio_layer, o.n_text_layer, o.n_text_ctx};
  const int32_t s = o.n_state;
  const float ws = 0.08f;  // weight scale
  // One word: the final norm ignores its input and yields the fixed vector
  // `u`; the end-of-text row is a large multiple of `u`, so it wins every step.
  std::vector<float> u;
  // Called once per tensor. In one_word mode, the token embedding must be visited before
  // decoder.ln.bias, because the bias reads `u`, which the embedding case fills.
  return write_model(o.seed, dims, {}, [&](Writer& w, const TensorSpec& t) {
    switch (t.kind) {
      case Kind::Weight:
      case Kind::Bias:
        return w.tensor(t.name, t.ne, t.f16, ws);
      case Kind::Gain:
        // In one_word mode decoder.ln.weight gets 0, so the final norm passes on only its bias
        // `u`.
        return w.tensor(t.name, t.ne, t.f16, 0.0f, o.one_word && t.name == "decoder.ln.weight" ? 0.0f : 1.0f);
      case Kind::Shift:
        if (o.one_word && t.name == "decoder.ln.bias") return w.tensor(t.name, t.ne, t.f16, [&](size_t i) { return u[i]; });
        return w.tensor(t.name, t.ne, t.f16, 0.0f);
      case Kind::Position:
        return w.tensor(t.name, t.ne, t.f16, 0.1f);
      case Kind::TokenEmbedding:
        if (!o.one_word) return w.tensor(t.name, t.ne, t.f16, 0.5f);
        u.resize(static_cast<size_t>(s));
        // Entries of ±1 drawn from the writer's generator, so `u` follows the seed.
        for (auto& x : u) x = (w.next() & 1) ? 1.0f : -1.0f;
        return w.tensor(t.name, t.ne, t.f16, [&](size_t i) {
          // Flat index i lies in token row i / s, column i % s. With s = 64, the end-of-text row
          // scores u·4u = 4·64 = 256, while a row of normals scaled by 0.5 scores about ±4
          // (0.5·√64).
          return i / static_cast<size_t>(s) == static_cast<size_t>(kEndOfText) ? 4.0f * u[i % static_cast<size_t>(s)]
                                                                               : 0.5f * w.normal();
        });
    }
  });
}

void write_tiny_model(const std::filesystem::path& path, const TinyModelOptions& options) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  const std::string& bytes = cached_tiny_model(options);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write leaves the stream failed, which is reported by throwing.
  if (!f) throw std::runtime_error("could not write the test model to " + path.string());
}

const std::string& cached_tiny_model(const TinyModelOptions& o) {
  static std::mutex lock;
  static std::map<std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t, bool, uint32_t>, std::string> cache;
  // Every option is in the key, so two option sets share bytes only when all fields match.
  const auto key = std::make_tuple(o.n_state, o.n_head, o.n_audio_layer, o.n_text_layer, o.n_text_ctx, o.one_word, o.seed);
  std::lock_guard lk(lock);
  auto it = cache.find(key);
  // Generation runs under the lock, so concurrent callers wait for it. Map entries are never
  // erased and do not move, so the returned reference holds for the whole process.
  if (it == cache.end()) it = cache.emplace(key, tiny_model_bytes(o)).first;
  return it->second;
}

}  // namespace testsupport
