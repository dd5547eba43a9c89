/*
 * Blocks in the constructor until an exclusive flock on a per-port file in the temp directory is
 * held; closing the descriptor in the destructor ends the turn.
 */
#include "support/port_turn.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace testsupport {

PortTurn::PortTurn(int port) {
  const auto path = std::filesystem::temp_directory_path() / ("quillora-e2e-port-" + std::to_string(port) + ".lock");
  fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PortTurn::~PortTurn() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace testsupport
