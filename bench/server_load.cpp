// quillora-server under hostile load on loopback: the latency of /health and
// of a keyed request, alone and beside 500 idle connections, 40 trickling
// heads and 40 trickling bodies; then the server's memory over 20,000 mixed
// hostile requests and 8,000 refreshes of one session, and the time per
// refresh at the start and at the end. Last, SIGTERM during a 120 s
// transcription on the generated base-size model with two more queued: the
// time to exit, the answers, and the data directory after. The cost of each
// request at 1,000 and at 50,000 accounts (seeded straight into the data
// file), the start-up and the memory at 50,000. Then /health and a refresh
// beside work that waits (12 queued transcriptions, 64 password grants, 16
// uploads of 60 MiB, 2,000 idle connections from one address), and SIGTERM
// during a fast 60 MiB upload.
// Run: build/<dir>/bench/bench_server_load [rounds]
//      build/<dir>/bench/bench_server_load sigterm [server]  (that case only)
//      build/<dir>/bench/bench_server_load scale [accounts]  (that case only)
//      build/<dir>/bench/bench_server_load beside [server]   (the cases beside waiting work only)
//      build/<dir>/bench/bench_server_load upload-stop [server]  (SIGTERM during an upload, five runs)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <functional>
#include <map>
#include <mutex>
#include <iostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "backend/service.hpp"

#if QUILLORA_BENCH_HAS_MODEL
#include <cmath>

#include "speech/cloud_client.hpp"
#include "support/sentence_model.hpp"
#endif

// The process's environment, passed to posix_spawn so that each server started here inherits it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Sent as the apikey header of keyed requests and given to the server as --key, so the two sides
// agree on one value.
const std::string kKey = "sb_publishable_bench-load_0123456789ABCDEF";
// Stays zero until start_server first picks a free port. Every later start, such as restarts and
// the other cases, reuses that number, and connect_server always dials it.
int g_port = 0;

// Makes a blocking TCP connection to the loopback address at g_port and returns -1 when connect
// fails. Callers that hold many connections keep such -1 entries in their vectors.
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

// Loops because send may take only part of the string. It stops without a report on an error or a
// zero return, so the caller cannot tell that a write was short. MSG_NOSIGNAL keeps a peer that
// has closed from raising SIGPIPE here.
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
  // One deadline covers the whole exchange. Polling in 50 ms slices lets the loop check that
  // deadline even while nothing arrives.
  const auto until = Clock::now() + wait;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // When the peer closes or recv fails, the loop ends and the function falls through to the -1
    // return with whatever bytes it read.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    const size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    // The head is lowercased so that the header-name match below ignores case.
    std::string lower = got.substr(0, end);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (auto at = lower.find("content-length:"); at != std::string::npos)
      length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
    // The answer is complete when the whole body has arrived. For example, with the blank line at
    // offset 120 and a Content-Length of 30, that takes 120 + 4 + 30 = 154 bytes.
    if (got.size() >= end + 4 + length) {
      ::close(fd);
      // Offset 9 skips "HTTP/1.1 ", so atoi reads the status digits. Each request uses its own
      // connection, which is closed once the answer is read.
      return {std::atoi(got.c_str() + 9), got.substr(end + 4, length)};
    }
  }
  ::close(fd);
  // On timeout or early close, the status is -1 and the body holds the raw bytes received so far.
  return {-1, got};
}

// Builds a keyed JSON POST, with Content-Length taken from the body's byte count.
std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\napikey: " + kKey +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Latency percentiles in milliseconds.
struct Figures {
  double p50 = 0, p99 = 0;
};

// Each round opens a fresh connection, so its time includes connect, send and the full answer.
// Failed exchanges are timed and counted like successful ones. The indexing below needs rounds to
// be at least 1.
Figures latency(const std::string& request, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    exchange(request);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // The p99 index is size*99/100, clamped to the last element. With 200 rounds that is index 198,
  // the 199th sorted value; with one round both figures read index 0.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Reads the VmRSS line of /proc/<pid>/status in KiB. stoull skips the leading blanks and stops at
// " kB". The result is 0 when the file or the line is missing, for instance after the process has
// exited.
size_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  return 0;
}

// Finds the first "name":"value" pair with a string value anywhere in the text, at any nesting
// depth. Number values are not matched, and neither are values with escaped quotes; both give "".
std::string member(const std::string& json, const std::string& name) {
  std::smatch m;
  if (std::regex_search(json, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return m[1];
  return "";
}

// The server on `dir` at g_port (a free port is picked the first time),
// its log in `log`; -1 when it does not answer /health.
pid_t start_server(const std::string& exe, const std::filesystem::path& dir, const std::string& log = "/dev/null") {
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
  // is then closed so the server can bind that same number.
  if (g_port == 0) {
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
  // These strings must outlive posix_spawn, because args holds pointers into them.
  const std::string port_text = std::to_string(g_port), dir_text = dir.string();
  std::vector<const char*> args = {exe.c_str(), "--port", port_text.c_str(), "--data-dir", dir_text.c_str(),
                                   "--key", kKey.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The server's stderr is appended to the log file, while its stdout is shared with this process.
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, const_cast<char**>(args.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  // Polls /health up to 400 times, each try waiting up to 1 s and then pausing 25 ms. If the
  // server never answers 200, it is killed and reaped so no child is left behind.
  for (int i = 0; i < 400; ++i) {
    if (exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 1s).first == 200) return pid;
    std::this_thread::sleep_for(25ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// A confirmed user of the server on `dir`: the answer of the code's
// verification (it holds the session's tokens).
std::pair<int, std::string> confirmed_user(const std::filesystem::path& dir, const std::string& email) {
  // After sign-up, reads the six-digit code that the server wrote for this address into outbox.txt
  // in the data directory. The email goes into the regex unescaped, so a dot in it matches any
  // character. If no code is found, verify is sent with an empty token.
  exchange(post("/auth/v1/signup", R"({"email":")" + email + R"(","password":"password1"})"));
  std::string code;
  {
    std::ifstream in(dir / "outbox.txt");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::smatch m;
    if (std::regex_search(text, m, std::regex("to " + email + " [^\n]*code: ([0-9]{6})"))) code = m[1];
  }
  // Callers take access_token and refresh_token from this answer's body with member.
  return exchange(post("/auth/v1/verify", R"({"email":")" + email + R"(","type":"signup","token":")" + code + "\"}"));
}


// ---- cost by the number of accounts ------------------------------------------

double median(std::vector<double> v) {
  // Takes its argument by copy so the caller's order is kept. For an even count it picks the upper
  // middle; with 4 values, that is index 2.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Sends SIGTERM, then blocks until the child has exited and is reaped.
void stop_server(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// `count` confirmed accounts written straight into the data file of a
// stopped server (one transaction), all with the password of `hash`.
bool seed_accounts(const std::filesystem::path& dir, int count, const std::string& hash) {
  // Needs the tables that an earlier start of the server created. All rows go into one
  // BEGIN/COMMIT transaction, so 50,000 accounts are committed in a single write.
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "data.sqlite3").c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt *user = nullptr, *identity = nullptr;
  ok = ok && sqlite3_prepare_v2(db,
                                "INSERT INTO users (id, email, password_hash, confirmed_at, created_at, updated_at,"
                                " last_sign_in_at, user_metadata, full_name, avatar_url) VALUES (?1, ?2, ?3,"
                                " '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', '', ?4, ?5, NULL)",
                                -1, &user, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO identities (user_id, provider) VALUES (?, 'email')", -1, &identity,
                                nullptr) == SQLITE_OK;
  // The loop stops at the first failed step. COMMIT is then skipped and the function returns
  // false.
  for (int i = 0; ok && i < count; ++i) {
    char id[40];
    // Zero-pads i to 12 digits behind a fixed prefix; for i = 42 the id ends in 000000000042. Each
    // id is therefore unique and sorts in the order of i.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    // These user<i>@example.com addresses are the ones measure_at signs in with.
    const std::string email = "user" + std::to_string(i) + "@example.com", name = "User " + std::to_string(i);
    const std::string meta = R"({"full_name":")" + name + R"(","email":")" + email + R"(","email_verified":true})";
    // Each prepared statement is reset before it is bound again, so it runs once per row.
    sqlite3_reset(user);
    sqlite3_bind_text(user, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(user, 2, email.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(user, 3, hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(user, 4, meta.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(user, 5, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_reset(identity);
    // The identity row points to the same id as the user row.
    sqlite3_bind_text(identity, 1, id, -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(user) == SQLITE_DONE && sqlite3_step(identity) == SQLITE_DONE;
  }
  sqlite3_finalize(user);
  sqlite3_finalize(identity);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Opens the data file read-only and returns the stored hash for the email, or "" when the file or
// the row is missing.
std::string stored_hash(const std::filesystem::path& dir, const std::string& email) {
  sqlite3* db = nullptr;
  std::string hash;
  if (sqlite3_open_v2((dir / "data.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT password_hash FROM users WHERE email = ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, email.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) hash = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return hash;
}

// Times are in milliseconds except start_s, which is in seconds. ok is set only when wire
// refreshes and profile reads were both timed and the in-process sign-ups all succeeded.
struct ScaleFigures {
  double start_s = 0, refresh_ms = 0, profile_ms = 0, grant_ms = 0, signup_ms = 0, signup_wire_ms = 0;
  size_t rss_kib = 0;
  bool ok = false;
};

// The same requests for every size: a few password grants of seeded users,
// a chain of refreshes, profile reads, and sign-ups of new addresses, over
// loopback; then sign-ups in the service itself with the hash at its least
// cost (the server stopped), which is the sign-up's cost without the hash.
ScaleFigures measure_at(const std::string& exe, const std::filesystem::path& dir, int accounts,
                        const std::string& hash, int rounds) {
  ScaleFigures f;
  // Each size starts from an empty directory, so the runs share no data.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  pid_t pid = start_server(exe, dir);  // makes the tables
  if (pid < 0) return f;
  // Stopped after it has made the tables, so that seeding writes the file while no server holds
  // it.
  stop_server(pid);
  if (accounts > 0 && !seed_accounts(dir, accounts, hash)) return f;
  // start_s covers the spawn and start_server's /health polling, which is the time until the first
  // 200.
  const auto t0 = Clock::now();
  pid = start_server(exe, dir);
  f.start_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (pid < 0) return f;
  std::vector<double> grants, refreshes, profiles, signups;
  std::string refresh, access, id;
  for (int i = 0; i < 7; ++i) {
    // The multiplier 7919 spreads the seven grants over the seeded range. At 1,000 accounts they
    // reach users 0, 919, 838, 757, 676, 595 and 514. With no accounts, every grant asks for an
    // address that does not exist.
    const int who = accounts > 0 ? (i * 7919) % accounts : 0;
    const std::string email = accounts > 0 ? "user" + std::to_string(who) + "@example.com" : "nobody@example.com";
    const auto t = Clock::now();
    auto r = exchange(post("/auth/v1/token?grant_type=password", R"({"email":")" + email + R"(","password":"password1"})"));
    grants.push_back(ms_since(t));
    // Keeps the tokens and id of the last grant that succeeded.
    if (r.first == 200) {
      refresh = member(r.second, "refresh_token");
      access = member(r.second, "access_token");
      id = member(r.second, "id");
    }
  }
  // The refresh chain: each answer supplies the next refresh token. A failed refresh yields "" and
  // ends the loop.
  for (int i = 0; i < rounds && !refresh.empty(); ++i) {
    const auto t = Clock::now();
    auto r = exchange(post("/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":")" + refresh + "\"}"));
    refreshes.push_back(ms_since(t));
    refresh = member(r.second, "refresh_token");
  }
  // Reads the granted user's own profile row, with that user's access token as the Bearer.
  const std::string profile = "GET /rest/v1/profiles?id=eq." + id + "&select=full_name,avatar_url HTTP/1.1\r\nHost: x\r\napikey: " +
                              kKey + "\r\nAuthorization: Bearer " + access + "\r\n\r\n";
  for (int i = 0; i < rounds && !access.empty(); ++i) {
    const auto t = Clock::now();
    exchange(profile);
    profiles.push_back(ms_since(t));
  }
  // These wire sign-ups include the server's real password hash, unlike the in-process ones below.
  for (int i = 0; i < 7; ++i) {
    const auto t = Clock::now();
    exchange(post("/auth/v1/signup", R"({"email":"wire)" + std::to_string(i) + R"(@example.com","password":"password1"})"));
    signups.push_back(ms_since(t));
  }
  std::this_thread::sleep_for(300ms);
  // RSS is sampled 300 ms after the last request, while the server is still running.
  f.rss_kib = rss_kib(pid);
  stop_server(pid);
  f.grant_ms = median(grants);
  f.refresh_ms = median(refreshes);
  f.profile_ms = median(profiles);
  f.signup_wire_ms = median(signups);
  {
    // The same data directory is opened in-process once the server has stopped. Fast hashing
    // leaves mostly the rest of sign-up in the timing.
    backend::Options options;
    options.publishable_key = kKey;
    options.issuer = "http://127.0.0.1:1";
    options.data_dir = dir;
    options.fast_password_hashing = true;
    options.log_mail = false;
    auto svc = backend::Service::open(options);
    if (!svc) return f;
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      const nlohmann::json body = {{"email", "new" + std::to_string(i) + "@example.com"}, {"password", "password1"}};
      const auto t = Clock::now();
      const auto r = (*svc)->signup(body);
      times.push_back(ms_since(t));
      // Any sign-up that is not answered 200 returns the figures with ok still false.
      if (r.status != 200) return f;
    }
    f.signup_ms = median(times);
  }
  f.ok = !refreshes.empty() && !profiles.empty();
  return f;
}

// The hash seeded into the accounts is made by the server itself. A real sign-up of a template
// account produces it, so every seeded account's password is password1.
int scale_case(const std::string& exe, int large, int rounds) {
  const auto root = std::filesystem::temp_directory_path() / ("bench-server-scale-" + std::to_string(::getpid()));
  // An empty server, and the hash every seeded account gets (one real sign-up).
  std::filesystem::create_directories(root / "empty");
  const pid_t pid = start_server(exe, root / "empty");
  if (pid < 0) return 1;
  confirmed_user(root / "empty", "template@example.com");
  auto grant = exchange(post("/auth/v1/token?grant_type=password", R"({"email":"template@example.com","password":"password1"})"));
  std::string refresh = member(grant.second, "refresh_token");
  // Twenty refreshes run before the empty-server memory is read, so that baseline includes some
  // session work.
  for (int i = 0; i < 20 && !refresh.empty(); ++i)
    refresh = member(exchange(post("/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":")" + refresh + "\"}")).second,
                     "refresh_token");
  std::this_thread::sleep_for(300ms);
  const size_t empty_kib = rss_kib(pid);
  stop_server(pid);
  // The hash is read only after the server has stopped, so the file is not in use.
  const std::string hash = stored_hash(root / "empty", "template@example.com");
  if (hash.empty()) {
    std::printf("scale: no password hash to seed with\n");
    return 1;
  }
  const ScaleFigures small = measure_at(exe, root / "small", 1000, hash, rounds);
  const ScaleFigures big = measure_at(exe, root / "large", large, hash, rounds);
  std::filesystem::remove_all(root);
  if (!small.ok || !big.ok) {
    std::printf("scale: a run failed (1,000: %s, %d: %s)\n", small.ok ? "ok" : "failed", large, big.ok ? "ok" : "failed");
    return 1;
  }
  std::printf("\ncost by accounts (medians)         1,000  %9d    ratio\n", large);
  auto line = [](const char* what, double a, double b) {
    // Ratio of the large figure to the 1,000-account figure. The divisor is floored at 1e-6 so a
    // zero median does not divide by zero.
    std::printf("  %-30s %8.3f  %9.3f  %7.2f\n", what, a, b, b / std::max(a, 1e-6));
  };
  line("refresh (ms)", small.refresh_ms, big.refresh_ms);
  line("sign-up, hash excluded (ms)", small.signup_ms, big.signup_ms);
  line("sign-up over loopback (ms)", small.signup_wire_ms, big.signup_wire_ms);
  line("profile read (ms)", small.profile_ms, big.profile_ms);
  line("password grant (ms)", small.grant_ms, big.grant_ms);
  line("start-up (s)", small.start_s, big.start_s);
  std::printf("  %-30s %8.1f  %9.1f  (empty server %.1f)\n", "server memory (MiB)", small.rss_kib / 1024.0,
              big.rss_kib / 1024.0, empty_kib / 1024.0);
  std::printf("\n== against the goals (figure / limit; at most 1.00 meets it) ==\n");
  auto goal = [](const std::string& what, double figure, double limit) {
    std::printf("  %-60s  %7.3f / %7.3f = %5.2f  %s\n", what.c_str(), figure, limit, figure / limit,
                figure <= limit ? "met" : "MISSED");
  };
  const std::string at = " at " + std::to_string(large) + " / at 1,000";
  // Each per-request goal is the large-to-small ratio against 1.5. For example, a refresh of 0.9
  // ms against 0.6 ms gives 1.50 and is met.
  goal("refresh" + at, big.refresh_ms / small.refresh_ms, 1.5);
  goal("sign-up (hash excluded)" + at, big.signup_ms / small.signup_ms, 1.5);
  goal("profile read" + at, big.profile_ms / small.profile_ms, 1.5);
  goal("password grant" + at, big.grant_ms / small.grant_ms, 1.5);
  goal("start-up at " + std::to_string(large) + " accounts (s)", big.start_s, 1.0);
  // Memory above the empty server, converted from KiB to MiB by dividing by 1024.
  goal("memory at " + std::to_string(large) + " accounts above an empty server (MiB)",
       (double(big.rss_kib) - double(empty_kib)) / 1024.0, 64.0);
  return 0;
}

#if QUILLORA_BENCH_HAS_MODEL
// Builds a 440 Hz sine at 16,000 samples per second with amplitude 0.3; 120 s of it is 1,920,000
// samples. The WAV goes into a multipart body with a file part and a language_code part.
std::string transcribe_request(const std::string& token, double seconds) {
  std::vector<float> samples(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * static_cast<float>(std::sin(i * 2 * M_PI * 440.0 / 16000.0));
  const std::string b = "bench-boundary-7f3a";
  const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n" +
                           "Content-Type: audio/wav\r\n\r\n" + speech::encode_wav(samples) + "\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"language_code\"\r\n\r\nen\r\n--" + b + "--\r\n";
  return "POST /functions/v1/transcribe HTTP/1.1\r\nHost: x\r\napikey: " + kKey + "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: multipart/form-data; boundary=" + b + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string integrity_of(const std::filesystem::path& db) {
  sqlite3* h = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    result.clear();
    sqlite3_exec(
        h, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] ? values[0] : "";
          return 0;
        },
        &result, nullptr);
  }
  sqlite3_close(h);
  return result;
}

// SIGTERM about a second into a 120 s transcription with two more queued.
int sigterm_case(const std::string& exe) {
  const auto dir = std::filesystem::temp_directory_path() / ("bench-server-sigterm-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "models");
  // The generated model is linked into the data directory's models folder under the file name
  // ggml-base.bin.
  std::filesystem::create_symlink(testsupport::base_sentence_model(), dir / "models" / "ggml-base.bin");
  const std::string log = (dir / "server.log").string();
  pid_t pid = start_server(exe, dir, log);
  if (pid < 0) {
    std::printf("sigterm: the server did not start\n");
    return 1;
  }
  const std::string token = member(confirmed_user(dir, "sig@example.com").second, "access_token");
  // The first request waits for the model's load, so the timed one runs at once.
  const auto warm = exchange(transcribe_request(token, 2.0), 120s);
  const std::string long_request = transcribe_request(token, 120.0);
  struct Outcome {
    int status = 0;
    std::string body;
    Clock::time_point at;
  };
  // Each client thread writes only its own slot, and the main thread reads the slots after join.
  Outcome outcomes[3];
  std::vector<std::thread> clients;
  const auto sent = Clock::now();
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] {
      auto [status, body] = (exchange)(long_request, 120s);  // not std::exchange
      outcomes[i] = {status, body, Clock::now()};
    });
    // With 150 ms gaps, the third request is sent at about 300 ms, well before the signal at 1 s.
    std::this_thread::sleep_for(150ms);  // the first is the running one
  }
  // The delay is measured from the first send, not from the end of the loop.
  std::this_thread::sleep_until(sent + 1s);
  const auto term = Clock::now();
  ::kill(pid, SIGTERM);
  int status = -1;
  while (::waitpid(pid, &status, WNOHANG) == 0) std::this_thread::sleep_for(1ms);
  const double exit_s = std::chrono::duration<double>(Clock::now() - term).count();
  // Each client returns once the server closes its connection or its 120 s wait ends.
  for (auto& t : clients) t.join();

  const std::string integrity = integrity_of(dir / "data.sqlite3");
  // Restarts on the same directory and log. Then /health and a password sign-in of the account
  // made before the signal test whether the data survived.
  const pid_t again = start_server(exe, dir, log);
  const int health = again > 0 ? exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n").first : -1;
  const int sign_in =
      again > 0 ? exchange(post("/auth/v1/token?grant_type=password", R"({"email":"sig@example.com","password":"password1"})"))
                      .first
                : -1;
  if (again > 0) {
    ::kill(again, SIGTERM);
    ::waitpid(again, nullptr, 0);
  }

  std::printf("\nSIGTERM 1 s into a 120 s transcription (base-size model), two queued  [%s]\n", exe.c_str());
  std::printf("  warm-up request: %d %s\n", warm.first, member(warm.second, "transcript").c_str());
  const char* names[] = {"running", "queued 1", "queued 2"};
  for (int i = 0; i < 3; ++i) {
    const std::string error = member(outcomes[i].body, "error");
    std::printf("  %-9s %d %-14s answered %+.3f s from SIGTERM\n", names[i], outcomes[i].status,
                error.empty() ? "(no error)" : error.c_str(),
                std::chrono::duration<double>(outcomes[i].at - term).count());
  }
  // Reports the exit code for a normal exit, or the signal number when the process was killed by
  // one.
  std::printf("  exit %s %d after %.3f s\n", WIFEXITED(status) ? "status" : "by signal",
              WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), exit_s);
  std::printf("  after: integrity_check %s, restart /health %d, password sign-in %d\n", integrity.c_str(), health, sign_in);
  std::printf("\n== against the goals (figure / limit; at most 1.00 meets it) ==\n");
  std::printf("  %-60s  %6.3f / %6.3f = %5.2f  %s\n", "exit after SIGTERM during a transcription (s)", exit_s, 1.0,
              exit_s / 1.0, exit_s <= 1.0 ? "met" : "MISSED");
  // Intact only when all three checks pass.
  const bool intact = integrity == "ok" && health == 200 && sign_in == 200;
  std::printf("  %-60s  %s\n", "data intact (integrity_check, restart, sign-in)", intact ? "met" : "MISSED");
  std::filesystem::remove_all(dir);
  return 0;
}
#endif


// ---- the short routes beside work that waits ------------------------------

struct Beside {
  // One probe run: the load's label, the latency of both probes, and the count of rounds.
  std::string what;
  Figures health, refresh;
  int probes = 0;
  int failed = 0;  // probes not answered 200
  std::string answers;  // what the load itself was answered
};

// /health and a refresh of `refresh_token` (the chain goes on), in turn,
// while `loaded` holds, at least `min_rounds` of each.
Beside probe_beside(const std::string& what, std::string& refresh_token, const std::function<bool()>& loaded,
                    int min_rounds, const std::function<void()>& each = {}) {
  Beside b;
  b.what = what;
  std::vector<double> health_ms, refresh_ms;
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Runs min_rounds rounds in every case. After that it continues only while loaded() is true, up
  // to 100,000 rounds; loaded is not consulted before min_rounds.
  for (int i = 0; i < min_rounds || (loaded() && i < 100000); ++i) {
    auto t0 = Clock::now();
    if (exchange(health).first != 200) ++b.failed;
    health_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    // The chain advances only on a 200. After a failure, the old token is sent again in the next
    // round.
    auto r = exchange(post("/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":")" + refresh_token + "\"}"));
    refresh_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.first == 200) refresh_token = member(r.second, "refresh_token");
    else ++b.failed;
    // An optional hook that runs once per round; the upload case uses it to sample peak memory.
    if (each) each();
    std::this_thread::sleep_for(5ms);
  }
  // Uses the same p50 and p99 indices as latency.
  auto figures = [](std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return Figures{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
  };
  b.health = figures(health_ms);
  b.refresh = figures(refresh_ms);
  // probes counts rounds, while failed counts /health and refresh failures together, so it can
  // reach twice probes.
  b.probes = static_cast<int>(health_ms.size());
  return b;
}

// What a set of parallel requests was answered: "9 x 200, 3 x 503 (last at 0.01 s)".
struct Tally {
  // The mutex guards both maps. done is atomic so a probe's loaded predicate can read it without
  // the lock.
  std::mutex lock;
  std::map<int, int> count;
  std::map<int, double> last_s;
  // Timestamps are taken from the Tally's construction, which comes before its client threads
  // start.
  Clock::time_point start = Clock::now();
  std::atomic<int> done{0};
  void add(int status) {
    std::lock_guard lk(lock);
    ++count[status];
    last_s[status] = std::chrono::duration<double>(Clock::now() - start).count();
    // done is raised after the maps are updated, under the lock.
    ++done;
  }
  std::string text() {
    std::lock_guard lk(lock);
    std::string out;
    // The map orders the statuses ascending. Each entry prints count, then status, then last time,
    // as in "9 x 200 (last 0.41 s)".
    for (auto [status, n] : count) {
      char line[96];
      std::snprintf(line, sizeof line, "%s%d x %d (last %.2f s)", out.empty() ? "" : ", ", n, status, last_s[status]);
      out += line;
    }
    return out;
  }
};

// One upload of a 60 MiB body that is not audio; its answer's status. The
// body goes in pieces until an answer comes (a refusal comes before it is read).
int upload_60_mib(const std::string& token, const std::string& body) {
  const int fd = connect_server();
  if (fd < 0) return -1;
  send_all(fd, "POST /functions/v1/transcribe HTTP/1.1\r\nHost: x\r\napikey: " + kKey + "\r\nAuthorization: Bearer " +
                   token + "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n");
  // Sends the body in 1 MiB pieces. A zero-timeout poll before each piece stops the sending once
  // the server has answered or closed.
  for (size_t at = 0; at < body.size(); at += 1u << 20) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
    const size_t n = std::min<size_t>(1u << 20, body.size() - at);
    // A short or failed send also ends the upload.
    if (::send(fd, body.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
  }
  std::string got;
  char buf[4096];
  // Reads only until the end of the head arrives or 60 s pass; the body of the answer is not
  // needed.
  for (const auto until = Clock::now() + 60s; Clock::now() < until && got.find("\r\n\r\n") == std::string::npos;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Reads the status as exchange does, returning -1 when no status line came back.
  return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : -1;
}

void print_beside(const Beside& b) {
  std::printf("  %-34s /health p50 %7.2f p99 %7.2f   refresh p50 %7.2f p99 %7.2f   (%d probes, %d failed)\n",
              b.what.c_str(), b.health.p50, b.health.p99, b.refresh.p50, b.refresh.p99, b.probes, b.failed);
  if (!b.answers.empty()) std::printf("  %-34s the load was answered: %s\n", "", b.answers.c_str());
}

// SIGTERM while a 60 MiB body arrives as fast as loopback takes it, after
// an acknowledged sign-up: the time to exit, and whether the account is
// there after a restart. Seconds to exit, or -1.
double sigterm_during_upload(const std::string& exe, int run, bool* kept) {
  // The pid and run number keep the directories of separate runs apart.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("bench-server-upload-stop-" + std::to_string(::getpid()) + "-" + std::to_string(run));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "server.log").string();
  const pid_t pid = start_server(exe, dir, log);
  if (pid < 0) return -1;
  const std::string email = "stop" + std::to_string(run) + "@example.com";
  const std::string token = member(confirmed_user(dir, email).second, "access_token");
  // 60u << 20 is 62,914,560 bytes of 'a'. This is not valid multipart, but it is sent whole.
  const std::string body(60u << 20, 'a');
  // Bytes the kernel has accepted so far. The upload thread writes it and the main thread reads
  // it.
  std::atomic<size_t> sent{0};
  std::thread upload([&] {
    const int fd = connect_server();
    if (fd < 0) return;
    send_all(fd, "POST /functions/v1/transcribe HTTP/1.1\r\nHost: x\r\napikey: " + kKey + "\r\nAuthorization: Bearer " +
                     token + "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n");
    for (size_t at = 0; at < body.size();) {
      // Sends in pieces of at most 256 KiB, so sent moves forward in small steps.
      const ssize_t n = ::send(fd, body.data() + at, std::min<size_t>(256u << 10, body.size() - at), MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
      sent = at;
    }
    ::close(fd);
  });
  while (sent < (8u << 20)) std::this_thread::sleep_for(100us);
  const auto term = Clock::now();
  ::kill(pid, SIGTERM);
  int status = -1;
  while (::waitpid(pid, &status, WNOHANG) == 0) std::this_thread::sleep_for(1ms);
  const double exit_s = std::chrono::duration<double>(Clock::now() - term).count();
  upload.join();
  // kept is true only when the restarted server grants a sign-in to the account confirmed before
  // the signal.
  const pid_t again = start_server(exe, dir, log);
  *kept = again > 0 &&
          exchange(post("/auth/v1/token?grant_type=password", R"({"email":")" + email + R"(","password":"password1"})"))
                  .first == 200;
  if (again > 0) {
    ::kill(again, SIGTERM);
    ::waitpid(again, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
  return exit_s;
}

int beside_cases(const std::string& exe) {
  // Raises the soft limit on open files to 8192, or to the hard limit if that is lower. The case
  // holds 2,000 idle sockets alongside the probes and client threads.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 8192) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("bench-server-beside-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "models");
#if QUILLORA_BENCH_HAS_MODEL
  // The model is linked only in builds that have it; otherwise the transcription case is left out.
  std::filesystem::create_symlink(testsupport::base_sentence_model(), dir / "models" / "ggml-base.bin");
#endif
  const pid_t pid = start_server(exe, dir);
  if (pid < 0) {
    std::printf("beside: the server did not start\n");
    return 1;
  }
  const auto load = confirmed_user(dir, "load@example.com");
  const std::string load_token = member(load.second, "access_token");
  std::string refresh = member(confirmed_user(dir, "probe@example.com").second, "refresh_token");
  std::vector<Beside> results;
  // The baseline runs 200 rounds with no load, and goal checks skip it.
  results.push_back(probe_beside("quiet", refresh, [] { return false; }, 200));

#if QUILLORA_BENCH_HAS_MODEL
  {
    exchange(transcribe_request(load_token, 1.0), 120s);  // waits for the model's load
    const std::string request = transcribe_request(load_token, 10.0);
    Tally tally;
    std::vector<std::thread> clients;
    // Twelve 10 s transcriptions, each allowed 300 s for its answer.
    for (int i = 0; i < 12; ++i) clients.emplace_back([&] { tally.add((exchange)(request, 300s).first); });
    std::this_thread::sleep_for(100ms);
    // Probing continues until all twelve transcriptions have been answered.
    results.push_back(probe_beside("12 queued transcriptions", refresh, [&] { return tally.done < 12; }, 50));
    for (auto& t : clients) t.join();
    results.back().answers = tally.text();
  }
#endif
  {
    const std::string grant =
        post("/auth/v1/token?grant_type=password", R"({"email":"load@example.com","password":"password1"})");
    Tally tally;
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) clients.emplace_back([&] { tally.add((exchange)(grant, 120s).first); });
    // A short head start so the grants are in flight before probing begins.
    std::this_thread::sleep_for(20ms);
    results.push_back(probe_beside("64 parallel password grants", refresh, [&] { return tally.done < 64; }, 50));
    for (auto& t : clients) t.join();
    results.back().answers = tally.text();
  }
  // Memory is read before the uploads; the peak is sampled once per probe round through the hook.
  size_t before_kib = rss_kib(pid), peak_kib = before_kib, after_kib = 0;
  {
    const std::string body(60u << 20, 'a');
    Tally tally;
    std::vector<std::thread> clients;
    // All sixteen threads read the one shared body string.
    for (int i = 0; i < 16; ++i) clients.emplace_back([&] { tally.add(upload_60_mib(load_token, body)); });
    std::this_thread::sleep_for(20ms);
    results.push_back(probe_beside("16 parallel 60 MiB uploads", refresh, [&] { return tally.done < 16; }, 50,
                                   [&] { peak_kib = std::max(peak_kib, rss_kib(pid)); }));
    for (auto& t : clients) t.join();
    results.back().answers = tally.text();
    // The after figure is read 0.5 s after every upload has been answered.
    std::this_thread::sleep_for(500ms);
    after_kib = rss_kib(pid);
  }
  int idle_closed = 0;
  {
    std::vector<int> idle;
    // Two thousand connections from the loopback address. A failed connect is kept as -1.
    for (int i = 0; i < 2000; ++i) idle.push_back(connect_server());
    std::this_thread::sleep_for(200ms);
    results.push_back(probe_beside("2,000 idle connections, one address", refresh, [] { return false; }, 200));
    for (int fd : idle) {
      pollfd p{fd, POLLIN, 0};
      char c;
      // A connection counts as closed when its connect failed or when it is readable and recv
      // returns 0 or an error, meaning the server shut it.
      if (fd < 0 || (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0)) ++idle_closed;
      if (fd >= 0) ::close(fd);
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);

  double worst_exit = 0;
  bool all_kept = true;
  // Three runs. A run whose server did not start counts as 99 s, so it dominates the worst exit.
  for (int run = 0; run < 3; ++run) {
    bool kept = false;
    const double s = sigterm_during_upload(exe, run, &kept);
    worst_exit = std::max(worst_exit, s < 0 ? 99.0 : s);
    all_kept = all_kept && kept;
  }

  std::printf("\n/health and a refresh beside work that waits (ms)  [%s]\n", exe.c_str());
  for (const auto& b : results) print_beside(b);
  std::printf("  uploads: server memory before %.1f MiB, peak %.1f MiB, 0.5 s after %.1f MiB\n", before_kib / 1024.0,
              peak_kib / 1024.0, after_kib / 1024.0);
  std::printf("  idle connections closed to make room for the probes: %d of 2000\n", idle_closed);
  std::printf("  SIGTERM during a fast 60 MiB upload: worst exit of 3 runs %.3f s, acknowledged sign-ups kept: %s\n",
              worst_exit, all_kept ? "yes" : "NO");
  std::printf("\n== against the goals (figure / limit; at most 1.00 meets it) ==\n");
  auto goal = [](const std::string& what, double figure, double limit) {
    std::printf("  %-60s  %7.2f / %6.2f = %5.2f  %s\n", what.c_str(), figure, limit, figure / limit,
                figure <= limit ? "met" : "MISSED");
  };
  // Starts at index 1, skipping the quiet baseline; each loaded p99 is checked against 100 ms.
  for (size_t i = 1; i < results.size(); ++i) {
    goal("/health p99 (ms), " + results[i].what, results[i].health.p99, 100);
    goal("refresh p99 (ms), " + results[i].what, results[i].refresh.p99, 100);
  }
  goal("exit after SIGTERM during a 60 MiB upload (s)", worst_exit, 1.0);
  std::printf("  %-60s  %s\n", "acknowledged sign-ups kept over that stop", all_kept ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each named mode takes the server path from argv[2], or QUILLORA_SERVER when it is absent.
  if (argc > 1 && std::string_view(argv[1]) == "beside") return beside_cases(argc > 2 ? argv[2] : QUILLORA_SERVER);
  if (argc > 1 && std::string_view(argv[1]) == "upload-stop") {
    for (int run = 0; run < 5; ++run) {
      bool kept = false;
      const double s = sigterm_during_upload(argc > 2 ? argv[2] : QUILLORA_SERVER, run, &kept);
      std::printf("SIGTERM during a fast 60 MiB upload: exit after %.3f s, acknowledged sign-up kept: %s\n", s,
                  kept ? "yes" : "NO");
    }
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "sigterm") {
#if QUILLORA_BENCH_HAS_MODEL
    return sigterm_case(argc > 2 ? argv[2] : QUILLORA_SERVER);
#else
    std::printf("sigterm: built without the test support library (no generated model)\n");
    return 1;
#endif
  }
  // The account count comes from atoi, so an argument that is not a number gives 0, which the
  // scale run uses as is.
  if (argc > 1 && std::string_view(argv[1]) == "scale")
    return scale_case(QUILLORA_SERVER, argc > 2 ? std::atoi(argv[2]) : 50000, 200);
  // A first argument that is not a number gives 0 rounds.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const auto dir = std::filesystem::temp_directory_path() / ("bench-server-load-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string exe = QUILLORA_SERVER;
  const pid_t pid = start_server(exe, dir);
  if (pid < 0) return 1;

  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Keyed, and answered without a password hash (whose cost is its own).
  const std::string keyed = post("/auth/v1/token?grant_type=password", R"({"email":"a@b.co"})");
  const Figures quiet_health = latency(health, rounds), quiet_keyed = latency(keyed, rounds);

  std::vector<int> held;
  // Five hundred connections that send nothing while the load lasts.
  for (int i = 0; i < 500; ++i) held.push_back(connect_server());
  std::vector<int> heads, bodies;
  for (int i = 0; i < 40; ++i) {
    heads.push_back(connect_server());
    // The heads send only a request line, then one header per 500 ms. The bodies send a full head
    // promising 8,000 bytes, then 10 bytes per 500 ms.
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
  // A 200 ms pause lets the server see the held and trickling connections before timing starts.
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
  // Cycles through five kinds of request, 4,000 of each over the 20,000.
  for (int i = 0; i < 20000; ++i) {
    switch (i % 5) {
      case 0:
        // A 3,500-character code_challenge makes the query long.
        exchange("GET /auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A1%2Fcb&code_challenge=" +
                 long_query + "&code_challenge_method=s256 HTTP/1.1\r\nHost: x\r\n\r\n");
        break;
      // Claims a 60 MiB body but sends none, so exchange waits for the server's answer or its 10 s
      // limit.
      case 1: exchange("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n\r\n"); break;
      case 2: {
        std::string flood = "GET /health HTTP/1.1\r\nHost: x\r\n";
        // A head with 2,000 header lines.
        for (int h = 0; h < 2000; ++h) flood += "a: b\r\n";
        exchange(flood + "\r\n");
        break;
      }
      case 3: exchange(keyed); break;
      // Claims a 100,000-byte body and sends none of it.
      case 4: exchange("POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\napikey: " + kKey + "\r\nContent-Length: 100000\r\n\r\n"); break;
    }
  }
  const size_t hostile_kib = rss_kib(pid);

  auto verified = confirmed_user(dir, "bench@example.com");
  std::string refresh = member(verified.second, "refresh_token");
  double first_ms = 0, last_ms = 0;
  // Adds ms/500 for each of the first and last 500 refreshes, so each sum is an average. The loop
  // stops early if the chain breaks.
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
  // The default run continues into the scale, SIGTERM and beside cases, returning the first
  // nonzero result.
  if (const int failed = scale_case(exe, 50000, rounds)) return failed;
#if QUILLORA_BENCH_HAS_MODEL
  if (const int failed = sigterm_case(exe)) return failed;
#endif
  return beside_cases(exe);
}
