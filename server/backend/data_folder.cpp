/*
 * Makes the data folder and holds an exclusive lock on a file inside it, and appends to files
 * without following links or blocking. take() creates the folder, opens the lock file, checks that
 * it is a regular file, then tries a non-blocking flock. If another process holds the lock, it
 * reads that process's id from the file for the error. If it gets the lock, it writes its own id
 * there. The lock lasts while the FolderLock keeps the descriptor open.
 */
#include "backend/data_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "support/files.hpp"

namespace backend {

namespace {

constexpr const char* kLockName = "server.lock";

support::Result<void> make_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  // An existing directory is accepted as it is. Errors while making the parents are ignored,
  // because a failing mkdir reports them.
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  // mkdir's mode is masked by the umask, which can only take bits away.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return support::fail("could not create " + dir.string() + ": " + support::os_error_text(errno));
  return {};
}

}  // namespace

support::Result<std::unique_ptr<FolderLock>> FolderLock::take(const std::filesystem::path& dir) {
  if (auto made = make_folder(dir); !made) return std::unexpected(made.error());
  const auto path = dir / kLockName;
  // O_NONBLOCK keeps open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link as the
  // last part of the path.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return support::fail("could not open " + path.string() + ": " + support::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return support::fail(path.string() + " is not a regular file");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    std::string holder;
    char buf[32];
    // Reads at most 31 bytes of the holder's id, leaving room in the buffer.
    if (const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0); n > 0) holder.assign(buf, static_cast<size_t>(n));
    ::close(fd);
    if (why != EWOULDBLOCK) return support::fail("could not lock " + path.string() + ": " + support::os_error_text(why));
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    return support::fail(dir.string() + " is in use by another quillora-server" +
                         (holder.empty() ? std::string() : " (process " + holder + ")"));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first means a shorter id leaves no old digits behind, for example "987\n" written
  // over "12345\n".
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int why = errno;
    ::close(fd);
    return support::fail("could not write " + path.string() + ": " + support::os_error_text(why));
  }
  return std::unique_ptr<FolderLock>(new FolderLock(fd));
}

// Closing the descriptor releases the flock.
FolderLock::~FolderLock() { ::close(fd_); }

support::Result<void> append_line(const std::filesystem::path& path, const std::string& line) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
  if (fd < 0) return support::fail(support::os_error_text(errno));
  struct stat st {};
  support::Result<void> result;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = support::fail("not a regular file");
  } else {
    std::string_view left = line;
    // Partial writes loop until the whole line is written, and EINTR retries the write.
    while (!left.empty()) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        result = support::fail(support::os_error_text(errno));
        break;
      }
      left.remove_prefix(static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return result;
}

}  // namespace backend
