#pragma once
// The HTTP server of the back end: cpp-httplib's, with each request's read
// bounded in time and bytes as a whole (the library bounds only each single
// read, so a client that trickles a byte at a time would hold a worker for
// ever), more workers than slow clients are likely to hold, and a way to
// answer a request given as bytes, without a socket, for fuzzing.
#include <chrono>
#include <string>
#include <string_view>

#include <httplib.h>

namespace backend {

class HttpServer : public httplib::Server {
 public:
  HttpServer();

  // Time from a request's first byte to the end of its body.
  void set_request_read_limit(std::chrono::milliseconds limit) { read_limit_ = limit; }

  // The bytes this server writes back for `request` (read as one connection
  // that ends after it), with all routes and handlers as mounted.
  std::string answer_bytes(std::string_view request);

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::chrono::milliseconds read_limit_{std::chrono::seconds(10)};
};

}  // namespace backend
