#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>

#include "support/files.hpp"

namespace platform {

support::Result<std::vector<std::string>> command_line() {
  auto text = support::read_file("/proc/self/cmdline");
  if (!text) return std::unexpected(text.error());
  return split_command_line(*text);
}

std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nul = text.find('\0');
    out.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return out;
}

void close_descriptors_on_exec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace platform
