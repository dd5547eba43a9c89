#pragma once
// The one shared HTTP client (libcurl). Copies share one connection pool.
// `send` blocks the calling thread: call it from a task or the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

struct HttpPart {
  std::string name;
  std::string data;
  std::string filename;      // empty: a plain form field
  std::string content_type;  // empty: none given
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;               // sent as is when `parts` is empty
  std::vector<HttpPart> parts;    // multipart/form-data when not empty
  std::chrono::milliseconds timeout{0};          // whole request; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  // End the transfer when no byte arrives for this long; 0: never.
  std::chrono::seconds stall_timeout{0};
  // Refuse bodies larger than this (by length or as they arrive); 0: no limit.
  uint64_t max_body_bytes = 0;
  bool follow_redirects = false;
  // When set, the body is handed over in pieces instead of kept; returning
  // false ends the transfer with HttpErrorKind::Aborted.
  std::function<bool(std::string_view)> on_data;
  // Called as bytes arrive: received so far and the length when announced.
  std::function<void(uint64_t, std::optional<uint64_t>)> on_progress;
  // Called once before the first body byte with the final response's status
  // and announced length; returning false ends the transfer (Aborted), so a
  // streamed download never keeps an error page.
  std::function<bool(long status, std::optional<uint64_t> length)> on_response;
};

// The standard reason phrase of a status ("Not Found" for 404); none for a
// code without one.
std::optional<std::string_view> reason_phrase(long status);

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;
  std::optional<uint64_t> content_length;
  uint64_t received = 0;  // body bytes received

  // First header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind {
  Connect,   // DNS, refused, unreachable, TLS
  Timeout,   // the whole-request time limit
  Stalled,   // no progress for stall_timeout
  TooLarge,  // over max_body_bytes
  Aborted,   // on_data said stop
  Transfer,  // the connection broke mid-way (cut-off body and the like)
  Other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;  // libcurl's text
  long status = 0;      // of the answer whose headers arrived before the failure; 0: none
};

class HttpClient {
 public:
  HttpClient();  // a new pool
  [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  // Percent-encodes `text` for a query value or form field.
  static std::string url_encode(std::string_view text);

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

}  // namespace support
