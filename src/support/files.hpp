#pragma once
// Whole-file reads and atomic whole-file writes.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support {

// Writes `bytes` to `path` atomically: parent folders are created, a temporary
// file in the same folder is created with mode 0600, written, flushed to disk
// and renamed over `path`. A crash leaves either the old or the new file, never
// a part; the file is never readable by others, not even for a moment.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Far above any real data file of ours (a full history is a few MiB).
inline constexpr size_t kDataFileCap = size_t{256} << 20;

// The whole file as bytes. Only a regular file is read, and only up to
// `max_bytes`: a directory, FIFO, socket or device (or a link to one) and a
// larger file are errors. Opening never blocks.
Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes = kDataFileCap);

// The whole file, which must be valid UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path, size_t max_bytes = kDataFileCap);

// Renames a file that exists but could not be used to
// "<name>.unreadable-<ms since epoch>" so that the next write does not destroy
// what the user had, and says so on stderr under `component`. Fails when the
// file exists and cannot be renamed.
Result<void> keep_aside(const std::filesystem::path& path, std::string_view component);

// Notes that `path` exists but could not be used when it was loaded; the next
// write_file_atomic to it first keeps it aside (see keep_aside).
void note_unusable(const std::filesystem::path& path, std::string_view component);

// Keeps `path` aside if it was noted as unusable. When the rename fails the
// note stays and the failure is returned: the caller must then neither replace
// nor remove the file. write_file_atomic calls it first.
Result<void> keep_unusable_aside(const std::filesystem::path& path);

// The operating system's text for an errno value.
std::string os_error_text(int err);

}  // namespace support
