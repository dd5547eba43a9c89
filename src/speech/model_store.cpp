/*
 * Downloads catalogue model files over HTTP and deletes them, reporting progress to all windows. A
 * download streams into a `.part` file beside the target and checks its size against the announced
 * length and the installed threshold; only then does it rename the file into place. One
 * process-wide flag lets a single download run at a time, and a guard clears it on every return.
 * Deletion goes through the engine, so the cached model is dropped and no load of it can start
 * while the file is removed.
 */
#include "speech/model_store.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "support/app_config.hpp"
#include "shell/events.hpp"
#include "speech/cloud_client.hpp"
#include "speech/local_engine.hpp"
#include "speech/model_catalogue.hpp"
#include "support/files.hpp"

namespace speech {
namespace {

// DOWNLOAD_BUSY
std::atomic<bool> g_download_busy{false};

// It is declared only after the flag was won, so a rejected second download never clears the first
// one's flag.
struct BusyGuard {
  ~BusyGuard() { g_download_busy = false; }
};

// Removes the partial file unless the download kept it.
struct PartFile {
  std::filesystem::path path;
  bool kept = false;
  ~PartFile() {
    std::error_code ec;
    if (!kept) std::filesystem::remove(path, ec);
  }
};

struct FileCloser {
  std::FILE* f = nullptr;
  ~FileCloser() {
    if (f) std::fclose(f);
  }
};

std::string unknown_model(std::string_view id) { return "Unknown model '" + std::string(id) + "'"; }

}  // namespace

// This emits only once more than kProgressStep bytes have arrived since the last emitted count,
// which keeps the event rate bounded however small the chunks are.
bool ProgressThrottle::should_emit(uint64_t downloaded) {
  if (downloaded - last_ <= kProgressStep) return false;
  last_ = downloaded;
  return true;
}

void emit_model_download(std::string_view id, uint64_t downloaded, uint64_t total) {
  nlohmann::ordered_json payload;
  payload["id"] = id;
  payload["downloaded"] = downloaded;
  payload["total"] = total;
  shell::emit(shell::kAllWindows, "model-download", payload);
}

DownloadOptions DownloadOptions::from_config() { return DownloadOptions{support::config().models_url}; }

bool download_busy() { return g_download_busy.load(); }

support::Result<void> download_model(const support::HttpClient& client, const ModelFolder& folder, std::string_view id,
                                     const DownloadOptions& options) {
  if (!find_model(id)) return support::fail(unknown_model(id));
  // An installed model returns success before the busy flag is tested, so repeating a finished
  // download succeeds even while another one runs.
  if (is_model_installed(folder, id)) return {};
  if (g_download_busy.exchange(true)) return support::fail("A download is already in progress");
  BusyGuard busy;

  auto target = model_file_path(folder, id);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  std::filesystem::create_directories(target->parent_path(), ec);
  if (ec) return support::fail(ec.message());
  std::filesystem::path part = *target;
  // For example, ggml-base.bin becomes ggml-base.part in the same folder, so the final rename
  // stays within one directory.
  part.replace_extension("part");
  // A failed download leaves no partial file behind (closed first, below).
  PartFile part_file{part};

  std::string url = options.base_url;
  // A base URL without a trailing slash gets one, so the file name is appended as a path segment.
  if (!url.empty() && url.back() != '/') url += '/';
  url += "ggml-" + std::string(id) + ".bin";

  // It is declared after part_file, so it is destroyed first and the partial file is closed before
  // it is removed.
  FileCloser file;
  uint64_t total = 0;
  uint64_t downloaded = 0;
  long error_status = 0;
  std::optional<std::string> file_error;
  ProgressThrottle throttle;
  auto open_part = [&]() -> bool {
    file.f = std::fopen(part.c_str(), "wb");
    if (!file.f) {
      file_error = support::os_error_text(errno);
      return false;
    }
    std::setvbuf(file.f, nullptr, _IOFBF, 8192);
    return true;
  };

  support::HttpRequest req;
  req.url = url;
  req.follow_redirects = true;
  req.stall_timeout = options.stall_limit;
  // Returning false aborts the transfer. The error status is kept so that it is reported ahead of
  // the transfer error the abort causes.
  req.on_response = [&](long status, std::optional<uint64_t> length) {
    if (status >= 400 && status <= 599) {
      error_status = status;
      return false;
    }
    total = length.value_or(0);
    return open_part();
  };
  req.on_data = [&](std::string_view piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), file.f) != piece.size()) {
      file_error = support::os_error_text(errno);
      return false;
    }
    downloaded += piece.size();
    if (throttle.should_emit(downloaded)) emit_model_download(id, downloaded, total);
    return true;
  };

  auto resp = client.send(req);
  // A status seen only on the final response is caught here too.
  if (resp && resp->status >= 400 && resp->status <= 599) error_status = resp->status;
  if (error_status) return support::fail("The model server answered " + status_line(error_status));
  if (file_error) return support::fail(*file_error);
  if (!resp) {
    switch (resp.error().kind) {
      case support::HttpErrorKind::Stalled:
        // A silent server would otherwise hold the busy flag for good.
        return support::fail("The download stopped: no data arrived for " +
                             std::to_string(options.stall_limit.count()) + " seconds. Please try again.");
      case support::HttpErrorKind::Transfer:
        // A body shorter than announced is judged as incomplete below; any
        // other broken transfer (no length announced, a read error) is no
        // end of the file, whatever its size.
        if (total != 0 && downloaded < total) break;
        return support::fail(resp.error().message);
      default:
        return support::fail(resp.error().message);
    }
  }
  if (!file.f) {
    // An answer without a body.
    if (resp) total = resp->content_length.value_or(0);
    if (!open_part()) return support::fail(*file_error);
  }
  const bool flushed = std::fflush(file.f) == 0;
  // errno is saved before fclose, which could overwrite it; when both calls fail, the flush error
  // is reported.
  const int flush_errno = errno;
  const bool closed = std::fclose(std::exchange(file.f, nullptr)) == 0;
  if (!flushed || !closed) return support::fail(support::os_error_text(flushed ? errno : flush_errno));

  // With 148,000,000 bytes announced and 100,000,000 received, the message reports 100 MB. A body
  // with no announced length must still reach the installed threshold.
  if ((total != 0 && total != downloaded) || downloaded < installed_threshold(folder, id)) {
    return support::fail("Download was incomplete (" + std::to_string(downloaded / 1'000'000) +
                         " MB received); please try again");
  }
  std::filesystem::rename(part, *target, ec);
  if (ec) return support::fail(ec.message());
  // This is set only after the rename, so any earlier failure removes the partial file.
  part_file.kept = true;
  // A final event with downloaded equal to total tells listeners that the download finished.
  emit_model_download(id, downloaded, downloaded);
  return {};
}

support::Result<void> delete_model(LocalEngine& engine, const ModelFolder& folder, std::string_view id) {
  if (!find_model(id)) return support::fail(unknown_model(id));
  return engine.with_model_dropped(id, [&]() -> support::Result<void> {
    auto path = model_file_path(folder, id);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // A missing file is no error for this call, so deleting an absent model succeeds.
    std::filesystem::remove(*path, ec);
    if (ec) return support::fail(ec.message());
    return {};
  });
}

}  // namespace speech
