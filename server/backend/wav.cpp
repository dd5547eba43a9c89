/*
 * Decodes an uploaded RIFF/WAVE buffer into float samples by walking its chunks in order from byte
 * 12. The format chunk must come before the data chunk and must describe 16-bit PCM, mono, 16 kHz.
 * The first data chunk's samples are scaled into [-1, 1) and returned. The two helpers read
 * little-endian integers byte by byte, so the host's byte order does not matter.
 */
#include "backend/wav.hpp"

#include <cstdint>
#include <string>

namespace backend {
namespace {

// Reads four bytes from `at`; the caller must ensure they exist, as the loop's `at + 8` test and
// the format chunk's `body + 16` test do.
uint32_t u32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

support::Result<std::vector<float>> decode_wav(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
    return support::fail("The audio is not a WAV file.");
  bool have_format = false;
  size_t at = 12;
  // A tail shorter than a chunk header ends the walk and leads to the "no audio data" failure.
  while (at + 8 <= b.size()) {
    const std::string_view id = b.substr(at, 4);
    const uint64_t size = u32(b, at + 4);
    const size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + 16 > b.size()) return support::fail("The WAV file's format chunk is cut off.");
      // The fields checked are the audio format, channel count, sample rate and bits per sample,
      // at offsets 0, 2, 4 and 14.
      if (u16(b, body) != 1 || u16(b, body + 2) != 1 || u32(b, body + 4) != 16000 || u16(b, body + 14) != 16)
        return support::fail("The audio must be 16-bit PCM, mono, 16 kHz.");
      have_format = true;
    } else if (id == "data") {
      if (!have_format) return support::fail("The WAV file has no format chunk before its data.");
      // A data size past the end (a stream that never patched it) reads what is there.
      const size_t len = static_cast<size_t>(std::min<uint64_t>(size, b.size() - body)) & ~size_t{1};
      std::vector<float> out(len / 2);
      for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(static_cast<int16_t>(u16(b, body + 2 * i))) / 32768.0f;
      return out;
    }
    // Chunks are padded to an even length, so a 5-byte chunk at 12 moves the walk to 12 + 8 + 5 +
    // 1 = 26. A size past the end pushes `at` beyond the buffer and ends the loop.
    at = body + static_cast<size_t>(size) + (size & 1);
  }
  return support::fail("The WAV file has no audio data.");
}

}  // namespace backend
