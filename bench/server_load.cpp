// quillora-server under hostile load on loopback: the latency of /health and
// of a keyed request, alone and beside 500 idle connections, 40 trickling
// heads and 40 trickling bodies; then the server's memory over 20,000 mixed
// hostile requests and 8,000 refreshes of one session, and the time per
// refresh at the start and at the end.
// Run: build/<dir>/bench/bench_server_load [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
const std::string kKey = "sb_publishable_bench-load_0123456789ABCDEF";
int g_port = 0;

int connect_server() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// One request on its own connection; the status and body of the answer.
std::pair<int, std::string> exchange(const std::string& request, std::chrono::milliseconds wait = 10s) {
  const int fd = connect_server();
  if (fd < 0) return {-1, ""};
  send_all(fd, request);
  std::string got;
  char buf[65536];
  const auto until = Clock::now() + wait;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    const size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::string lower = got.substr(0, end);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (auto at = lower.find("content-length:"); at != std::string::npos)
      length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
    if (got.size() >= end + 4 + length) {
      ::close(fd);
      return {std::atoi(got.c_str() + 9), got.substr(end + 4, length)};
    }
  }
  ::close(fd);
  return {-1, got};
}

std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\napikey: " + kKey +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Figures {
  double p50 = 0, p99 = 0;
};

Figures latency(const std::string& request, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    exchange(request);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

size_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  return 0;
}

std::string member(const std::string& json, const std::string& name) {
  std::smatch m;
  if (std::regex_search(json, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return m[1];
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const auto dir = std::filesystem::temp_directory_path() / ("bench-server-load-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    g_port = ntohs(a.sin_port);
    ::close(fd);
  }
  const std::string exe = QUILLORA_SERVER;
  const std::string port_text = std::to_string(g_port), dir_text = dir.string();
  std::vector<const char*> args = {exe.c_str(), "--port", port_text.c_str(), "--data-dir", dir_text.c_str(),
                                   "--key", kKey.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, const_cast<char**>(args.data()), environ) != 0) return 1;
  for (int i = 0; i < 400 && exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 1s).first != 200; ++i)
    std::this_thread::sleep_for(25ms);

  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Keyed, and answered without a password hash (whose cost is its own).
  const std::string keyed = post("/auth/v1/token?grant_type=password", R"({"email":"a@b.co"})");
  const Figures quiet_health = latency(health, rounds), quiet_keyed = latency(keyed, rounds);

  std::vector<int> held;
  for (int i = 0; i < 500; ++i) held.push_back(connect_server());
  std::vector<int> heads, bodies;
  for (int i = 0; i < 40; ++i) {
    heads.push_back(connect_server());
    send_all(heads.back(), "POST /auth/v1/signup HTTP/1.1\r\n");
    bodies.push_back(connect_server());
    send_all(bodies.back(), "POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\napikey: " + kKey + "\r\nContent-Length: 8000\r\n\r\n");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int i = 0; !done; ++i) {
      for (size_t c = 0; c < heads.size(); ++c) {
        send_all(heads[c], "X-" + std::to_string(i) + ": a\r\n");
        send_all(bodies[c], "0123456789");
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  const Figures busy_health = latency(health, rounds), busy_keyed = latency(keyed, rounds);
  done = true;
  trickle.join();
  for (int fd : held) ::close(fd);
  for (int fd : heads) ::close(fd);
  for (int fd : bodies) ::close(fd);

  std::printf("latency (ms)            p50 quiet  p99 quiet  p50 loaded  p99 loaded  p99 ratio\n");
  std::printf("GET /health             %9.2f  %9.2f  %10.2f  %10.2f  %9.2f\n", quiet_health.p50, quiet_health.p99,
              busy_health.p50, busy_health.p99, busy_health.p99 / std::max(quiet_health.p99, 0.01));
  std::printf("keyed POST /token       %9.2f  %9.2f  %10.2f  %10.2f  %9.2f\n", quiet_keyed.p50, quiet_keyed.p99,
              busy_keyed.p50, busy_keyed.p99, busy_keyed.p99 / std::max(quiet_keyed.p99, 0.01));

  // Memory over hostile requests and refreshes.
  std::this_thread::sleep_for(300ms);
  const size_t idle_kib = rss_kib(pid);
  const std::string long_query(3500, 'q');
  for (int i = 0; i < 20000; ++i) {
    switch (i % 5) {
      case 0:
        exchange("GET /auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A1%2Fcb&code_challenge=" +
                 long_query + "&code_challenge_method=s256 HTTP/1.1\r\nHost: x\r\n\r\n");
        break;
      case 1: exchange("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n\r\n"); break;
      case 2: {
        std::string flood = "GET /health HTTP/1.1\r\nHost: x\r\n";
        for (int h = 0; h < 2000; ++h) flood += "a: b\r\n";
        exchange(flood + "\r\n");
        break;
      }
      case 3: exchange(keyed); break;
      case 4: exchange("POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\napikey: " + kKey + "\r\nContent-Length: 100000\r\n\r\n"); break;
    }
  }
  const size_t hostile_kib = rss_kib(pid);

  exchange(post("/auth/v1/signup", R"({"email":"bench@example.com","password":"password1"})"));
  std::string code;
  {
    std::ifstream in(dir / "outbox.txt");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::smatch m;
    if (std::regex_search(text, m, std::regex("code: ([0-9]{6})"))) code = m[1];
  }
  auto verified = exchange(post("/auth/v1/verify", R"({"email":"bench@example.com","type":"signup","token":")" + code + "\"}"));
  std::string refresh = member(verified.second, "refresh_token");
  double first_ms = 0, last_ms = 0;
  for (int i = 0; i < 8000 && !refresh.empty(); ++i) {
    const auto t0 = Clock::now();
    auto r = exchange(post("/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":")" + refresh + "\"}"));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (i < 500) first_ms += ms / 500;
    if (i >= 7500) last_ms += ms / 500;
    refresh = member(r.second, "refresh_token");
  }
  const size_t end_kib = rss_kib(pid);
  std::printf("memory (MiB)  idle %.1f  after 20,000 hostile %.1f  after 8,000 refreshes %.1f  growth %.1f\n",
              idle_kib / 1024.0, hostile_kib / 1024.0, end_kib / 1024.0, (double(end_kib) - idle_kib) / 1024.0);
  std::printf("refresh (ms)  first 500 %.2f  last 500 %.2f  ratio %.2f%s\n", first_ms, last_ms,
              last_ms / std::max(first_ms, 0.001), refresh.empty() ? "  (refresh chain broke)" : "");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
