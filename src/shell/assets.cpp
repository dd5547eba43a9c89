#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <utility>

#include "support/log.hpp"

namespace shell::assets {

const EmbeddedFile* find(const EmbeddedSet& set, std::string_view path) {
  for (const auto& f : set.files) {
    if (f.data && f.path == path) return &f;
  }
  return nullptr;
}

support::Result<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.plain_size, '\0');
  size_t out_size = out.size();
  // An empty file still has a (tiny) stream; a null buffer is fine for it.
  const auto rc = BrotliDecoderDecompress(file.size, file.data, &out_size,
                                          reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.plain_size) {
    return support::fail("the embedded file " + std::string(file.path) + " is damaged");
  }
  return out;
}

std::string_view content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".png", "image/png"},         {".svg", "image/svg+xml"},
      {".json", "application/json"}, {".ico", "image/x-icon"},      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".webp", "image/webp"},       {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (std::ranges::equal(ext, e, [](char a, char b) { return (a | 0x20) == b; })) return type;
    }
  }
  return "application/octet-stream";
}

Response serve(const EmbeddedSet& set, std::string_view path) {
  const EmbeddedFile* f = find(set, path);
  if (!f) return {404, "text/plain", "Not found"};
  auto bytes = decompress(*f);
  if (!bytes) {
    support::log("shell", bytes.error().chain());
    return {500, "text/plain", "Internal error"};
  }
  return {200, std::string(content_type(path)), std::move(*bytes)};
}

}  // namespace shell::assets
