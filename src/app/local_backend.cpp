/*
 * Decides whether the configured back end lives on a loopback port, probes that port with a raw
 * HTTP GET /health, and starts quillora-server there as a detached process only when nothing
 * listens. The probe sorts the port into free, ours or taken. Spawning double-forks so the server
 * outlives this process, then the caller polls the probe until the server answers or five seconds
 * pass. Failures are logged and reported as LocalBackend values; nothing here throws.
 */
#include "app/local_backend.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/paths.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace fs = std::filesystem;

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

enum class Probe { Nothing, Ours, Other };

// One GET /health on 127.0.0.1:port. Refused: nothing listens. An answer that
// names quillora-server: ours. Anything else (another program, no answer
// within the time): taken.
Probe probe(int port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Without a socket the port cannot be judged, so it is reported as taken, which leaves it alone.
  if (fd < 0) return Probe::Other;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = Clock::now() + limit;
  // Each wait polls only for the time left before the one deadline, so connecting and reading
  // together stay within `limit`.
  auto wait = [&](short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(left)) == 1;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect that fails at once for any reason but EINPROGRESS, such as a refusal,
    // means nothing listens.
    if (errno != EINPROGRESS) return Probe::Nothing;
    if (!wait(POLLOUT)) return Probe::Other;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    // The pending connect ended with an error (usually a refusal), read through SO_ERROR.
    if (err != 0) return Probe::Nothing;
  }
  // HTTP/1.0 lets the server close the connection after its answer, which ends the read loop
  // below.
  const std::string request = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return Probe::Other;
  std::string answer;
  char buf[1024];
  // Reads until the peer closes, an error occurs, the time runs out or about 16 KiB have arrived;
  // the size check runs before each read, so up to 1023 more bytes can be taken.
  while (answer.size() < 16384 && wait(POLLIN)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer.find("quillora-server") != std::string::npos ? Probe::Ours : Probe::Other;
}

// Starts the server detached from this process: its own session, reparented
// to init by a double fork (no zombie left here when it ends), stdin from
// /dev/null, output to the log. Only async-signal-safe calls after fork.
bool spawn_detached(const fs::path& server, int port, const fs::path& log_file) {
  // The log is opened before forking and shared as the server's stdout and stderr; mode 0600
  // applies when it is created.
  const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    support::log("backend", "cannot open " + log_file.string() + ": " + support::os_error_text(errno));
    return false;
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::string program = server.string();
  std::string port_text = std::to_string(port);
  std::string port_flag = "--port";
  // The argument strings are built before fork because the child may only make async-signal-safe
  // calls, which rules out allocating.
  std::vector<char*> argv{program.data(), port_flag.data(), port_text.data(), nullptr};

  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    // The first child exits at once; the grandchild goes on in the new session and has no parent
    // here to wait for it.
    if (::fork() != 0) ::_exit(0);
    ::umask(077);
    // Exec keeps the signal mask and ignored dispositions, so both are reset to defaults before
    // the server starts.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(s, &dfl, nullptr);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::close_range(3, ~0U, 0);  // nothing of the application's stays open in the server
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // errno is saved right after fork, before the close calls below can change it.
  const int fork_errno = errno;
  ::close(log_fd);
  if (null_fd >= 0) ::close(null_fd);
  if (child < 0) {
    support::log("backend", "cannot start " + program + ": " + support::os_error_text(fork_errno));
    return false;
  }
  int status = 0;
  // Reaps the first child, which exits immediately, and retries when a signal interrupts the wait.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

std::optional<int> loopback_port(const std::string& url) {
  for (std::string_view origin : {"http://127.0.0.1:", "http://localhost:"}) {
    if (!url.starts_with(origin)) continue;
    int port = 0;
    size_t i = origin.size();
    for (; i < url.size() && url[i] >= '0' && url[i] <= '9' && port <= 65535; ++i) port = port * 10 + (url[i] - '0');
    // No digits, port 0 or a value above 65535 are refused, and anything after the digits other
    // than a path slash (such as "80abc") is refused as well.
    if (i == origin.size() || port < 1 || port > 65535) return std::nullopt;
    if (i < url.size() && url[i] != '/') return std::nullopt;
    return port;
  }
  return std::nullopt;
}

LocalBackend ensure_local_backend(const std::string& backend_url, const fs::path& server, const fs::path& log_file) {
  using namespace std::chrono_literals;
  const auto port = loopback_port(backend_url);
  if (!port) return LocalBackend::NotLocal;
  if (::access(server.c_str(), X_OK) != 0) return LocalBackend::NoServer;
  switch (probe(*port, 2s)) {
    case Probe::Ours: return LocalBackend::Running;
    case Probe::Other:
      support::log("backend", "port " + std::to_string(*port) + " is taken by another program; the local back end is not started");
      return LocalBackend::PortTaken;
    case Probe::Nothing: break;
  }
  std::error_code ec;
  // A failure to create the folder is ignored here; it shows up later when the log cannot be
  // opened.
  fs::create_directories(log_file.parent_path(), ec);
  ::chmod(log_file.parent_path().c_str(), 0700);  // the server keeps its users and keys there
  if (!spawn_detached(server, *port, log_file)) return LocalBackend::StartFailed;
  // It answers within a fraction of a second; the first requests of this
  // start (the session refresh) should find it.
  const auto deadline = Clock::now() + 5s;
  // Probes with a one-second limit, 50 ms apart, until five seconds after the spawn; a probe that
  // gets no answer yet just leads to another try.
  while (Clock::now() < deadline) {
    if (probe(*port, 1s) == Probe::Ours) {
      support::log("backend", "local back end started on http://127.0.0.1:" + std::to_string(*port));
      return LocalBackend::Started;
    }
    std::this_thread::sleep_for(50ms);
  }
  support::log("backend", "the local back end did not answer; see " + log_file.string());
  return LocalBackend::NotAnswering;
}

void start_local_backend_beside(const std::string& backend_url, const fs::path& executable) {
  if (!loopback_port(backend_url)) return;
  const fs::path server = executable.parent_path() / "quillora-server";
  if (::access(server.c_str(), X_OK) != 0) return;
  auto dir = platform::data_dir("quillora-server");
  if (!dir) return;
  (void)ensure_local_backend(backend_url, server, *dir / "server.log");
}

}  // namespace app
