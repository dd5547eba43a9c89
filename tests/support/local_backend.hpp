#pragma once
// The built quillora-server on a fixed loopback port, for the end-to-end
// tests of an application copy whose back-end URL names that port. Tests
// that use the same port take turns: each server holds an exclusive lock on
// a file named for the port from before it starts until it has stopped, so
// ctest may start such tests side by side.
//
//   testsupport::LocalBackendServer server(kPort, support::config().backend_publishable_key);
//   ASSERT_TRUE(server.ok()) << server.error();
//   auto code = server.last_code("pat@example.com");
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/port_turn.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

class LocalBackendServer {
 public:
  LocalBackendServer(int port, std::string publishable_key);
  ~LocalBackendServer();
  LocalBackendServer(const LocalBackendServer&) = delete;
  LocalBackendServer& operator=(const LocalBackendServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string base_url() const;  // http://127.0.0.1:<port>
  const std::string& publishable_key() const { return key_; }
  const std::filesystem::path& data_dir() const { return data_.path(); }
  std::string log() const { return process_.log_text(); }
  void stop();

  // The last code the server e-mailed to `address` (lower case), waiting
  // for the first one when there is none yet.
  std::optional<std::string> last_code(const std::string& address,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  bool healthy() const;

  int port_;
  std::string key_;
  PortTurn turn_;  // first: the port is ours before the server starts, until it has stopped
  TempDir data_;
  TempDir log_dir_;
  ChildProcess process_;
  std::string error_;
};

}  // namespace testsupport
