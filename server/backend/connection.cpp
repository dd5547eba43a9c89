#include "backend/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

namespace backend {
namespace {

thread_local int serving_socket = -1;
thread_local std::optional<std::chrono::steady_clock::time_point> serving_received;

}  // namespace

namespace {
std::atomic<bool> stopping{false};
}  // namespace

void set_server_stopping(bool on) { stopping = on; }
bool server_stopping() { return stopping; }

ServingSocket::ServingSocket(int fd, std::optional<std::chrono::steady_clock::time_point> received)
    : previous_(std::exchange(serving_socket, fd)), previous_received_(std::exchange(serving_received, received)) {}
ServingSocket::~ServingSocket() {
  serving_socket = previous_;
  serving_received = previous_received_;
}

std::chrono::steady_clock::time_point request_received() {
  return serving_received.value_or(std::chrono::steady_clock::now());
}

std::function<bool()> client_gone_check() {
  const int fd = serving_socket;
  if (fd < 0) return [] { return false; };
  return [fd, probed = std::make_shared<std::atomic<bool>>(false)] {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    bool ended = (p.revents & POLLRDHUP) != 0;
    if (!ended && (p.revents & POLLIN)) {
      // Data from a client that pipelines its next request is not an end.
      char c;
      ended = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    if (!ended) return false;
    // The client sends no more. It may still read (a half-close) or be gone:
    // an interim answer, which clients skip, tells them apart, since a
    // closed socket answers it with a reset.
    if (probed->exchange(true)) return false;
    static constexpr char kInterim[] = "HTTP/1.1 102 Processing\r\n\r\n";
    const ssize_t sent = send(fd, kInterim, sizeof kInterim - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent < 0 && (errno == EPIPE || errno == ECONNRESET);
  };
}

}  // namespace backend
