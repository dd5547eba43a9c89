// The embedded front end: every file of the front-end build is in the
// executable and comes back byte for byte; lookups are by exact path.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using shell::assets::EmbeddedFile;
using shell::assets::EmbeddedSet;

// The front-end build's output on disk, as the page tests also load it.
const fs::path kBuilt = fs::path(QUILLORA_SOURCE_DIR) / "ui" / "dist";

// Walks ui/dist and turns each regular file into the key serve expects: a leading slash and the
// relative path with forward slashes, such as /assets/x.js. Folders themselves are skipped.
std::set<std::string> built_keys() {
  std::set<std::string> keys;
  for (const auto& e : fs::recursive_directory_iterator(kBuilt)) {
    if (e.is_regular_file()) keys.insert("/" + fs::relative(e.path(), kBuilt).generic_string());
  }
  return keys;
}

TEST(EmbeddedAssets, EveryBuiltFileIsServedByteForByte) {
  const auto keys = built_keys();
  ASSERT_FALSE(keys.empty());
  std::set<std::string> embedded;
  // The embedded paths must equal the built files exactly, with none missing and none extra.
  for (const auto& f : shell::assets::embedded().files) embedded.insert(std::string(f.path));
  EXPECT_EQ(embedded, keys);

  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    const auto r = shell::assets::serve(shell::assets::embedded(), key);
    ASSERT_EQ(r.status, 200);
    // key.substr(1) drops the leading slash, so the path joins under kBuilt instead of replacing
    // it as an absolute path would.
    EXPECT_EQ(r.body, testsupport::read_all(kBuilt / key.substr(1)));
  }
}

TEST(EmbeddedAssets, BothPagesAndAnIntactLogoAreThere) {
  const auto& set = shell::assets::embedded();
  for (const char* page : {"/index.html", "/overlay.html"}) {
    const auto r = shell::assets::serve(set, page);
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_EQ(r.content_type, "text/html") << page;
  }
  bool logo = false;
  for (const auto& f : set.files) {
    // Any PNG counts as the logo; the test fails only if the set holds none at all.
    if (!f.path.ends_with(".png")) continue;
    logo = true;
    const auto r = shell::assets::serve(set, f.path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "image/png");
    // The first eight served bytes must be the PNG signature, showing the stored data was decoded
    // correctly at its start.
    EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << f.path;
    // Stored compressed like every other file.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(f.data), f.size).substr(0, 8), r.body.substr(0, 8));
  }
  EXPECT_TRUE(logo);
}

TEST(EmbeddedAssets, TheWindowIconIsTheBundleIcon) {
  const auto icon_file = fs::path(QUILLORA_SOURCE_DIR) / "icons" / "32x32.png";
  const auto icon = shell::assets::embedded().window_icon;
  // When the source tree has no icon file, the embedded icon is expected to be empty.
  if (!fs::exists(icon_file)) {
    EXPECT_TRUE(icon.empty());
    return;
  }
  const std::string bytes(reinterpret_cast<const char*>(icon.data()), icon.size());
  EXPECT_EQ(bytes, testsupport::read_all(icon_file));
  ASSERT_GE(bytes.size(), 24u);
  // IHDR: 32 x 32.
  EXPECT_EQ(bytes.substr(16, 8), std::string("\0\0\0\x20\0\0\0\x20", 8));
}

TEST(EmbeddedAssets, OnlyExactPathsAreFound) {
  const auto& set = shell::assets::embedded();
  std::string a_script;
  for (const auto& f : set.files) {
    if (f.path.ends_with(".js")) a_script = std::string(f.path);
  }
  ASSERT_FALSE(a_script.empty());
  // Each path is one small change from a real one: a missing slash, different case, a trailing or
  // doubled slash, dot segments, percent escapes, a .map suffix or an embedded NUL. The last entry
  // keeps its NUL because its length of 12 is given explicitly.
  const std::string not_found[] = {
      "",
      "/",
      "index.html",
      "/index.htm",
      "/INDEX.HTML",
      "/index.html/",
      "//index.html",
      "/./index.html",
      "/assets/../index.html",
      "/%69ndex.html",
      "/index.html%00",
      "/assets/",
      a_script.substr(1),
      a_script + ".map",
      std::string("/index.html\0", 12),
  };
  for (const auto& path : not_found) {
    SCOPED_TRACE(path);
    const auto r = shell::assets::serve(set, path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not found");
    // find reports a miss as nullptr, and serve turns the same miss into a 404 with the text Not
    // found.
    EXPECT_EQ(shell::assets::find(set, path), nullptr);
  }
}

TEST(EmbeddedAssets, ContentTypesComeFromTheExtension) {
  // Case is ignored, and only the text after the last dot of the last segment counts. So
  // /assets.d/file has no extension, and .tar.gz is read as the unlisted .gz.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/main-BEjdeCTh.js", "text/javascript"},
      {"/assets/main-BLsfffIn.css", "text/css"},
      {"/assets/logo-Y216YaZT.png", "image/png"},
      {"/assets/LOGO.PNG", "image/png"},
      {"/icon.svg", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/noextension", "application/octet-stream"},
      {"/assets.d/file", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(shell::assets::content_type(path), type) << path;
}

TEST(EmbeddedAssets, ADamagedEntryIsAServerErrorNotGarbage) {
  static const unsigned char garbage[] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02};
  // A record that claims a 100-byte file whose data cannot be decoded; the set holds only this
  // entry.
  const EmbeddedFile files[] = {{"/broken.js", garbage, sizeof garbage, 100}};
  const EmbeddedSet set{files, {}};
  EXPECT_FALSE(shell::assets::decompress(files[0]));
  const auto r = shell::assets::serve(set, "/broken.js");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal error");

  // A stream that decodes to fewer bytes than recorded is refused too.
  const auto& real = shell::assets::embedded().files.front();
  // Same data as a real entry but with plain_size one larger, so decoding ends one byte short of
  // the recorded size.
  const EmbeddedFile longer[] = {{real.path, real.data, real.size, real.plain_size + 1}};
  EXPECT_FALSE(shell::assets::decompress(longer[0]));
}

// The one built script whose name starts with `prefix`.
std::string script_named(const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& key : built_keys()) {
    const auto name = fs::path(key).filename().string();
    if (name.starts_with(prefix) && name.ends_with(".js")) found.push_back(key);
  }
  // Any count other than one fails the test here, yet the function still returns the first match,
  // or an empty string if there is none.
  EXPECT_EQ(found.size(), 1u) << prefix;
  return found.empty() ? std::string() : found.front();
}

std::string digest_of(const std::string& key) {
  const std::string bytes = testsupport::read_all(kBuilt / key.substr(1));
  unsigned char hash[crypto_hash_sha256_BYTES];
  // The SHA-256 of the built file, base64 with padding and quoted in the 'sha256-...' form of a
  // Content Security Policy hash source.
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // sodium_base64_ENCODED_LEN includes the closing NUL, so the buffer holds the 44 characters of a
  // 32-byte digest plus one more byte.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

TEST(EmbeddedAssets, ScriptDigestsAreOverlayBridgeAndMainScriptInThatOrder) {
  // sodium_init must succeed before any hashing; it returns 1 when already initialised, hence the
  // check for >= 0.
  ASSERT_GE(sodium_init(), 0);
  const std::vector<std::string> scripts = {script_named("overlay-"), script_named("event-"), script_named("main-")};
  std::vector<std::string> expected;
  for (const auto& key : scripts) expected.push_back(digest_of(key));
  const auto& embedded = shell::assets::embedded().script_digests;
  const std::vector<std::string> got(embedded.begin(), embedded.end());
  EXPECT_EQ(got, expected);
  // Each digest is 53 characters: 'sha256- is 8, the base64 of 32 bytes is 44, and the closing
  // quote is 1.
  for (const auto& d : got) EXPECT_EQ(d.size(), 53u) << d;
}

}  // namespace
