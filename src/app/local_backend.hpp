#pragma once
// An installed copy carries the local back end (quillora-server) beside its
// executable. When the configured back end is on the loopback address and
// nothing answers there, the application starts that server itself, the way
// ./scripts/run does, so an installed copy works without a terminal.
#include <filesystem>
#include <optional>
#include <string>

namespace app {

// The port of an http://127.0.0.1:<port> or http://localhost:<port> URL;
// none for any other URL.
std::optional<int> loopback_port(const std::string& url);

enum class LocalBackend {
  NotLocal,      // the back end is not on the loopback address
  NoServer,      // no quillora-server beside the executable
  Running,       // one already answers on the port
  PortTaken,     // something else answers there; left alone
  Started,       // started now and answering
  NotAnswering,  // started, but it did not answer in time (see its log)
  StartFailed,
};

// Starts `server` for `backend_url` unless a quillora-server answers there;
// its output goes to `log_file` (its folder is made private). Waits a short
// while for it to answer, so the first requests find it.
LocalBackend ensure_local_backend(const std::string& backend_url, const std::filesystem::path& server,
                                  const std::filesystem::path& log_file);

// The above for this process: the server beside `executable`, logging into
// the server's own data folder.
void start_local_backend_beside(const std::string& backend_url, const std::filesystem::path& executable);

}  // namespace app
