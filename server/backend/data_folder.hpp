#pragma once
// The server's data folder: made the user's alone, and held by one server
// at a time (a lock on a file in it, named with the holder's process id).
#include <filesystem>
#include <memory>
#include <string>

#include "support/error.hpp"

namespace backend {

class FolderLock {
 public:
  // Creates the folder (0700) when it is missing, then locks it. Another
  // server holding it is an error that names its process.
  static support::Result<std::unique_ptr<FolderLock>> take(const std::filesystem::path& dir);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// Appends to a regular file in the folder (made 0600 if missing), never
// through a symbolic link and never waiting on a FIFO.
support::Result<void> append_line(const std::filesystem::path& path, const std::string& line);

}  // namespace backend
