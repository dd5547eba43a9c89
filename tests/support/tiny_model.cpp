#include "support/tiny_model.hpp"

#include <ggml.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>
#include <stdexcept>
#include <vector>

namespace testsupport {
namespace {

constexpr uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr int32_t kVocab = 51865;        // multilingual
constexpr int32_t kFileTokens = 50257;   // text tokens; the loader adds the special ones
constexpr int32_t kAudioCtx = 1500;
constexpr int32_t kMels = 80;
constexpr int32_t kFft = 201;

class Writer {
 public:
  explicit Writer(uint32_t seed) : state_(0x9E3779B97F4A7C15ull ^ seed) {}

  template <class T>
  void put(T v) {
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void put_bytes(std::string_view s) { out_.append(s); }

  // One named tensor; `ne` in ggml order (fastest dimension first).
  void tensor(const std::string& name, std::vector<int32_t> ne, bool f16, float scale, float offset = 0.0f) {
    tensor(name, std::move(ne), f16, [&](size_t) { return offset + (scale == 0.0f ? 0.0f : scale * normal()); });
  }

  template <class Fill>
  void tensor(const std::string& name, std::vector<int32_t> ne, bool f16, Fill fill) {
    put<int32_t>(static_cast<int32_t>(ne.size()));
    put<int32_t>(static_cast<int32_t>(name.size()));
    put<int32_t>(f16 ? 1 : 0);
    size_t n = 1;
    for (int32_t d : ne) {
      put<int32_t>(d);
      n *= static_cast<size_t>(d);
    }
    put_bytes(name);
    for (size_t i = 0; i < n; ++i) {
      const float v = fill(i);
      if (f16) {
        put<ggml_fp16_t>(ggml_fp32_to_fp16(v));
      } else {
        put<float>(v);
      }
    }
  }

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
  float unit() { return static_cast<float>(next() >> 8) * (1.0f / 16777216.0f); }

  uint64_t state_;
  std::string out_;
};

// The byte-level tokens in the order of the GPT-2 byte encoder, which puts the
// printable bytes first; this is what makes id 220 exactly " ".
std::vector<uint8_t> byte_token_order() {
  std::vector<uint8_t> order;
  std::vector<bool> used(256, false);
  auto add = [&](int lo, int hi) {
    for (int b = lo; b <= hi; ++b) {
      order.push_back(static_cast<uint8_t>(b));
      used[b] = true;
    }
  };
  add('!', '~');
  add(0xA1, 0xAC);
  add(0xAE, 0xFF);
  for (int b = 0; b < 256; ++b)
    if (!used[b]) order.push_back(static_cast<uint8_t>(b));
  return order;
}

void write_vocab(Writer& w) {
  w.put<int32_t>(kFileTokens);
  const auto bytes = byte_token_order();
  for (uint8_t b : bytes) {
    w.put<uint32_t>(1);
    w.put_bytes(std::string(1, static_cast<char>(b)));
  }
  // Word-like tokens of plain letters, some with a leading space, so that
  // decoded text looks like words and contains no brackets.
  static const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "se", "di", "pa", "go", "hu"};
  for (int32_t id = 256; id < kFileTokens - 1; ++id) {
    std::string word = (id % 3 == 0) ? "" : " ";
    uint32_t v = static_cast<uint32_t>(id);
    do {
      word += kSyllables[v % 12];
      v /= 12;
    } while (v > 0);
    w.put<uint32_t>(static_cast<uint32_t>(word.size()));
    w.put_bytes(word);
  }
  const std::string eot = "<|endoftext|>";
  w.put<uint32_t>(static_cast<uint32_t>(eot.size()));
  w.put_bytes(eot);
}

}  // namespace

std::string tiny_model_bytes(const TinyModelOptions& o) {
  if (o.n_state % o.n_head != 0) throw std::invalid_argument("n_state must be a multiple of n_head");
  Writer w(o.seed);
  w.put<uint32_t>(kMagic);
  for (int32_t v : {kVocab, kAudioCtx, o.n_state, o.n_head, o.n_audio_layer, o.n_text_ctx, o.n_state, o.n_head,
                    o.n_text_layer, kMels, int32_t{1} /* f16 */})
    w.put<int32_t>(v);

  w.put<int32_t>(kMels);
  w.put<int32_t>(kFft);
  for (int i = 0; i < kMels * kFft; ++i) w.put<float>(w.uniform(0.0f, 0.02f));

  write_vocab(w);

  const int32_t s = o.n_state;
  const float ws = 0.08f;  // weight scale
  auto norm = [&](const std::string& base) {
    w.tensor(base + ".weight", {s}, false, 0.0f, 1.0f);
    w.tensor(base + ".bias", {s}, false, 0.0f);
  };
  auto attn = [&](const std::string& base) {
    w.tensor(base + ".query.weight", {s, s}, true, ws);
    w.tensor(base + ".query.bias", {s}, false, ws);
    w.tensor(base + ".key.weight", {s, s}, true, ws);
    w.tensor(base + ".value.weight", {s, s}, true, ws);
    w.tensor(base + ".value.bias", {s}, false, ws);
    w.tensor(base + ".out.weight", {s, s}, true, ws);
    w.tensor(base + ".out.bias", {s}, false, ws);
  };
  auto mlp = [&](const std::string& base) {
    norm(base + ".mlp_ln");
    w.tensor(base + ".mlp.0.weight", {s, 4 * s}, true, ws);
    w.tensor(base + ".mlp.0.bias", {4 * s}, false, ws);
    w.tensor(base + ".mlp.2.weight", {4 * s, s}, true, ws);
    w.tensor(base + ".mlp.2.bias", {s}, false, ws);
  };

  w.tensor("encoder.positional_embedding", {s, kAudioCtx}, false, 0.1f);
  w.tensor("encoder.conv1.weight", {3, kMels, s}, true, ws);
  w.tensor("encoder.conv1.bias", {1, s}, false, ws);
  w.tensor("encoder.conv2.weight", {3, s, s}, true, ws);
  w.tensor("encoder.conv2.bias", {1, s}, false, ws);
  norm("encoder.ln_post");
  for (int i = 0; i < o.n_audio_layer; ++i) {
    const std::string b = "encoder.blocks." + std::to_string(i);
    mlp(b);
    norm(b + ".attn_ln");
    attn(b + ".attn");
  }
  w.tensor("decoder.positional_embedding", {s, o.n_text_ctx}, false, 0.1f);
  if (o.one_word) {
    // The final norm ignores its input and yields the fixed vector `u`; the
    // end-of-text row is a large multiple of `u`, so it wins every step.
    std::vector<float> u(static_cast<size_t>(s));
    for (auto& x : u) x = (w.next() & 1) ? 1.0f : -1.0f;
    const size_t eot_row = kFileTokens;  // 50257 in a multilingual vocabulary
    w.tensor("decoder.token_embedding.weight", {s, kVocab}, true, [&](size_t i) {
      return i / static_cast<size_t>(s) == eot_row ? 4.0f * u[i % static_cast<size_t>(s)] : 0.5f * w.normal();
    });
    w.tensor("decoder.ln.weight", {s}, false, 0.0f, 0.0f);
    w.tensor("decoder.ln.bias", {s}, false, [&](size_t i) { return u[i]; });
  } else {
    w.tensor("decoder.token_embedding.weight", {s, kVocab}, true, 0.5f);
    norm("decoder.ln");
  }
  for (int i = 0; i < o.n_text_layer; ++i) {
    const std::string b = "decoder.blocks." + std::to_string(i);
    mlp(b);
    norm(b + ".attn_ln");
    attn(b + ".attn");
    norm(b + ".cross_attn_ln");
    attn(b + ".cross_attn");
  }
  return w.take();
}

void write_tiny_model(const std::filesystem::path& path, const TinyModelOptions& options) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  const std::string& bytes = cached_tiny_model(options);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("could not write the test model to " + path.string());
}

const std::string& cached_tiny_model(const TinyModelOptions& o) {
  static std::mutex lock;
  static std::map<std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t, bool, uint32_t>, std::string> cache;
  const auto key = std::make_tuple(o.n_state, o.n_head, o.n_audio_layer, o.n_text_layer, o.n_text_ctx, o.one_word, o.seed);
  std::lock_guard lk(lock);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, tiny_model_bytes(o)).first;
  return it->second;
}

}  // namespace testsupport
