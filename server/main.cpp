// quillora-server: a local stand-in for Quillora's hosted back end (accounts,
// profiles, transcription) on the loopback address, so that the application
// runs end to end on a machine with no hosted project.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/app_config.hpp"
#include "backend/event_server.hpp"
#include "backend/http_server.hpp"
#include "backend/local_transcriber.hpp"
#include "backend/routes.hpp"
#include "backend/service.hpp"
#include "platform/paths.hpp"
#include "support/log.hpp"

namespace {

// How long a stop waits for the requests being answered: a stopping
// server is gone within a second.
constexpr std::chrono::milliseconds kStopBound{800};

// The port of an http://127.0.0.1:<port> or http://localhost:<port> URL.
int port_of(const std::string& url) {
  for (std::string_view origin : {"http://127.0.0.1:", "http://localhost:"}) {
    if (url.starts_with(origin)) return std::atoi(url.c_str() + origin.size());
  }
  return 0;
}

int usage(const char* why) {
  std::cerr << "quillora-server: " << why << "\n"
            << "usage: quillora-server [--port N] [--data-dir DIR] [--key PUBLISHABLE_KEY]\n"
               "  --port      port on 127.0.0.1 (default: the port of the configured back-end URL)\n"
               "  --data-dir  where users, sessions, the signing key and the outbox live\n"
               "              (default: $XDG_DATA_HOME/quillora-server)\n"
               "  --key       the publishable key every request must carry (default: the configured one)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken from a signalfd by a thread of ours, not
  // by a handler: stopping the server is not safe inside a handler. Blocked
  // before any thread starts, so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (stop_fd < 0) {
    std::cerr << "quillora-server: cannot wait for signals: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a browser that goes away must not end the server
  // Every connection is a descriptor: room for the connection limit.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 8192) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  const auto& config = support::config();
  int port = port_of(config.backend_url);
  std::string key = config.backend_publishable_key;
  std::filesystem::path data_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--port") {
      const char* v = value();
      if (!v) return usage("--port needs a value");
      port = std::atoi(v);
    } else if (arg == "--data-dir") {
      const char* v = value();
      if (!v) return usage("--data-dir needs a value");
      data_dir = v;
    } else if (arg == "--key") {
      const char* v = value();
      if (!v) return usage("--key needs a value");
      key = v;
    } else {
      return usage("unknown argument");
    }
  }
  if (port <= 0 || port > 65535) return usage("no valid port (the configured back-end URL is not on loopback)");
  if (key.empty()) return usage("no publishable key");
  if (data_dir.empty()) {
    auto home = platform::data_dir("quillora-server");
    if (!home) {
      std::cerr << "quillora-server: " << home.error().chain() << "\n";
      return 1;
    }
    data_dir = *home;
  }

  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  backend::Options options;
  options.publishable_key = key;
  options.issuer = base_url;
  options.data_dir = data_dir;
  auto service = backend::Service::open(options);
  if (!service) {
    std::cerr << "quillora-server: " << service.error().chain() << "\n";
    return 1;
  }

  // Transcription uses a model of this server's own, else the application's.
  std::vector<speech::ModelFolder> model_folders = {{.dir = data_dir / "models"}};
  if (auto app_data = platform::data_dir(config.identifier)) model_folders.push_back({.dir = *app_data / "models"});
  backend::RouteOptions routes;
  routes.transcribe = backend::make_local_transcriber(model_folders, {.preload = true});

  auto shared_service = std::shared_ptr<backend::Service>(std::move(*service));
  backend::HttpServer routes_server;
  backend::mount_routes(routes_server, shared_service, routes);
  backend::EventServer server(routes_server, backend::head_check(shared_service, true));
  // Loopback only: the service is for this machine's user.
  if (!server.start("127.0.0.1", port)) {
    std::cerr << "quillora-server: cannot listen on 127.0.0.1:" << port << " (in use?)\n";
    return 1;
  }
  support::log("server", "listening on " + base_url + ", data in " + data_dir.string());
  signalfd_siginfo info{};
  while (::read(stop_fd, &info, sizeof info) < 0 && errno == EINTR) {
  }
  if (const size_t left = server.stop_within(kStopBound)) {
    // The engine looks at its stop request only between encoder passes,
    // which can take seconds, so a run still going now is left behind.
    // Ending without unwinding is safe: every stored change is its own
    // SQLite transaction in WAL mode, committed (fully synced) before it is
    // answered, so an end here loses no answered change, and one cut short
    // is rolled back at the next open, as after a kill.
    support::log("server", "stopped; " + std::to_string(left) + " request(s) still running were answered 503 and cut short");
    // The data file alone then holds the data, as after a full stop.
    shared_service->checkpoint();
    std::fflush(nullptr);
    ::_exit(0);
  }
  support::log("server", "stopped");
  return 0;
}
