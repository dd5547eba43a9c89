#pragma once
// The model files: download of a catalogue model with progress events to
// every window, and deletion. One download at a time in the whole process
// (DOWNLOAD_BUSY).
//
// Threads: download_model blocks for the whole transfer (run it on the
// blocking pool); delete_model waits for a model load in progress (the
// blocking pool too).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "speech/local_engine.hpp"
#include "speech/model_catalogue.hpp"
#include "support/error.hpp"
#include "support/http_client.hpp"

namespace speech {

// A progress event goes out when more than 2 MiB arrived since the last one.
inline constexpr uint64_t kProgressStep = 2u * 1024u * 1024u;

class ProgressThrottle {
 public:
  // True when `downloaded` is more than 2 MiB past the last event (which it
  // then becomes).
  bool should_emit(uint64_t downloaded);

 private:
  uint64_t last_ = 0;
};

// Sends `model-download` {id, downloaded, total} to every window.
void emit_model_download(std::string_view id, uint64_t downloaded, uint64_t total);

struct DownloadOptions {
  std::string base_url;  // the folder that serves ggml-<id>.bin
  // A transfer that brings no byte for this long is ended.
  std::chrono::seconds stall_limit{30};

  // The application's repository folder.
  static DownloadOptions from_config();
};

// True while a download runs.
bool download_busy();

// Downloads a catalogue model into `folder` through `ggml-<id>.part`; does
// nothing when it is already installed.
support::Result<void> download_model(const support::HttpClient& client, const ModelFolder& folder, std::string_view id,
                                     const DownloadOptions& options = DownloadOptions::from_config());

// Removes a catalogue model's file from `folder` (a missing file is fine) and
// empties `engine`'s model cache when it holds that model. Only catalogue ids
// are accepted: the id comes from the page and becomes part of a path.
support::Result<void> delete_model(LocalEngine& engine, const ModelFolder& folder, std::string_view id);

}  // namespace speech
