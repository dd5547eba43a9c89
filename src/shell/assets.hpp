#pragma once
// The front end embedded in the executable: every file of the front-end build,
// Brotli-compressed at build time and keyed by its path below the build folder
// with a leading "/" ("/index.html", "/assets/main-<hash>.js"). Nothing is read
// from disk at run time; each request decompresses its file again.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace shell::assets {

struct EmbeddedFile {
  std::string_view path;
  const unsigned char* data;  // Brotli stream
  size_t size;                // compressed bytes
  size_t plain_size;          // bytes as built
};

struct EmbeddedSet {
  std::span<const EmbeddedFile> files;  // sorted by path
  // Content-security-policy hash sources of the scripts ('sha256-...'), in
  // the order overlay script, bridge module, main-window script. No policy is
  // configured, so they are carried only.
  std::span<const std::string_view> script_digests;
  // The default window icon (32 x 32 PNG), also the tray's; empty when the
  // build has none.
  std::span<const unsigned char> window_icon;
};

// The set built into this executable (generated source).
const EmbeddedSet& embedded();

// The file stored under exactly `path`, or null.
const EmbeddedFile* find(const EmbeddedSet& set, std::string_view path);

// The file's bytes as built.
support::Result<std::string> decompress(const EmbeddedFile& file);

// MIME type by extension ("text/html", "text/javascript", "text/css",
// "image/png", ...); "application/octet-stream" when unknown.
std::string_view content_type(std::string_view path);

struct Response {
  int status = 200;  // 200, 404 or 500
  std::string content_type;
  std::string body;
};

// What the asset scheme answers for a request path: the file by exact path,
// 404 with a short text when there is none.
Response serve(const EmbeddedSet& set, std::string_view path);

}  // namespace shell::assets
