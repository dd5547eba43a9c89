/*
 * Serialises a synthetic whisper.cpp model into one string. write_model emits the magic, the
 * hyper-parameters, random mel filter values and the vocabulary, then calls the caller's fill once
 * per tensor in a fixed sequence. Writer appends everything to one buffer in call order, so the
 * layout is exactly the order of the calls. header writes the prefix shared by tensor and zeros,
 * and set patches values later by offset. A seeded xorshift generator supplies every random value.
 */
#include "support/ggml_model_writer.hpp"

#include <ggml.h>

#include <cstring>
#include <stdexcept>

namespace testsupport::model_file {
namespace {

constexpr uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr int32_t kFft = 201;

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

// The table holds exactly kFileTokens strings, each a uint32 length followed by its bytes: 256
// single bytes, then ids 256 to 50255 as words, then the end-of-text string in slot 50256.
void write_vocab(Writer& w, const std::map<int32_t, std::string>& words) {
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
    std::string word;
    if (auto it = words.find(id); it != words.end()) {
      word = it->second;
    } else {
      // Every third id has no leading space. The digits of the id in base 12 pick the syllables,
      // lowest digit first, so id 256 (1·144 + 9·12 + 4) becomes " rupalo".
      word = (id % 3 == 0) ? "" : " ";
      uint32_t v = static_cast<uint32_t>(id);
      do {
        word += kSyllables[v % 12];
        v /= 12;
      } while (v > 0);
    }
    w.put<uint32_t>(static_cast<uint32_t>(word.size()));
    w.put_bytes(word);
  }
  const std::string eot = "<|endoftext|>";
  w.put<uint32_t>(static_cast<uint32_t>(eot.size()));
  w.put_bytes(eot);
}

}  // namespace

// Writes the per-tensor prefix (dimension count, name length, 1 for f16 or 0 for f32, each
// dimension, then the name) and returns the element count, which is the product of the dimensions:
// {64, 256} gives 16384.
size_t Writer::header(const std::string& name, const std::vector<int32_t>& ne, bool f16) {
  put<int32_t>(static_cast<int32_t>(ne.size()));
  put<int32_t>(static_cast<int32_t>(name.size()));
  put<int32_t>(f16 ? 1 : 0);
  size_t n = 1;
  for (int32_t d : ne) {
    put<int32_t>(d);
    n *= static_cast<size_t>(d);
  }
  put_bytes(name);
  return n;
}

void Writer::tensor(const std::string& name, const std::vector<int32_t>& ne, bool f16,
                    const std::function<float(size_t)>& fill) {
  const size_t n = header(name, ne, f16);
  for (size_t i = 0; i < n; ++i) {
    const float v = fill(i);
    if (f16) {
      put<ggml_fp16_t>(ggml_fp32_to_fp16(v));
    } else {
      put<float>(v);
    }
  }
}

size_t Writer::zeros(const std::string& name, const std::vector<int32_t>& ne, bool f16) {
  const size_t n = header(name, ne, f16);
  // The offset is into the buffer, so it stays valid as later tensors grow it; it is usable only
  // until take moves the buffer out.
  const size_t data = out_.size();
  out_.append(n * (f16 ? sizeof(ggml_fp16_t) : sizeof(float)), '\0');  // 0.0 in both types
  return data;
}

// Precondition: index is below the tensor's element count and f16 matches how the tensor was
// written, because the position is data + index × value size with nothing checked.
void Writer::set(size_t data, size_t index, bool f16, float value) {
  if (f16) {
    const ggml_fp16_t v = ggml_fp32_to_fp16(value);
    std::memcpy(out_.data() + data + index * sizeof v, &v, sizeof v);
  } else {
    std::memcpy(out_.data() + data + index * sizeof value, &value, sizeof value);
  }
}

std::string write_model(uint32_t seed, const Dims& d, const std::map<int32_t, std::string>& words,
                        const std::function<void(Writer&, const TensorSpec&)>& fill) {
  // Both checks run before anything is written. A width of 64 with 3 heads throws, and so does any
  // word id outside 256 .. 50255, since slot 50256 holds the end-of-text string.
  if (d.n_state % d.n_head != 0) throw std::invalid_argument("n_state must be a multiple of n_head");
  for (const auto& [id, word] : words)
    if (id < 256 || id >= kFileTokens - 1) throw std::invalid_argument("word ids must be in 256 .. 50255");
  Writer w(seed);
  w.put<uint32_t>(kMagic);
  for (int32_t v : {kVocab, kAudioCtx, d.n_state, d.n_head, d.n_audio_layer, d.n_text_ctx, d.n_state, d.n_head,
                    d.n_text_layer, kMels, int32_t{1} /* f16 */})
    w.put<int32_t>(v);

  w.put<int32_t>(kMels);
  w.put<int32_t>(kFft);
  // The mel filter values, uniform in [0, 0.02), are drawn before any tensor, so they advance the
  // generator for everything that follows.
  for (int i = 0; i < kMels * kFft; ++i) w.put<float>(w.uniform(0.0f, 0.02f));

  write_vocab(w, words);

  const int32_t s = d.n_state;
  auto t = [&](const std::string& name, std::vector<int32_t> ne, Kind kind) {
    const bool f16 = kind == Kind::Weight || kind == Kind::TokenEmbedding;
    fill(w, TensorSpec{name, std::move(ne), f16, kind});
  };
  auto norm = [&](const std::string& base) {
    t(base + ".weight", {s}, Kind::Gain);
    t(base + ".bias", {s}, Kind::Shift);
  };
  auto attn = [&](const std::string& base) {
    t(base + ".query.weight", {s, s}, Kind::Weight);
    t(base + ".query.bias", {s}, Kind::Bias);
    t(base + ".key.weight", {s, s}, Kind::Weight);
    t(base + ".value.weight", {s, s}, Kind::Weight);
    t(base + ".value.bias", {s}, Kind::Bias);
    t(base + ".out.weight", {s, s}, Kind::Weight);
    t(base + ".out.bias", {s}, Kind::Bias);
  };
  auto mlp = [&](const std::string& base) {
    norm(base + ".mlp_ln");
    t(base + ".mlp.0.weight", {s, 4 * s}, Kind::Weight);
    t(base + ".mlp.0.bias", {4 * s}, Kind::Bias);
    t(base + ".mlp.2.weight", {4 * s, s}, Kind::Weight);
    t(base + ".mlp.2.bias", {s}, Kind::Bias);
  };

  // The call sequence below is the file order. Moving a call moves that tensor in the file,
  // because each fill appends where the previous one stopped.
  t("encoder.positional_embedding", {s, kAudioCtx}, Kind::Position);
  t("encoder.conv1.weight", {3, kMels, s}, Kind::Weight);
  t("encoder.conv1.bias", {1, s}, Kind::Bias);
  t("encoder.conv2.weight", {3, s, s}, Kind::Weight);
  t("encoder.conv2.bias", {1, s}, Kind::Bias);
  norm("encoder.ln_post");
  for (int i = 0; i < d.n_audio_layer; ++i) {
    const std::string b = "encoder.blocks." + std::to_string(i);
    mlp(b);
    norm(b + ".attn_ln");
    attn(b + ".attn");
  }
  t("decoder.positional_embedding", {s, d.n_text_ctx}, Kind::Position);
  t("decoder.token_embedding.weight", {s, kVocab}, Kind::TokenEmbedding);
  norm("decoder.ln");
  for (int i = 0; i < d.n_text_layer; ++i) {
    const std::string b = "decoder.blocks." + std::to_string(i);
    mlp(b);
    norm(b + ".attn_ln");
    attn(b + ".attn");
    norm(b + ".cross_attn_ln");
    attn(b + ".cross_attn");
  }
  return w.take();
}

}  // namespace testsupport::model_file
