#pragma once
// A loopback stand-in for the product web site's update files: the manifest
// and the archives, served by cpp-httplib on an ephemeral port of 127.0.0.1.
// Files can be served without a length, with an error status, or stall
// part-way through.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct ServedFile {
  std::string body;
  int status = 200;
  bool send_length = true;       // false: chunked, no Content-Length
  size_t piece = 4096;           // bytes per write
  std::optional<size_t> stall_after;  // stop sending after this many bytes (until the server stops)
  std::string content_type = "application/octet-stream";
};

struct SeenRequest {
  std::string path;
  std::string accept;
  std::string user_agent;
};

class UpdateServer {
 public:
  // On `port` of 127.0.0.1, or a free one when 0.
  explicit UpdateServer(int port = 0);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port><path>"
  std::string url(std::string_view path) const;
  std::string manifest_url() const { return url("/updates/latest.json"); }

  // Serves `file` at `path`; an unknown path answers 404.
  void serve(const std::string& path, ServedFile file);
  void set_manifest(const std::string& json, int status = 200);

  std::vector<SeenRequest> requests() const;
  int count(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
