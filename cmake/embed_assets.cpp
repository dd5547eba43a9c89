// Build-time tool: compresses every file of the front-end build (ui/dist) with
// Brotli into a generated C++ source holding the embedded asset table, and
// keeps a plain copy of exactly what it embedded (the tests compare against
// it). Outputs are rewritten only when their content changes, so an unchanged
// front end costs no recompilation.
//
//   embed_assets <dist dir> <output .cpp> <copy dir> [<window icon .png>]
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;  // "/assets/x.js"
  std::string bytes;
};

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

bool write_if_changed(const fs::path& p, const std::string& bytes) {
  if (auto old = read_file(p); old && *old == bytes) return true;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  fs::rename(tmp, p, ec);
  return !ec;
}

// Reads the whole folder. Empty when a file vanished while reading (the front
// end is being rebuilt at this moment).
std::optional<std::vector<File>> read_dist(const fs::path& dist) {
  std::vector<File> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto bytes = read_file(it->path());
    if (!bytes) return std::nullopt;
    std::string key = "/" + fs::relative(it->path(), dist, ec).generic_string();
    files.push_back({std::move(key), std::move(*bytes)});
  }
  if (ec) return std::nullopt;
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  return files;
}

// Every "/assets/<name>" that a page, script or style sheet names must be in
// the set; otherwise the folder is half rewritten.
std::vector<std::string> missing_references(const std::vector<File>& files) {
  std::set<std::string> keys;
  for (const auto& f : files) keys.insert(f.key);
  static const std::regex ref(R"(/assets/[A-Za-z0-9_.\-]+\.[A-Za-z0-9]+)");
  std::vector<std::string> missing;
  for (const auto& f : files) {
    if (!f.key.ends_with(".html") && !f.key.ends_with(".js") && !f.key.ends_with(".css")) continue;
    for (auto it = std::sregex_iterator(f.bytes.begin(), f.bytes.end(), ref); it != std::sregex_iterator(); ++it) {
      if (!keys.contains(it->str())) missing.push_back(f.key + " -> " + it->str());
    }
  }
  return missing;
}

std::string compress(const std::string& in, bool text) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0) out_size = in.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(out_size);
  return out;
}

// A content-security-policy hash source: 'sha256-<base64>'.
std::string script_digest(const std::string& bytes) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Overlay script, bridge module, main-window script, then any other script.
int script_rank(const std::string& key) {
  const std::string name = fs::path(key).filename().string();
  if (name.starts_with("overlay-")) return 0;
  if (name.starts_with("event-")) return 1;
  if (name.starts_with("main-")) return 2;
  return 3;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string generate(const std::vector<File>& files, const std::string& icon) {
  std::ostringstream o;
  o << "// Generated from the front-end build at build time; do not edit.\n"
       "#include \"shell/assets.hpp\"\n\n"
       "namespace shell::assets {\nnamespace {\n\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const bool text = f.key.ends_with(".html") || f.key.ends_with(".js") || f.key.ends_with(".css") ||
                      f.key.ends_with(".svg") || f.key.ends_with(".json");
    const std::string packed = compress(f.bytes, text);
    if (packed.empty()) {
      std::fprintf(stderr, "embed_assets: could not compress %s\n", f.key.c_str());
      std::exit(1);
    }
    o << "// " << f.key << ": " << f.bytes.size() << " bytes, " << packed.size() << " compressed\n";
    o << "const unsigned char k" << i << "[] = {";
    for (size_t j = 0; j < packed.size(); ++j) {
      if (j % 24 == 0) o << "\n ";
      o << ' ' << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ',';
    }
    o << "\n};\n\n";
  }
  o << "const EmbeddedFile kFiles[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    o << "  {" << cpp_string(files[i].key) << ", k" << i << ", sizeof k" << i << ", " << files[i].bytes.size()
      << "},\n";
  }
  if (files.empty()) o << "  {\"\", nullptr, 0, 0},\n";
  o << "};\n\n";

  std::vector<const File*> scripts;
  for (const auto& f : files) {
    if (f.key.ends_with(".js")) scripts.push_back(&f);
  }
  std::stable_sort(scripts.begin(), scripts.end(),
                   [](const File* a, const File* b) { return script_rank(a->key) < script_rank(b->key); });
  o << "const std::string_view kDigests[] = {\n";
  for (const File* f : scripts) o << "  " << cpp_string(script_digest(f->bytes)) << ",\n";
  if (scripts.empty()) o << "  \"\",\n";
  o << "};\n\n";
  o << "// The default window icon, PNG as is (" << icon.size() << " bytes).\n";
  o << "const unsigned char kIcon[] = {";
  for (size_t j = 0; j < icon.size(); ++j) {
    if (j % 24 == 0) o << "\n ";
    o << ' ' << static_cast<unsigned>(static_cast<unsigned char>(icon[j])) << ',';
  }
  if (icon.empty()) o << "0";
  o << "\n};\n\n}  // namespace\n\n"
       "const EmbeddedSet& embedded() {\n"
       "  static const EmbeddedSet set{std::span<const EmbeddedFile>(kFiles, "
    << files.size() << "), std::span<const std::string_view>(kDigests, " << scripts.size()
    << "), std::span<const unsigned char>(kIcon, " << icon.size()
    << ")};\n"
       "  return set;\n}\n\n}  // namespace shell::assets\n";
  return o.str();
}

bool write_copy(const fs::path& dir, const std::vector<File>& files) {
  std::set<fs::path> wanted;
  for (const auto& f : files) {
    const fs::path p = dir / f.key.substr(1);
    wanted.insert(p);
    if (!write_if_changed(p, f.bytes)) return false;
  }
  std::error_code ec;
  std::vector<fs::path> stale;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && !wanted.contains(it->path())) stale.push_back(it->path());
  }
  for (const auto& p : stale) fs::remove(p, ec);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: embed_assets <dist dir> <output .cpp> <copy dir> [<window icon .png>]\n");
    return 2;
  }
  std::string icon;
  if (argc == 5) {
    auto bytes = read_file(argv[4]);
    if (!bytes || !bytes->starts_with("\x89PNG\r\n\x1a\n")) {
      std::fprintf(stderr, "embed_assets: %s is not a readable PNG file\n", argv[4]);
      return 1;
    }
    icon = std::move(*bytes);
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "embed_assets: libsodium could not start\n");
    return 1;
  }
  const fs::path dist = argv[1];
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    std::fprintf(stderr, "embed_assets: %s does not exist: build the front end first (npm run build in ui/)\n",
                 dist.c_str());
    return 1;
  }
  // Another build may be rewriting the folder right now: wait for a
  // consistent set rather than embedding half of one.
  std::vector<File> files;
  std::vector<std::string> missing;
  for (int attempt = 0;; ++attempt) {
    auto read = read_dist(dist);
    if (read) {
      files = std::move(*read);
      missing = missing_references(files);
      if (missing.empty() && !files.empty()) break;
    }
    if (attempt == 30) {
      std::fprintf(stderr, "embed_assets: %s is incomplete:", dist.c_str());
      for (const auto& m : missing) std::fprintf(stderr, " %s", m.c_str());
      if (files.empty()) std::fprintf(stderr, " no files");
      std::fprintf(stderr, "\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!write_copy(argv[3], files) || !write_if_changed(argv[2], generate(files, icon))) {
    std::fprintf(stderr, "embed_assets: could not write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
