/*
 * Runs each accepted connection in place of cpp-httplib's own loop, bounding every request's read
 * as a whole. process_and_close_socket waits for each keep-alive request's first byte with
 * wait_readable, then reads it through a BoundedStream whose deadline and byte budget cover the
 * entire request, however slowly the bytes arrive. Both check the shared listener socket svr_sock_
 * in slices of at most 100 ms, and INVALID_SOCKET there makes every wait and read give up.
 * answer_bytes runs the same process_request over a MemoryStream, so a request given as bytes
 * meets every mounted route.
 */
#include "backend/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend/connection.hpp"

namespace backend {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kWorkers = 32;
// A request's byte budget is payload_max_length_ plus this; a 10 MiB payload limit allows 11 MiB
// for the request line, headers and body together.
constexpr size_t kHeadAllowance = 1 << 20;  // request line and headers, beyond the body limit

// Waits until `fd` has something to read (or was closed), in short slices so
// that a stopping server is noticed; false when `until` passes first.
bool wait_readable(int fd, Clock::time_point until, const std::atomic<socket_t>& listener) {
  // Each slice is clamped to 1–100 ms: 250 ms left polls 100, 100, then 50. The floor of 1 keeps a
  // sub-millisecond remainder from spinning on a zero timeout.
  for (;;) {
    if (listener == INVALID_SOCKET) return false;
    const auto now = Clock::now();
    if (now >= until) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 100)));
    if (ready > 0) return true;
    // An interrupted poll, or one that times out within its slice, goes round again; any other
    // error gives up.
    if (ready < 0 && errno != EINTR) return false;
  }
}

// On a failed getpeername/getsockname, ip and port are left as the caller passed them.
void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  // For a family other than IPv4 or IPv6, text stays zeroed, so ip becomes empty and port is
  // unchanged.
  ip = text;
}

// One request on a connection: reads end at the deadline or after `budget`
// bytes, whatever pace the client keeps, and when the server stops.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(int fd, Clock::time_point deadline, size_t budget, std::chrono::milliseconds write_timeout,
                const std::atomic<socket_t>& listener)
      : fd_(fd), deadline_(deadline), budget_(budget), write_timeout_(write_timeout), listener_(listener) {}

  // Bytes still buffered count as readable without polling; otherwise it waits up to whatever
  // remains of the request's deadline, not a fixed time.
  bool is_readable() const override {
    if (pos_ < buffered_.size()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, millis_left()) > 0;
  }
  bool is_writable() const override {
    pollfd p{fd_, POLLOUT, 0};
    // Each write waits up to write_timeout_ on its own; only reads share the request deadline.
    return ::poll(&p, 1, static_cast<int>(write_timeout_.count())) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ >= buffered_.size()) {
      // Once the budget is spent, the next read fails, and the library ends the request.
      if (budget_ == 0) return -1;
      // The library reads request lines a byte at a time: fill a buffer.
      buffered_.resize(std::min<size_t>(sizeof chunk_, budget_));
      pos_ = 0;
      ssize_t n = -1;
      for (;;) {
        // The remaining time is recomputed each slice, so the deadline bounds the whole request
        // rather than each read.
        const int left = millis_left();
        if (left <= 0 || listener_ == INVALID_SOCKET) break;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, std::min(left, 100));
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0) break;
        n = ::recv(fd_, buffered_.data(), buffered_.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      // A closed peer returns 0; a passed deadline, a stopped server or a socket error returns -1.
      if (n <= 0) {
        buffered_.clear();
        return n == 0 ? 0 : -1;
      }
      buffered_.resize(static_cast<size_t>(n));
      // The budget is charged with the bytes actually received, not the size asked for.
      budget_ -= static_cast<size_t>(n);
    }
    // May hand back fewer bytes than asked for; the rest of the buffer serves later calls before
    // the socket is read again.
    const size_t take = std::min(size, buffered_.size() - pos_);
    std::memcpy(ptr, buffered_.data() + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      // A single send that may be partial; MSG_NOSIGNAL turns a write to a closed peer into an
      // error instead of SIGPIPE.
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  int millis_left() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    // Clamped to [0, 24 h] so the value fits poll's int timeout; 0 makes poll return at once.
    return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
  }

  int fd_;
  Clock::time_point deadline_;
  size_t budget_;
  std::chrono::milliseconds write_timeout_;
  const std::atomic<socket_t>& listener_;
  std::string buffered_;
  size_t pos_ = 0;
  char chunk_[16384];
};

// A request given as bytes; the answer is collected.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view in) : in_(in) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  // Returns 0 once the input is used up, which the library reads as the end of the connection.
  ssize_t read(char* ptr, size_t size) override {
    const size_t take = std::min(size, in_.size());
    std::memcpy(ptr, in_.data(), take);
    in_.remove_prefix(take);
    return static_cast<ssize_t>(take);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 54321;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  std::string take_output() { return std::move(out_); }

 private:
  // A view: the request bytes must outlive the stream, as they do for the length of answer_bytes.
  std::string_view in_;
  std::string out_;
};

}  // namespace

HttpServer::HttpServer() {
  // Swaps the library's task queue for a pool of kWorkers threads.
  new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  const ServingSocket serving(sock);  // for the handlers' client_gone_check
  bool ret = false;
  const auto write_timeout =
      std::chrono::milliseconds(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
  // Up to keep_alive_max_count_ requests per connection; with a count of 5, the fifth is processed
  // with close_connection set, because left is then 1.
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    // The first request may take the read time-out to start, later ones the
    // keep-alive time-out.
    const auto idle = left == keep_alive_max_count_
                          ? std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_)
                          : std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::seconds(keep_alive_timeout_sec_));
    // The request's read deadline starts only once its first byte is readable, so waiting for it
    // is bounded by the idle time-out instead.
    if (!wait_readable(sock, Clock::now() + idle, svr_sock_)) break;
    BoundedStream strm(sock, Clock::now() + read_limit_, payload_max_length_ + kHeadAllowance, write_timeout,
                       svr_sock_);
    bool connection_closed = false;
    ret = process_request(strm, left == 1, connection_closed, nullptr);
    // A failed request or one the library marked closing ends the loop; the socket is then always
    // shut down and closed here.
    if (!ret || connection_closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

std::string HttpServer::answer_bytes(std::string_view request) {
  MemoryStream strm(request);
  bool connection_closed = false;
  // close_connection is true, so only one request is read; whatever was written, error answers
  // included, is returned, and the result is ignored.
  process_request(strm, true, connection_closed, nullptr);
  return strm.take_output();
}

}  // namespace backend
