#pragma once
// The updater: fetches the update manifest and compares versions, downloads
// the archive to a temporary file, and checks its minisign signature against
// the configured key. Every call blocks: run it from a task.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/http_client.hpp"
#include "update/manifest.hpp"

namespace update {

struct UpdaterConfig {
  std::string endpoint;         // the manifest's address
  std::string public_key;       // base64 of a minisign public-key file
  std::string current_version;  // what this build is
  std::vector<std::string> targets = platform_targets();
  support::HttpClient http;
  // A download (or manifest fetch) that receives nothing for this long ends.
  std::chrono::seconds stall_timeout{30};
  std::chrono::seconds connect_timeout{30};
  uint64_t max_archive_bytes = uint64_t{512} << 20;
  uint64_t max_manifest_bytes = uint64_t{1} << 20;
};

// The configuration of this build (endpoint, key and version from the
// application configuration) with the shared HTTP client once the
// application state is registered.
UpdaterConfig default_updater_config();

// The "User-Agent" of the updater's requests.
std::string user_agent(const UpdaterConfig& config);

// Fetches and reads the manifest. None when its version is not higher than
// the current one.
support::Result<std::optional<UpdateRecord>> check_for_update(const UpdaterConfig& config);

// A file removed when its owner goes away.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Bytes received so far and the length the response announced, after each
// chunk of the body.
using DownloadProgress = std::function<void(uint64_t downloaded, std::optional<uint64_t> total)>;

// Streams the record's archive into a new file in `temp_dir` (mode 0600).
// A status outside 200-299 fails with "Download request failed with status:
// 404 Not Found" before any body is kept.
support::Result<TempFile> download_archive(const UpdaterConfig& config, const UpdateRecord& record,
                                           const std::filesystem::path& temp_dir,
                                           const DownloadProgress& progress);

// Checks the downloaded archive against the record's signature and the
// configured key.
support::Result<void> verify_archive(const UpdaterConfig& config, const UpdateRecord& record,
                                     const std::filesystem::path& archive);

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long status);

}  // namespace update
