/*
 * Reads whole files with a size cap and writes whole files so that a crash never leaves a partial
 * one, and keeps files that failed to load from being overwritten. A process-wide map, guarded by
 * one mutex, holds such paths: note_unusable adds a path, and write_file_atomic first calls
 * keep_unusable_aside, which renames the old file aside through keep_aside and only then drops the
 * note. read_text_file adds a UTF-8 check on top of read_file.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <system_error>

#include "support/log.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;

namespace support {

std::string os_error_text(int err) { return std::generic_category().message(err); }

namespace {

std::string temp_name(const fs::path& target) {
  // One generator per thread, so concurrent writers share no state; the O_EXCL open below turns a
  // name clash into an error instead of two writers sharing one temporary.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  // Sixteen hex digits fill the 17-byte buffer with its NUL; a target settings.json gets
  // ".settings.json.tmp-" plus those digits, a hidden name next to it.
  return "." + target.filename().string() + ".tmp-" + suffix;
}

}  // namespace

namespace {

std::mutex g_unusable_lock;
std::map<fs::path, std::string> g_unusable;  // path -> component

}  // namespace

void note_unusable(const fs::path& path, std::string_view component) {
  std::error_code ec;
  // A path that is gone has nothing left to protect, so it is not noted.
  if (!fs::exists(path, ec)) return;
  std::lock_guard lk(g_unusable_lock);
  g_unusable[path] = std::string(component);
}

Result<void> keep_unusable_aside(const fs::path& path) {
  // The lock is held across the rename, so two writers to one noted path cannot both try to keep
  // it aside.
  std::lock_guard lk(g_unusable_lock);
  auto it = g_unusable.find(path);
  if (it == g_unusable.end()) return {};
  // The note stays on failure, so every later write to this path tries the rename again and
  // refuses until it succeeds.
  if (auto kept = keep_aside(path, it->second); !kept) return kept;
  g_unusable.erase(it);
  return {};
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
  // Never write over a file the user had that could not be read.
  if (auto kept = keep_unusable_aside(path); !kept) return kept;
  std::error_code ec;
  // A bare file name has no parent, so the temporary and the directory sync below use the current
  // directory.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (path.has_parent_path()) {
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
  }
  const fs::path tmp = dir / temp_name(path);
  // The temporary sits in the target's own folder, so the rename below stays on one filesystem and
  // replaces the target in a single step.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  // Once the temporary exists, each failure closes and removes it, so no stray temporary is left.
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  };
  // The umask may have narrowed the mode further; make it exactly 0600.
  if (::fchmod(fd, 0600) != 0) return abandon(errno);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash just after it could leave
  // the new name pointing at an empty or partial file.
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened or synced is not an error: the new file is already in place.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> read_file(const fs::path& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  // Directories, FIFOs, sockets and devices (/dev/zero) are never data files.
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file");
  // A size of 0 skips this early check; the loop below still enforces the cap on what is read.
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > max_bytes) return fail("file too large");
  std::string data;
  // Files under /proc say 0 bytes and still hold text: read to the end.
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read: the cap holds for what is read.
    if (data.size() + static_cast<size_t>(n) > max_bytes) return fail("file too large");
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<std::string> read_text_file(const fs::path& path, size_t max_bytes) {
  auto data = read_file(path, max_bytes);
  if (!data) return data;
  if (!utf8_valid(*data)) return fail("stream did not contain valid UTF-8");
  return data;
}

Result<void> keep_aside(const fs::path& path, std::string_view component) {
  std::error_code ec;
  // Nothing at the path means nothing to lose, so this succeeds.
  if (!fs::exists(path, ec)) return {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  fs::path aside = path;
  // A file history.json kept aside at 1234 ms becomes history.json.unreadable-1234.
  aside += ".unreadable-" + std::to_string(ms);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    const std::string reason = os_error_text(errno);
    log(component, "could not keep the unreadable " + path.filename().string() + " aside, so it was not replaced: " +
                       reason);
    return fail("Couldn't keep the unreadable " + path.filename().string() + " aside: " + reason);
  }
  log(component, "kept the unreadable " + path.filename().string() + " as " + aside.filename().string());
  return {};
}

}  // namespace support
