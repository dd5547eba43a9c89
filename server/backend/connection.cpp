#include "backend/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <utility>

namespace backend {
namespace {

thread_local int serving_socket = -1;

}  // namespace

ServingSocket::ServingSocket(int fd) : previous_(std::exchange(serving_socket, fd)) {}
ServingSocket::~ServingSocket() { serving_socket = previous_; }

std::function<bool()> client_gone_check() {
  const int fd = serving_socket;
  if (fd < 0) return [] { return false; };
  return [fd] {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    if (p.revents & POLLIN) {
      // Data from a client that pipelines its next request is not an end.
      char c;
      return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    return false;
  };
}

}  // namespace backend
