// quillora-server under hostile clients on loopback: idle and trickling
// connections beside live requests, header floods, bodies the route never
// takes, smuggled and pipelined requests, half-closed clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* kKey = "sb_publishable_hostile-test_0123456789ABCDEF";

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// What came back on `fd` until the server closed it or `wait` passed.
struct Received {
  std::string bytes;
  bool closed = false;
};

Received receive(int fd, std::chrono::milliseconds wait, size_t answers_wanted = SIZE_MAX);

// The complete answers in `bytes`, in order (1xx interim answers skipped).
std::vector<Answer> answers_in(std::string_view bytes) {
  std::vector<Answer> out;
  while (bytes.starts_with("HTTP/1.1 ")) {
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    Answer a;
    a.status = std::atoi(std::string(bytes.substr(9, 3)).c_str());
    a.head = std::string(bytes.substr(0, end));
    size_t length = 0;
    std::string lower = a.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    if (bytes.size() < end + 4 + length) break;
    a.body = std::string(bytes.substr(end + 4, length));
    bytes.remove_prefix(end + 4 + length);
    if (a.status >= 200) out.push_back(std::move(a));
  }
  return out;
}

Received receive(int fd, std::chrono::milliseconds wait, size_t answers_wanted) {
  Received r;
  const auto until = Clock::now() + wait;
  char buf[65536];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
    if (answers_in(r.bytes).size() >= answers_wanted) break;
  }
  return r;
}

std::string keyed_post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\napikey: " + kKey +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    start();
  }
  void start() {
    const std::string exe = std::string(QUILLORA_BINARY_DIR) + "/server/quillora-server";
    const std::string port_text = std::to_string(port);
    const std::string dir = data.path().string();
    const std::string log_path = (logs / "server.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<const char*> argv = {exe.c_str(), "--port", port_text.c_str(), "--data-dir", dir.c_str(),
                                     "--key",     kKey,     nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env_text.emplace_back(*e);
    env_text.push_back("XDG_DATA_HOME=" + logs.path().string());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, const_cast<char**>(argv.data()), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (const auto end = Clock::now() + testsupport::scaled(30s); Clock::now() < end;) {
      if (health() == 200) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "quillora-server did not start: " << log();
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  std::string log() const {
    std::ifstream in(logs / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // One request on a connection of its own; the first answer.
  Answer exchange(const std::string& request, std::chrono::milliseconds wait = testsupport::scaled(10s)) {
    const int fd = connect_to(port);
    if (fd < 0) return {};
    send_all(fd, request);
    auto got = receive(fd, wait, 1);
    ::close(fd);
    auto answers = answers_in(got.bytes);
    return answers.empty() ? Answer{} : answers[0];
  }
  int health() { return exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 1s).status; }

  // A confirmed account: the answer of its code's verification, which holds
  // the session's tokens.
  nlohmann::json confirmed(const std::string& email) {
    exchange(keyed_post("/auth/v1/signup", R"({"email":")" + email + R"(","password":"password1"})"));
    std::smatch m;
    const std::string text = log();
    if (!std::regex_search(text, m, std::regex("mail to " + email + ": sign-up code ([0-9]{6})"))) return {};
    auto verified = exchange(keyed_post("/auth/v1/verify", R"({"email":")" + email + R"(","type":"signup","token":")" +
                                                                m[1].str() + "\"}"));
    return nlohmann::json::parse(verified.body, nullptr, false);
  }

  size_t rss_bytes() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
  }

  testsupport::TempDir data;
  testsupport::TempDir logs;
  uint16_t port = 0;
  pid_t pid = -1;
};

// Connections that never finish their head, or trickle it or their body,
// hold no worker: live requests beside them are answered.
TEST_F(HostileClients, IdleAndTricklingConnectionsDoNotHoldUpLiveRequests) {
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::vector<int> heads, bodies;
  for (int i = 0; i < 40; ++i) {
    heads.push_back(connect_to(port));
    bodies.push_back(connect_to(port));
    ASSERT_GE(heads.back(), 0);
    ASSERT_GE(bodies.back(), 0);
    send_all(bodies.back(), "POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\napikey: " + std::string(kKey) +
                                "\r\nContent-Length: 8000\r\n\r\n");
    send_all(heads.back(), "POST /auth/v1/signup HTTP/1.1\r\n");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int i = 0; !done && i < 400; ++i) {
      for (size_t c = 0; c < heads.size(); ++c) {
        send_all(heads[c], "X-Slow-" + std::to_string(i) + ": a\r\n");
        send_all(bodies[c], "{\"a\":1}");
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  // A generous bound: before, these waited for a worker for a minute.
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n", testsupport::scaled(5s)).status, 200);
    auto keyed = exchange(keyed_post("/auth/v1/token?grant_type=password", R"({"email":"a@b.co","password":"x"})"),
                          testsupport::scaled(5s));
    EXPECT_EQ(keyed.status, 400) << keyed.body;
  }
  done = true;
  trickle.join();
  for (int fd : idle) ::close(fd);
  for (int fd : heads) ::close(fd);
  for (int fd : bodies) ::close(fd);
}

// The head is bounded in bytes and in header lines, apart from the body; a
// flood costs the server a bounded buffer, not its memory.
TEST_F(HostileClients, HeadFloodsAreRefusedWithinABoundedBuffer) {
  const size_t before = rss_bytes();
  std::string many;
  for (int i = 0; i < 120; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  auto counted = exchange("GET /health HTTP/1.1\r\nHost: x\r\n" + many + "\r\n");
  EXPECT_EQ(counted.status, 431);

  // Four floods of 8 MiB of short headers at once.
  std::vector<std::thread> floods;
  std::atomic<int> refused{0};
  for (int f = 0; f < 4; ++f) {
    floods.emplace_back([&] {
      const int fd = connect_to(port);
      if (fd < 0) return;
      std::string chunk = "GET /health HTTP/1.1\r\nHost: x\r\n";
      for (int i = 0; i < 20000; ++i) chunk += "a: b\r\n";
      for (int sent = 0; sent < 70 && send_all(fd, chunk); ++sent) chunk = std::string(120000, 'a') + ": b\r\n";
      auto got = receive(fd, testsupport::scaled(10s), 1);
      auto answers = answers_in(got.bytes);
      if (got.closed || (!answers.empty() && answers[0].status >= 400)) ++refused;
      ::close(fd);
    });
  }
  for (auto& t : floods) t.join();
  EXPECT_EQ(refused.load(), 4);
  EXPECT_EQ(health(), 200);
  EXPECT_LT(rss_bytes(), before + (64u << 20));
}

// A refused request's body is never read: not as a body, and not as the
// next request on the connection, which the server closes.
TEST_F(HostileClients, ARefusedBodyIsNeverReadAsARequest) {
  const std::string smuggled = keyed_post("/auth/v1/signup", R"({"email":"smuggled@example.com","password":"password1"})");
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"over the limit", "POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\napikey: " + std::string(kKey) +
                             "\r\nContent-Length: 100000\r\n\r\n",
       413},
      {"chunked", "POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\napikey: " + std::string(kKey) +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n",
       411},
      {"no key", "POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
                     "\r\n\r\n",
       401},
      {"unknown path", "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.head));
    // The answer comes before any body byte is sent.
    auto first = receive(fd, testsupport::scaled(10s), 1);
    auto answers = answers_in(first.bytes);
    ASSERT_EQ(answers.size(), 1u) << first.bytes;
    EXPECT_EQ(answers[0].status, c.status);
    send_all(fd, smuggled);  // may fail: the server has closed the connection
    auto rest = receive(fd, testsupport::scaled(5s));
    EXPECT_TRUE(rest.closed);
    EXPECT_TRUE(answers_in(rest.bytes).empty()) << rest.bytes;
    ::close(fd);
  }
  // The smuggled sign-up never happened: the address is free.
  auto signup = exchange(smuggled);
  EXPECT_EQ(signup.status, 200) << signup.body;
}

TEST_F(HostileClients, PipelinedRequestsAreAnsweredInOrder) {
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string body = R"({"email":"a@b.co","password":"x"})";
  ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n" +
                               keyed_post("/auth/v1/token?grant_type=password", body) +
                               "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got = receive(fd, testsupport::scaled(10s), 4);
  ::close(fd);
  auto answers = answers_in(got.bytes);
  ASSERT_EQ(answers.size(), 4u) << got.bytes;
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[1].status, 400);
  EXPECT_EQ(answers[2].status, 404);
  EXPECT_EQ(answers[3].status, 200);
}

// A POST without a length has an empty body: it is answered at once, and a
// client that half-closes its side after its request still gets the answer.
TEST_F(HostileClients, EmptyBodiesAndHalfClosedClientsAreAnswered) {
  {
    const int fd = connect_to(port);
    ASSERT_TRUE(send_all(fd, "POST /auth/v1/logout HTTP/1.1\r\nHost: x\r\napikey: " + std::string(kKey) +
                                 "\r\nAuthorization: Bearer nonsense\r\n\r\n"));
    // Before, the server waited 10 s for a body that was never coming.
    auto got = receive(fd, testsupport::scaled(5s), 1);
    ::close(fd);
    auto answers = answers_in(got.bytes);
    ASSERT_EQ(answers.size(), 1u) << got.bytes;
    EXPECT_EQ(answers[0].status / 100, 4);
  }
  for (const std::string& request : {std::string("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"),
                                     keyed_post("/auth/v1/token?grant_type=password", R"({"email":"a@b.co"})")}) {
    const int fd = connect_to(port);
    ASSERT_TRUE(send_all(fd, request));
    ::shutdown(fd, SHUT_WR);
    auto got = receive(fd, testsupport::scaled(10s), 1);
    ::close(fd);
    auto answers = answers_in(got.bytes);
    ASSERT_EQ(answers.size(), 1u) << got.bytes;
    EXPECT_NE(answers[0].status, 503) << answers[0].body;
  }
}

// Text that is not UTF-8 is refused, never stored.
TEST_F(HostileClients, InvalidUtf8IsABadRequest) {
  auto consent = exchange(
      "POST /auth/v1/authorize/consent HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 46\r\n\r\nflow=x&email=a%40b.co&name=%FF%FEbad&action=ok");
  EXPECT_EQ(consent.status, 400) << consent.body;
  auto token = exchange(keyed_post("/auth/v1/token?grant_type=%FF", R"({"email":"a@b.co","password":"x"})"));
  EXPECT_EQ(token.status, 400);
  auto body = exchange(keyed_post("/auth/v1/signup", "{\"email\":\"\xff@b.co\",\"password\":\"password1\"}"));
  EXPECT_EQ(body.status, 400);
}

bool has_header(const Answer& a, const std::string& name) {
  std::string lower = a.head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\r\n" + name + ":") != std::string::npos;
}

// Waits for `done`, bounded.
template <typename F>
bool wait_for(F done, std::chrono::milliseconds bound) {
  for (const auto end = Clock::now() + bound; Clock::now() < end; std::this_thread::sleep_for(10ms))
    if (done()) return true;
  return done();
}

std::string refresh_request(const std::string& token) {
  return keyed_post("/auth/v1/token?grant_type=refresh_token", nlohmann::json{{"refresh_token", token}}.dump());
}

// Password grants hash on workers of their own, behind a bounded queue: 64
// at once fill it, the ones beyond it are answered busy at once with a time
// to come back, and /health and a refresh are answered while the hashing
// goes on.
TEST_F(HostileClients, ShortRoutesAreAnsweredWhilePasswordHashingIsFull) {
  const auto session = confirmed("hash@example.com");
  ASSERT_TRUE(session.contains("refresh_token")) << session.dump();
  const std::string grant =
      keyed_post("/auth/v1/token?grant_type=password", R"({"email":"hash@example.com","password":"password1"})");
  std::atomic<int> answered{0}, busy{0}, signed_in{0}, other{0};
  std::vector<std::thread> grants;
  for (int i = 0; i < 64; ++i) {
    grants.emplace_back([&] {
      const auto a = exchange(grant, testsupport::scaled(120s));
      if (a.status == 503 && has_header(a, "retry-after")) ++busy;
      else if (a.status == 200) ++signed_in;
      else ++other;
      ++answered;
    });
  }
  EXPECT_TRUE(wait_for([&] { return busy > 0; }, testsupport::scaled(30s))) << "no grant was answered busy";
  EXPECT_EQ(health(), 200);
  const auto refreshed = exchange(refresh_request(session["refresh_token"]), testsupport::scaled(30s));
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_LT(answered.load(), 64) << "the short routes were answered only after the hashing";
  for (auto& t : grants) t.join();
  EXPECT_GT(signed_in.load(), 0);
  EXPECT_EQ(other.load(), 0);
}

// Every local client is 127.0.0.1: with the connection table full of idle
// connections from it, a new client is still answered, and the connection
// that waited longest gives way.
TEST_F(HostileClients, AFullConnectionTableMakesRoomForANewClient) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 2300) GTEST_SKIP() << "this test needs 2,300 open files";
  std::vector<int> idle;
  for (int i = 0; i < 2100; ++i) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  auto answer = exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n", testsupport::scaled(10s));
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(receive(idle.front(), testsupport::scaled(10s)).closed) << "the oldest idle connection stayed";
  for (int fd : idle) ::close(fd);
}

// A head or a body that trickles in, a byte a second (each byte in time for
// the idle time-out), loses its connection within a bound.
TEST_F(HostileClients, TricklingHeadsAndBodiesLoseTheirConnections) {
  const int head = connect_to(port), body = connect_to(port);
  ASSERT_GE(head, 0);
  ASSERT_GE(body, 0);
  ASSERT_TRUE(send_all(head, "POST /auth/v1/signup HTTP/1.1\r\n"));
  ASSERT_TRUE(send_all(body, "POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\napikey: " + std::string(kKey) +
                                 "\r\nContent-Length: 8000\r\n\r\n"));
  bool head_closed = false, body_closed = false;
  for (const auto end = Clock::now() + testsupport::scaled(60s); Clock::now() < end && !(head_closed && body_closed);) {
    if (!head_closed) head_closed = !send_all(head, "X") || receive(head, 1ms).closed;
    if (!body_closed) body_closed = !send_all(body, "{") || receive(body, 1ms).closed;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(head_closed) << "a trickling head kept its connection";
  EXPECT_TRUE(body_closed) << "a trickling body kept its connection";
  ::close(head);
  ::close(body);
  EXPECT_EQ(health(), 200);
}

// Sixteen 60 MiB uploads at once: the bodies held at once have one bound,
// those beyond it are answered busy before they are read, and the memory of
// the ones taken goes back to the system afterwards.
TEST_F(HostileClients, UploadsInFlightShareOneMemoryBound) {
  const auto session = confirmed("up@example.com");
  ASSERT_TRUE(session.contains("access_token")) << session.dump();
  const size_t before = rss_bytes();
  const std::string body(60u << 20, 'a');
  const std::string head = "POST /functions/v1/transcribe HTTP/1.1\r\nHost: x\r\napikey: " + std::string(kKey) +
                           "\r\nAuthorization: Bearer " + session["access_token"].get<std::string>() +
                           "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  std::atomic<int> busy{0}, read{0}, other{0};
  std::vector<std::thread> uploads;
  for (int i = 0; i < 16; ++i) {
    uploads.emplace_back([&] {
      const int fd = connect_to(port);
      if (fd < 0) return (void)++other;
      send_all(fd, head);
      // The body in pieces, until an answer comes (a refusal comes first).
      for (size_t at = 0; at < body.size(); at += 1u << 20) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 || !send_all(fd, std::string_view(body).substr(at, 1u << 20))) break;
      }
      auto answers = answers_in(receive(fd, testsupport::scaled(60s), 1).bytes);
      ::close(fd);
      if (answers.empty()) return (void)++other;
      if (answers[0].status == 503 && has_header(answers[0], "retry-after")) ++busy;
      else if (answers[0].status == 400) ++read;  // not audio: the route read it
      else ++other;
    });
  }
  for (auto& t : uploads) t.join();
  EXPECT_GT(busy.load(), 0);
  EXPECT_GT(read.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(health(), 200);
  EXPECT_LT(rss_bytes(), before + (64u << 20));
}

// A chunked body is refused with the server's own answer before any chunk
// is read, however long its chunk lines.
TEST_F(HostileClients, AChunkedBodyGetsTheServersOwnRefusal) {
  const auto session = confirmed("chunk@example.com");
  ASSERT_TRUE(session.contains("access_token")) << session.dump();
  const std::string chunks = "5;" + std::string(60000, 'e') + "\r\nhello\r\n0\r\n\r\n";
  const std::vector<std::string> heads = {
      "POST /functions/v1/transcribe HTTP/1.1\r\nHost: x\r\napikey: " + std::string(kKey) + "\r\nAuthorization: Bearer " +
          session["access_token"].get<std::string>() + "\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /auth/v1/authorize/consent HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const auto& h : heads) {
    SCOPED_TRACE(h.substr(0, h.find('\r')));
    auto a = exchange(h + chunks);
    EXPECT_EQ(a.status / 100, 4) << a.head << a.body;
    EXPECT_TRUE(nlohmann::json::parse(a.body, nullptr, false).is_object()) << a.body;
  }
}

// SIGTERM while a 60 MiB body arrives as fast as loopback takes it: the
// server reads no more of it and exits cleanly, and what it acknowledged
// before is there after a restart.
TEST_F(HostileClients, ASignalDuringAFastUploadStopsAndKeepsWhatWasAcknowledged) {
  const auto session = confirmed("kept@example.com");
  ASSERT_TRUE(session.contains("access_token")) << session.dump();
  const std::string body(60u << 20, 'a');
  std::atomic<size_t> sent{0};
  std::thread upload([&] {
    const int fd = connect_to(port);
    if (fd < 0) return;
    send_all(fd, "POST /functions/v1/transcribe HTTP/1.1\r\nHost: x\r\napikey: " + std::string(kKey) +
                     "\r\nAuthorization: Bearer " + session["access_token"].get<std::string>() +
                     "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n");
    size_t at = 0;
    while (at < body.size()) {
      const ssize_t n = ::send(fd, body.data() + at, std::min<size_t>(256u << 10, body.size() - at), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent = at += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  ASSERT_TRUE(wait_for([&] { return sent >= (4u << 20); }, testsupport::scaled(20s)));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = -1;
  pid_t got = 0;
  ASSERT_TRUE(wait_for([&] { return (got = waitpid(pid, &status, WNOHANG)) == pid; }, testsupport::scaled(20s)))
      << log();
  pid = -1;
  upload.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(log().find("[server] stopped"), std::string::npos) << log();
  start();
  auto in = exchange(keyed_post("/auth/v1/token?grant_type=password", R"({"email":"kept@example.com","password":"password1"})"));
  EXPECT_EQ(in.status, 200) << in.body;
}

}  // namespace
