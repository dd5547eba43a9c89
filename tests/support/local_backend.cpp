/*
 * Runs a quillora-server child on a locked port for tests, with its own data and log folders. The
 * constructor waits until /health answers and records a reason in error_ otherwise. last_code()
 * reads codes back from the outbox.txt file in the server's data folder.
 */
#include "support/local_backend.hpp"

#include <regex>
#include <thread>

#include "support/eventually.hpp"
#include "support/http_client.hpp"

namespace testsupport {

using namespace std::chrono_literals;

LocalBackendServer::LocalBackendServer(int port, std::string publishable_key)
    : port_(port), key_(std::move(publishable_key)), turn_(port) {
  // On failure no server is started and error_ holds the reason.
  if (!turn_.ok()) {
    error_ = "cannot lock port " + std::to_string(port);
    return;
  }
  process_ = ChildProcess({(std::filesystem::path(QUILLORA_BINARY_DIR) / "server/quillora-server").string(), "--port",
                           std::to_string(port), "--data-dir", data_.path().string(), "--key", key_},
                          {}, log_dir_.path() / "server.log");
  // Stops waiting as soon as the server answers or exits; healthy() is then checked again to tell
  // the two cases apart.
  if (!eventually([&] { return healthy() || !process_.running(); }, 20s, 50ms) || !healthy())
    error_ = "quillora-server did not come up on port " + std::to_string(port) + ": " + process_.log_text();
}

LocalBackendServer::~LocalBackendServer() { stop(); }

void LocalBackendServer::stop() { process_.stop(); }

std::string LocalBackendServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool LocalBackendServer::healthy() const {
  support::HttpClient client;
  support::HttpRequest r;
  r.url = base_url() + "/health";
  r.timeout = 1s;
  auto res = client.send(r);
  // The body must name quillora-server, so another service answering 200 on the port does not
  // count.
  return res && res->status == 200 && res->body.find("quillora-server") != std::string::npos;
}

std::optional<std::string> LocalBackendServer::last_code(const std::string& address,
                                                         std::chrono::milliseconds timeout) const {
  // Outbox lines: "<time>  to <address>  <what> code: <digits>".
  const std::regex line("  to " + std::regex_replace(address, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        "  [a-z -]+ code: ([0-9]+)");
  std::optional<std::string> code;
  eventually(
      [&] {
        const std::string outbox = read_all(data_.path() / "outbox.txt");
        // Keeps the last match, so the newest line wins: lines with codes 123456 then 654321 give
        // "654321". If nothing matches before the timeout, nullopt is returned.
        for (std::sregex_iterator it(outbox.begin(), outbox.end(), line), end; it != end; ++it) code = (*it)[1].str();
        return code.has_value();
      },
      timeout, 50ms);
  return code;
}

}  // namespace testsupport
