#include "platform/hotkey_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "support/log.hpp"

namespace platform {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

class SocketServer final : public HotkeyCommandServer {
 public:
  SocketServer(int listen_fd, int lock_fd, int wake_fd, HotkeyCommandSink sink)
      : listen_(listen_fd), lock_(lock_fd), wake_(wake_fd), sink_(std::move(sink)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SocketServer() override {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
    thread_.join();
    close(listen_);
    close(wake_);
    close(lock_);  // the next copy may take over
  }

 private:
  void run() {
    while (true) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        support::log("hotkey", "waiting for hotkey commands failed: " + errno_text(errno));
        return;
      }
      if (fds[1].revents) return;
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      close(fd);
    }
  }

  void serve(int fd) {
    // The folder is the user's alone; the peer's user is checked all the same.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != geteuid()) {
      support::log("hotkey", "a hotkey command from another user was refused");
      return;
    }
    // A client that connects and says nothing must not hold up the next key.
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    unsigned char buf[hotkey_wire::kMessageSize + 1];
    const ssize_t got = recv(fd, buf, sizeof buf, 0);
    const auto message = got > 0 ? hotkey_wire::decode(buf, static_cast<size_t>(got)) : std::nullopt;
    if (!message) {
      if (got > 0) support::log("hotkey", "a malformed hotkey command was refused");
      const unsigned char no = hotkey_wire::kRefused;
      [[maybe_unused]] auto n = send(fd, &no, 1, MSG_NOSIGNAL);
      return;
    }
    sink_(message->command, message->stamp_ns);
    const unsigned char yes = hotkey_wire::kTaken;
    [[maybe_unused]] auto n = send(fd, &yes, 1, MSG_NOSIGNAL);
  }

  int listen_, lock_, wake_;
  HotkeyCommandSink sink_;
  std::thread thread_;
};

// Closes what it holds unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

support::Result<std::unique_ptr<HotkeyCommandServer>> serve_hotkey_commands(const std::string& identifier,
                                                                            HotkeyCommandSink sink) {
  char folder[sizeof(sockaddr_un{}.sun_path) + 16];
  if (!hotkey_wire::folder_path(identifier.c_str(), folder, sizeof folder)) {
    return support::fail("XDG_RUNTIME_DIR is not set to a usable folder");
  }
  if (mkdir(folder, 0700) != 0 && errno != EEXIST) {
    return support::fail(std::string("cannot make ") + folder + ": " + errno_text(errno));
  }
  struct stat st{};
  if (lstat(folder, &st) != 0) return support::fail(std::string("cannot look at ") + folder + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return support::fail(std::string(folder) + " is not a folder of this user's alone");
  }
  const std::string dir(folder);
  Fd lock{open((dir + "/" + hotkey_wire::kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (lock.fd < 0) return support::fail("cannot open the hotkey lock in " + dir + ": " + errno_text(errno));
  if (flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    return support::fail(errno == EWOULDBLOCK ? "another copy of Quillora takes the hotkey commands"
                                              : "cannot lock " + dir + ": " + errno_text(errno));
  }
  // Under the lock a socket file left there is a stopped copy's.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir + "/" + hotkey_wire::kSocketName;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return support::fail("cannot remove the old " + path + ": " + errno_text(errno));
  }
  Fd sock{socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return support::fail("cannot make a socket: " + errno_text(errno));
  if (bind(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return support::fail("cannot listen on " + path + ": " + errno_text(errno));
  }
  if (chmod(path.c_str(), 0600) != 0 || listen(sock.fd, 16) != 0) {
    return support::fail("cannot listen on " + path + ": " + errno_text(errno));
  }
  Fd wake{eventfd(0, EFD_CLOEXEC)};
  if (wake.fd < 0) return support::fail("cannot make an event descriptor: " + errno_text(errno));
  return std::unique_ptr<HotkeyCommandServer>(
      std::make_unique<SocketServer>(sock.release(), lock.release(), wake.release(), std::move(sink)));
}

support::Result<void> send_hotkey_command(const std::string& identifier, HotkeyCommand command, int64_t stamp_ns) {
  int error = 0;
  switch (hotkey_wire::send(identifier.c_str(), {command, stamp_ns}, 5000, &error)) {
    case hotkey_wire::SendResult::Taken: return {};
    case hotkey_wire::SendResult::NoRuntimeDir:
      return support::fail("XDG_RUNTIME_DIR is not set to a usable folder, so Quillora cannot be reached");
    case hotkey_wire::SendResult::NotRunning: return support::fail("Quillora is not running");
    case hotkey_wire::SendResult::Refused: return support::fail("the running Quillora refused the command");
    case hotkey_wire::SendResult::NoAnswer: break;
  }
  return support::fail("the running Quillora did not answer" + (error ? ": " + errno_text(error) : std::string()));
}

}  // namespace platform
