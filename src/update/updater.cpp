/*
 * Implements the updater's blocking steps over one configured HTTP client. check_for_update
 * fetches and parses the manifest and keeps a record only when its version is newer.
 * download_archive streams that record's archive into a fresh temporary file owned by a TempFile,
 * and verify_archive checks the file's signature against the configured public key. Both fetches
 * are built by updater_request with the same User-Agent, redirects, timeouts and a per-request
 * body cap, and transfer_error turns their transport failures into user-facing text. Callers run
 * check, download and verify in that order, passing the record from the first to the other two.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/app_config.hpp"
#include "store/app_state.hpp"
#include "store/version.hpp"
#include "support/files.hpp"
#include "update/minisign.hpp"

namespace fs = std::filesystem;

namespace update {
namespace {

// Only exact multiples of 1 MiB get the short form: 512 << 20 gives "512 MiB", while 1,500,000
// gives "1500000 bytes".
std::string size_text(uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The user-facing text of a transfer that failed before a usable answer.
support::Error transfer_error(const UpdaterConfig& config, const support::HttpError& err, const std::string& what,
                              uint64_t limit) {
  using K = support::HttpErrorKind;
  // Stalled reports the configured stall time and TooLarge the cap the request used. Connect names
  // the server rather than `what`, and every other kind falls back to the client's own message.
  switch (err.kind) {
    case K::Stalled:
      return support::Error(what + " made no progress for " + std::to_string(config.stall_timeout.count()) + " s");
    case K::TooLarge:
      return support::Error(what + " is larger than the " + size_text(limit) + " allowed");
    case K::Connect:
      return support::Error("could not reach the update server: " + err.message);
    default:
      return support::Error(what + " failed: " + err.message);
  }
}

// Any 2xx counts; 3xx never reaches here as a final status because updater_request follows
// redirects.
bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace

UpdaterConfig default_updater_config() {
  UpdaterConfig c;
  const auto& cfg = support::config();
  c.endpoint = cfg.updater_endpoint;
  c.public_key = cfg.updater_pubkey;
  c.current_version = cfg.version;
  // Once the application state is registered its HTTP client is used; before that, one
  // function-local client built on first use serves every call.
  if (auto st = store::app_state()) {
    c.http = st->http_client;
  } else {
    static const support::HttpClient shared;
    c.http = shared;
  }
  return c;
}

std::string user_agent(const UpdaterConfig& config) { return "quillora-updater/" + config.current_version; }

namespace {

// A GET of the updater's own: its User-Agent, redirects followed, its time
// limits and a cap on the body.
support::HttpRequest updater_request(const UpdaterConfig& config, std::string url, std::string accept,
                                     uint64_t max_body_bytes) {
  support::HttpRequest req;
  req.url = std::move(url);
  req.headers = {{"Accept", std::move(accept)}, {"User-Agent", user_agent(config)}};
  req.follow_redirects = true;
  req.stall_timeout = config.stall_timeout;
  req.connect_timeout = config.connect_timeout;
  req.max_body_bytes = max_body_bytes;
  return req;
}

}  // namespace

// A code without a known phrase yields just the number, e.g. "599".
std::string status_text(long status) {
  const auto phrase = support::reason_phrase(status);
  return std::to_string(status) + (phrase ? " " + std::string(*phrase) : std::string());
}

support::Result<std::optional<UpdateRecord>> check_for_update(const UpdaterConfig& config) {
  support::HttpRequest req = updater_request(config, config.endpoint, "application/json", config.max_manifest_bytes);
  auto resp = config.http.send(req);
  // The manifest cap is passed so a TooLarge failure names it ("1 MiB" by default).
  if (!resp) return std::unexpected(transfer_error(config, resp.error(), "the update check", config.max_manifest_bytes));
  if (!success(resp->status))
    return support::fail("could not fetch the update manifest: the server answered " + status_text(resp->status));

  auto record = parse_manifest(resp->body, config.targets);
  if (!record) return std::unexpected(record.error());
  // An equal or older manifest version is not an error: the answer is an empty optional.
  if (store::compare_versions(record->version, config.current_version) <= 0) return std::nullopt;
  return std::optional<UpdateRecord>(std::move(*record));
}

// The self-check stops a self-move from unlinking the file this object still owns; otherwise the
// current file is removed before the other's path is taken over.
TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

support::Result<TempFile> download_archive(const UpdaterConfig& config, const UpdateRecord& record,
                                           const fs::path& temp_dir, const DownloadProgress& progress) {
  // The suffix length 7 passed to mkostemps is the length of ".tar.gz", so only the six X's are
  // replaced and the extension stays.
  std::string name = (temp_dir / "quillora-update-XXXXXX.tar.gz").string();
  const int fd = ::mkostemps(name.data(), 7, O_CLOEXEC);
  if (fd < 0)
    return support::fail("could not create the update download in " + temp_dir.string() + ": " +
                         support::os_error_text(errno));
  // Owning the path right away means every later failing return removes the partial download.
  TempFile file{fs::path(name)};

  long bad_status = 0;
  int write_errno = 0;
  support::HttpRequest req =
      updater_request(config, record.url, "application/octet-stream", config.max_archive_bytes);
  // Rejecting a non-2xx status here stops the transfer before any body is written; the status is
  // kept for the message.
  req.on_response = [&](long status, std::optional<uint64_t>) {
    if (success(status)) return true;
    bad_status = status;
    return false;
  };
  // Loops because write may take only part of a chunk; EINTR retries, and any other error aborts
  // the transfer by returning false.
  req.on_data = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  if (progress) req.on_progress = progress;

  auto resp = config.http.send(req);
  const int close_rc = ::close(fd);
  // errno is saved right after close, before later calls can change it.
  const int close_errno = errno;
  // The callback's causes are checked before `resp`, so an aborted transfer reports the bad status
  // or write error rather than the client's abort error. A close failure counts only when
  // everything else succeeded.
  if (bad_status) return support::fail("Download request failed with status: " + status_text(bad_status));
  if (write_errno)
    return support::fail("could not write the update download: " + support::os_error_text(write_errno));
  if (!resp) return std::unexpected(transfer_error(config, resp.error(), "the update download", config.max_archive_bytes));
  if (!success(resp->status))
    return support::fail("Download request failed with status: " + status_text(resp->status));
  if (close_rc != 0)
    return support::fail("could not write the update download: " + support::os_error_text(close_errno));
  return file;
}

support::Result<void> verify_archive(const UpdaterConfig& config, const UpdateRecord& record,
                                     const fs::path& archive) {
  // Both the key and the signature must parse before the file is read; the first parse error is
  // returned as is.
  auto key = parse_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_signature(record.signature);
  if (!sig) return std::unexpected(sig.error());
  return verify_file(*key, *sig, archive);
}

}  // namespace update
