// quillora-server, the local stand-in for the hosted back end, as a running
// program: the account flows of the application against it, its refusals,
// and its data across a restart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "account/email_commands.hpp"
#include "account_fixture.hpp"
#include "backend/crypto.hpp"
#include "speech/cloud_client.hpp"
#include "support/eventually.hpp"
#include "support/sentence_model.hpp"
#include "support/time_scale.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* kKey = "sb_publishable_local-server-test_0123456789AB";

// A transcription request of `seconds` of a 440 Hz tone, in English.
support::HttpRequest tone_transcription(const std::string& base_url, const std::string& access_token, double seconds) {
  std::vector<float> samples(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * static_cast<float>(std::sin(i * 2 * M_PI * 440.0 / 16000.0));
  support::HttpRequest req;
  req.method = "POST";
  req.url = base_url + "/functions/v1/transcribe";
  req.headers = {{"apikey", kKey}, {"Authorization", "Bearer " + access_token}};
  req.parts = {{"file", speech::encode_wav(samples), "audio.wav", "audio/wav"}, {"language_code", "en", "", ""}};
  req.timeout = testsupport::scaled(std::chrono::seconds(120));
  return req;
}


// A port that is free now (the socket that found it is closed again).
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

class LocalServer : public accounttest::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    port = free_port();
    be = account::Backend{"http://127.0.0.1:" + std::to_string(port), kKey};
    account::set_backend(be);
    start_server();
  }
  void TearDown() override {
    stop_server();
    AccountTest::TearDown();
  }

  void start_server() {
    const std::string exe = std::string(QUILLORA_BINARY_DIR) + "/server/quillora-server";
    const std::string port_text = std::to_string(port);
    const std::string dir = data.path().string();
    const std::string log_path = log_file().string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<const char*> argv = {exe.c_str(), "--port", port_text.c_str(), "--data-dir", dir.c_str(),
                                     "--key",     kKey,     nullptr};
    // The application's models folder of this test, not the user's.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env_text.emplace_back(*e);
    env_text.push_back("XDG_DATA_HOME=" + (xdg.path()).string());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, const_cast<char**>(argv.data()), env.data()), 0) << exe;
    posix_spawn_file_actions_destroy(&fa);
    // A loaded machine can take many seconds to start it.
    for (const auto end = std::chrono::steady_clock::now() + testsupport::scaled(30s);
         std::chrono::steady_clock::now() < end;) {
      support::HttpRequest r;
      r.url = be.base_url + "/health";
      r.timeout = 1s;
      auto res = client.send(r);
      if (res && res->status == 200) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "quillora-server did not answer; log: " << testsupport::read_all(log_file());
  }

  void stop_server() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);  // every change is on disk when answered: a kill loses nothing
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }

  std::filesystem::path log_file() const { return data.path().parent_path() / (data.path().filename().string() + ".log"); }

  // The last code the server "mailed" to `email` of the given kind, from its log.
  std::string code_from_log(const std::string& email, const std::string& kind) {
    const std::string log = testsupport::read_all(log_file());
    const std::regex line("\\[server\\] mail to " + email + ": " + kind + " code ([0-9]{6})");
    std::string code;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) code = (*it)[1];
    return code;
  }

  long status_of(const std::string& method, const std::string& target, const std::string& bearer,
                 const std::string& key = kKey, std::string* body = nullptr) {
    support::HttpRequest r;
    r.method = method;
    r.url = be.base_url + target;
    r.headers.emplace_back("apikey", key);
    if (!bearer.empty()) r.headers.emplace_back("Authorization", "Bearer " + bearer);
    if (method != "GET") {
      r.body = "{}";
      r.headers.emplace_back("Content-Type", "application/json");
    }
    r.timeout = testsupport::scaled(10s);
    auto res = client.send(r);
    if (!res) return -1;
    if (body) *body = res->body;
    return res->status;
  }

  // The server's processor time so far, in clock ticks.
  unsigned long long cpu_ticks() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.rfind(')') == std::string::npos) return 0;
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) user = std::stoull(field);
      if (i == 15) system = std::stoull(field);
    }
    return user + system;
  }

  // Waits until the server has spent half a second of processor time more
  // than `idle`: a transcription is at work in the engine (receiving its
  // upload takes a small part of that).
  bool engine_at_work(unsigned long long idle) const {
    const unsigned long long tick = ::sysconf(_SC_CLK_TCK);
    return testsupport::eventually([&] { return cpu_ticks() >= idle + tick / 2; }, 60s);
  }

  // Waits until the server's log says `n` transcriptions wait for their turn.
  bool transcriptions_waiting(size_t n) const {
    return testsupport::eventually(
        [&] {
          const std::string log = testsupport::read_all(log_file());
          size_t count = 0;
          for (size_t at = log.find(kWaitsLine); at != std::string::npos; at = log.find(kWaitsLine, at + 1)) ++count;
          return count >= n;
        },
        60s);
  }
  static constexpr const char* kWaitsLine = "[server] a transcription waits for its turn";

  testsupport::TempDir data;
  testsupport::TempDir xdg;
  uint16_t port = 0;
  pid_t pid = -1;
};

TEST_F(LocalServer, AccountLifeCycle) {
  // Sign-up; the code comes from the server's log.
  auto up = account::sign_up(client, be, "Lin@Example.com", "first password", "Lin Local");
  ASSERT_TRUE(up.has_value()) << up.error().chain();
  EXPECT_TRUE(up->needs_code);
  const std::string code = code_from_log("lin@example.com", "sign-up");
  ASSERT_EQ(code.size(), 6u) << testsupport::read_all(log_file());
  EXPECT_NE(testsupport::read_all(data / "outbox.txt").find(code), std::string::npos);

  auto confirmed = account::confirm_email(client, be, "lin@example.com", code);
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().chain();
  ASSERT_TRUE(confirmed->user);
  EXPECT_EQ(confirmed->user->name, "Lin Local");  // from the profile row
  EXPECT_EQ(confirmed->user->email, "lin@example.com");

  ASSERT_TRUE(account::sign_out(client, be).has_value());
  auto in = account::sign_in(client, be, "lin@example.com", "first password");
  ASSERT_TRUE(in.has_value()) << in.error().chain();
  EXPECT_FALSE(in->needs_code);

  // Refresh: a spent token is renewed and the refresh token rotates.
  auto s = *stored();
  s.expires_at = account::now_seconds();
  ASSERT_TRUE(account::save_session(s).has_value());
  const auto status = account::refresh_session(client, be);
  ASSERT_TRUE(status.user);
  EXPECT_NE(stored()->refresh_token, s.refresh_token);
  EXPECT_TRUE(account::valid_access_token());
  // The old refresh token is spent: used again at once (a refresh that raced
  // this one) it gets the same new pair, not a second one.
  std::string body;
  support::HttpRequest reuse;
  reuse.method = "POST";
  reuse.url = be.base_url + "/auth/v1/token?grant_type=refresh_token";
  reuse.headers = {{"apikey", kKey}, {"Content-Type", "application/json"}};
  reuse.body = json{{"refresh_token", s.refresh_token}}.dump();
  auto reused = client.send(reuse);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->status, 200);
  EXPECT_EQ(json::parse(reused->body)["refresh_token"], stored()->refresh_token);

  // Profile with the renewed token.
  EXPECT_EQ(status_of("GET", "/rest/v1/profiles?id=eq." + stored()->user.id + "&select=full_name,avatar_url",
                      stored()->access_token, kKey, &body),
            200);
  EXPECT_EQ(body, R"([{"full_name":"Lin Local","avatar_url":null}])");

  // Sign-out ends the session at the server too.
  const std::string token = stored()->access_token;
  ASSERT_TRUE(account::sign_out(client, be).has_value());
  EXPECT_EQ(status_of("PUT", "/auth/v1/user", token), 403);

  // Password reset.
  ASSERT_TRUE(account::forgot_password(client, be, "lin@example.com").has_value());
  const std::string reset_code = code_from_log("lin@example.com", "password reset");
  ASSERT_EQ(reset_code.size(), 6u);
  auto reset = account::reset_password(client, be, "lin@example.com", reset_code, "second password");
  ASSERT_TRUE(reset.has_value()) << reset.error().chain();
  ASSERT_TRUE(account::sign_out(client, be).has_value());
  EXPECT_EQ(account::sign_in(client, be, "lin@example.com", "first password").error().text(),
            "Wrong email or password.");
  EXPECT_TRUE(account::sign_in(client, be, "lin@example.com", "second password").has_value());

  // Its files are the user's alone.
  for (const char* name : {"data.sqlite3", "jwt.key", "outbox.txt"})
    EXPECT_EQ(testsupport::file_mode(data / name), 0600u) << name;
  // The log names codes, never passwords or tokens.
  const std::string log = testsupport::read_all(log_file());
  EXPECT_EQ(log.find("second password"), std::string::npos);
  EXPECT_EQ(log.find(stored()->refresh_token), std::string::npos);
  for (auto& e : std::filesystem::directory_iterator(data.path()))
    EXPECT_EQ(testsupport::read_all(e.path()).find(stored()->refresh_token), std::string::npos) << e.path();
}

TEST_F(LocalServer, RefusesWrongKeyForgedAndExpiredTokens) {
  ASSERT_TRUE(account::sign_up(client, be, "kim@example.com", "password1", "Kim").has_value());
  ASSERT_TRUE(account::confirm_email(client, be, "kim@example.com", code_from_log("kim@example.com", "sign-up")));
  const auto s = *stored();
  const std::string profile = "/rest/v1/profiles?id=eq." + s.user.id + "&select=full_name,avatar_url";
  std::string body;

  // Wrong key, on every kind of route.
  EXPECT_EQ(status_of("GET", profile, s.access_token, "sb_publishable_wrong", &body), 401);
  EXPECT_EQ(json::parse(body)["message"], "Invalid API key");
  auto wrong_key = account::sign_in(client, account::Backend{be.base_url, "sb_publishable_wrong"}, "kim@example.com",
                                    "password1");
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().text(), "Invalid API key");
  EXPECT_EQ(status_of("GET", profile, s.access_token, kKey), 200);

  // A token signed with another key, one with its payload changed, one that names no algorithm.
  const auto claims = json{{"sub", s.user.id}, {"role", "authenticated"}, {"exp", account::now_seconds() + 600}};
  const std::string other_key = backend::random_bytes(32);
  const std::string forged = backend::jwt_sign(claims, other_key);
  EXPECT_EQ(status_of("GET", profile, forged, kKey, &body), 401);
  EXPECT_EQ(status_of("PUT", "/auth/v1/user", forged), 401);
  const auto dot1 = s.access_token.find('.');
  const auto dot2 = s.access_token.find('.', dot1 + 1);
  const std::string tampered = s.access_token.substr(0, dot1 + 1) +
                               backend::base64url_encode(claims.dump()) + s.access_token.substr(dot2);
  EXPECT_EQ(status_of("GET", profile, tampered, kKey), 401);
  const std::string unsigned_token = backend::base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." +
                                     backend::base64url_encode(claims.dump()) + ".";
  EXPECT_EQ(status_of("GET", profile, unsigned_token, kKey), 401);
  // One whose algorithm is not even a text.
  const std::string odd_alg = backend::base64url_encode(R"({"alg":256})") + s.access_token.substr(dot1);
  EXPECT_EQ(status_of("PUT", "/auth/v1/user", odd_alg, kKey, &body), 401);
  EXPECT_EQ(json::parse(body)["error_code"], "bad_jwt");

  // Expired, signed with the server's own key.
  const auto key = backend::base64url_decode(testsupport::read_all(data / "jwt.key"));
  ASSERT_TRUE(key && key->size() == 32u);
  const std::string expired = backend::jwt_sign(
      json{{"sub", s.user.id}, {"role", "authenticated"}, {"session_id", "x"}, {"exp", account::now_seconds() - 5}},
      *key);
  EXPECT_EQ(status_of("GET", profile, expired, kKey, &body), 401);
  EXPECT_EQ(json::parse(body)["message"], "JWT expired");
  EXPECT_EQ(status_of("PUT", "/auth/v1/user", expired), 401);
  // Signing out still takes it: its only fault is the expiry.
  EXPECT_EQ(status_of("POST", "/auth/v1/logout", expired), 204);
  // The same claims, not expired, pass: the refusal above was the expiry.
  const std::string fresh = backend::jwt_sign(
      json{{"sub", s.user.id}, {"role", "authenticated"}, {"session_id", "x"}, {"exp", account::now_seconds() + 60}},
      *key);
  EXPECT_EQ(status_of("GET", profile, fresh, kKey), 200);
}

// SIGTERM and SIGINT stop the server through a signal file descriptor read
// by a thread (no handler runs inside the signal), with a clean exit, also
// while a client holds a request half sent.
TEST_F(LocalServer, StopsCleanlyOnSignals) {
  auto mask_of = [](pid_t p, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(p) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return 0ull;
  };
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const unsigned long long bits = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
    EXPECT_EQ(mask_of(pid, "SigCgt") & bits, 0ull);  // no handler is installed
    EXPECT_EQ(mask_of(pid, "SigBlk") & bits, bits);   // they wait in the signal file descriptor

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string half = "POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));

    ASSERT_EQ(kill(pid, sig), 0);
    int status = -1;
    pid_t got = 0;
    for (const auto end = std::chrono::steady_clock::now() + testsupport::scaled(10s);
         got == 0 && std::chrono::steady_clock::now() < end;) {
      got = waitpid(pid, &status, WNOHANG);
      if (got == 0) std::this_thread::sleep_for(50ms);
    }
    ::close(fd);
    ASSERT_EQ(got, pid) << "the server did not stop; log: " << testsupport::read_all(log_file());
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(testsupport::read_all(log_file()).find("[server] stopped"), std::string::npos);
    start_server();
  }
}

// A signal while a transcription runs inside the engine on a base-size
// model, with two more queued: every client is answered 503
// "shutting_down", the server exits with 0, and what it stored before is
// all there after a restart.
TEST_F(LocalServer, ASignalDuringATranscriptionAnswersEveryClientAndKeepsTheData) {
  stop_server();
  std::filesystem::create_directories(data / "models");
  std::filesystem::create_symlink(testsupport::base_sentence_model(), data / "models" / "ggml-base.bin");
  start_server();
  ASSERT_TRUE(account::sign_up(client, be, "sig@example.com", "password1", "Sig").has_value());
  ASSERT_TRUE(account::confirm_email(client, be, "sig@example.com", code_from_log("sig@example.com", "sign-up")));
  const auto session = *stored();

  auto transcribe = [&](double seconds) {
    const support::HttpRequest req = tone_transcription(be.base_url, session.access_token, seconds);
    auto res = client.send(req);
    return res ? std::make_pair(res->status, json::parse(res->body, nullptr, false)) : std::make_pair(-1L, json());
  };
  // The first request waits for the model to load; the long one then runs at once.
  const auto warm = transcribe(1.0);
  ASSERT_EQ(warm.first, 200) << warm.second.dump();
  EXPECT_EQ(warm.second["transcript"], testsupport::kSentenceModelText);

  const auto idle = cpu_ticks();
  auto running = std::async(std::launch::async, transcribe, 120.0);
  ASSERT_TRUE(engine_at_work(idle)) << "the transcription did not start";
  auto queued1 = std::async(std::launch::async, transcribe, 2.0);
  auto queued2 = std::async(std::launch::async, transcribe, 2.0);
  ASSERT_TRUE(transcriptions_waiting(2)) << testsupport::read_all(log_file());

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = -1;
  pid_t got = 0;
  for (const auto end = std::chrono::steady_clock::now() + testsupport::scaled(20s);
       got == 0 && std::chrono::steady_clock::now() < end;) {
    got = waitpid(pid, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(10ms);
  }
  if (got != pid) kill(pid, SIGKILL);
  ASSERT_EQ(got, pid) << "the server did not stop; log: " << testsupport::read_all(log_file());
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(testsupport::read_all(log_file()).find("[server] stopped"), std::string::npos);
  for (auto* answer : {&running, &queued1, &queued2}) {
    const auto [code, body] = answer->get();
    EXPECT_EQ(code, 503) << body.dump();
    EXPECT_EQ(body.value("error", ""), "shutting_down") << body.dump();
  }

  start_server();
  EXPECT_EQ(status_of("GET", "/rest/v1/profiles?id=eq." + session.user.id, session.access_token), 200);
  ASSERT_TRUE(account::sign_out(client, be).has_value());
  auto in = account::sign_in(client, be, "sig@example.com", "password1");
  ASSERT_TRUE(in.has_value()) << in.error().chain();
}

// Transcriptions wait for their turn apart from the short routes: with one
// running and the queue full, another is answered busy at once with a time
// to come back, and /health, a profile read and a refresh are answered
// while the running one goes on.
TEST_F(LocalServer, AFullTranscriptionQueueAnswersBusyAtOnceAndShortRoutesGoOn) {
  stop_server();
  std::filesystem::create_directories(data / "models");
  std::filesystem::create_symlink(testsupport::base_sentence_model(), data / "models" / "ggml-base.bin");
  start_server();
  ASSERT_TRUE(account::sign_up(client, be, "q@example.com", "password1", "Q").has_value());
  ASSERT_TRUE(account::confirm_email(client, be, "q@example.com", code_from_log("q@example.com", "sign-up")));
  const auto session = *stored();

  struct Outcome {
    long status = -1;
    std::string error;
    std::optional<std::string> retry_after;
  };
  auto transcribe = [&](double seconds) {
    const support::HttpRequest req = tone_transcription(be.base_url, session.access_token, seconds);
    Outcome out;
    if (auto res = client.send(req)) {
      out.status = res->status;
      out.error = json::parse(res->body, nullptr, false).value("error", "");
      out.retry_after = res->header("retry-after");
    }
    return out;
  };
  // The first request waits for the model's load.
  ASSERT_EQ(transcribe(1.0).status, 200);

  const auto idle = cpu_ticks();
  auto running = std::async(std::launch::async, transcribe, 120.0);
  ASSERT_TRUE(engine_at_work(idle)) << "the transcription did not start";
  std::vector<std::future<Outcome>> queued;
  for (int i = 0; i < 12; ++i) queued.push_back(std::async(std::launch::async, transcribe, 1.0));
  // One is answered busy while the running one still runs.
  std::optional<Outcome> busy;
  for (const auto end = std::chrono::steady_clock::now() + testsupport::scaled(60s);
       !busy && std::chrono::steady_clock::now() < end;) {
    for (auto& q : queued)
      if (q.valid() && q.wait_for(0ms) == std::future_status::ready) busy = q.get();
    if (!busy) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(busy.has_value()) << "no transcription was answered while the queue was full";
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->error, "busy");
  EXPECT_TRUE(busy->retry_after.has_value());
  EXPECT_NE(running.wait_for(0ms), std::future_status::ready);

  support::HttpRequest health;
  health.url = be.base_url + "/health";
  health.timeout = testsupport::scaled(30s);
  auto healthy = client.send(health);
  ASSERT_TRUE(healthy.has_value());
  EXPECT_EQ(healthy->status, 200);
  EXPECT_EQ(status_of("GET", "/rest/v1/profiles?id=eq." + session.user.id, session.access_token), 200);
  support::HttpRequest refresh;
  refresh.method = "POST";
  refresh.url = be.base_url + "/auth/v1/token?grant_type=refresh_token";
  refresh.headers = {{"apikey", kKey}, {"Content-Type", "application/json"}};
  refresh.body = json{{"refresh_token", session.refresh_token}}.dump();
  refresh.timeout = testsupport::scaled(30s);
  auto refreshed = client.send(refresh);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->status, 200) << refreshed->body;
  // All of it while the long transcription was still running.
  EXPECT_NE(running.wait_for(0ms), std::future_status::ready);
  stop_server();  // the clients still waiting see the end
}

TEST_F(LocalServer, DataSurvivesARestart) {
  ASSERT_TRUE(account::sign_up(client, be, "rae@example.com", "password1", "Rae").has_value());
  ASSERT_TRUE(account::confirm_email(client, be, "rae@example.com", code_from_log("rae@example.com", "sign-up")));
  const auto before = *stored();
  const std::string key_before = testsupport::read_all(data / "jwt.key");

  stop_server();
  start_server();

  EXPECT_EQ(testsupport::read_all(data / "jwt.key"), key_before);
  // The session from before the restart still works: its token, then its refresh.
  EXPECT_EQ(status_of("GET", "/rest/v1/profiles?id=eq." + before.user.id, before.access_token), 200);
  auto spent = before;
  spent.expires_at = 0;
  ASSERT_TRUE(account::save_session(spent).has_value());
  EXPECT_TRUE(account::refresh_session(client, be).user);
  EXPECT_NE(stored()->refresh_token, before.refresh_token);
  // And the password.
  ASSERT_TRUE(account::sign_out(client, be).has_value());
  auto in = account::sign_in(client, be, "rae@example.com", "password1");
  ASSERT_TRUE(in.has_value()) << in.error().chain();
  EXPECT_EQ(in->user->name, "Rae");
}

// A data file that is not a regular file is kept aside at start; the server
// neither aborts (directory) nor hangs (FIFO) nor reads without end (/dev/zero).
TEST_F(LocalServer, AnUnusableDataFileIsKeptAsideAndTheServerStarts) {
  const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> kinds = {
      {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directories(p / "x"); }},
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    stop_server();
    for (auto& e : std::filesystem::directory_iterator(data.path()))
      if (e.path().filename().string().starts_with("db.") || e.path().filename().string().starts_with("data."))
        std::filesystem::remove_all(e.path());
    make(data / "db.json");
    start_server();
    if (HasFatalFailure()) return;
    bool aside = false;
    for (auto& e : std::filesystem::directory_iterator(data.path()))
      aside |= e.path().filename().string().starts_with("db.json.unreadable-");
    EXPECT_TRUE(aside);
    const std::string email = std::string("kind") + std::to_string(std::strlen(name)) + "@example.com";
    EXPECT_TRUE(account::sign_up(client, be, email, "password1", "K").has_value());
  }
}

// The data of the older JSON file is imported once and the file kept aside;
// the limits on codes hold across a restart.
TEST_F(LocalServer, AnOlderDataFileIsImportedOnceAndLimitsSurviveARestart) {
  stop_server();
  std::filesystem::remove(data / "data.sqlite3");
  std::filesystem::remove(data / "data.sqlite3-wal");
  std::filesystem::remove(data / "data.sqlite3-shm");
  {
    std::ofstream out(data / "db.json");
    out << R"({"users":[{"id":"u-1","email":"kept@example.com","password_hash":")" +
               *backend::hash_password("kept password", true) +
               R"(","confirmed_at":"2024-01-01T00:00:00Z",)"
               R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z","user_metadata":{"full_name":"Kept"},)"
               R"("providers":["email"],"profile":{"full_name":"Kept","avatar_url":null}}],"sessions":[],"refresh_tokens":[],)"
               R"("codes":[],"flows":[]})";
  }
  start_server();
  bool imported = false;
  for (auto& e : std::filesystem::directory_iterator(data.path()))
    imported |= e.path().filename().string().starts_with("db.json.imported-");
  EXPECT_TRUE(imported);
  EXPECT_FALSE(std::filesystem::exists(data / "db.json"));
  // The imported account is there, with its password.
  auto in = account::sign_in(client, be, "kept@example.com", "kept password");
  ASSERT_TRUE(in.has_value()) << in.error().chain();
  EXPECT_EQ(stored()->user.id, "u-1");
  support::HttpRequest r;
  r.method = "POST";
  r.url = be.base_url + "/auth/v1/signup";
  r.headers = {{"apikey", kKey}, {"Content-Type", "application/json"}};
  r.body = R"({"email":"kept@example.com","password":"password1"})";
  auto first = client.send(r);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200) << first->body;
  // That answer counts like a code sent: a restart does not reset the limit.
  stop_server();
  start_server();
  auto again = client.send(r);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 429) << again->body;
}

// One server per data folder: a second one on it says which process holds
// the folder and exits with an error; the first one goes on serving.
TEST_F(LocalServer, ASecondServerOnTheDataFolderSaysWhoHoldsItAndExits) {
  const std::string exe = std::string(QUILLORA_BINARY_DIR) + "/server/quillora-server";
  const std::string port_text = std::to_string(free_port()), dir = data.path().string();
  const std::string err = (data.path().parent_path() / (data.path().filename().string() + ".second.log")).string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<const char*> argv = {exe.c_str(), "--port", port_text.c_str(), "--data-dir", dir.c_str(), "--key", kKey, nullptr};
  pid_t second = -1;
  ASSERT_EQ(posix_spawn(&second, exe.c_str(), &fa, nullptr, const_cast<char**>(argv.data()), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  pid_t ended = 0;
  for (const auto end = std::chrono::steady_clock::now() + testsupport::scaled(30s);
       (ended = waitpid(second, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  if (ended == 0) {
    kill(second, SIGKILL);
    waitpid(second, &status, 0);
    FAIL() << "the second server did not exit";
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string said = testsupport::read_all(err);
  std::filesystem::remove(err);
  EXPECT_NE(said.find("in use by another quillora-server (process " + std::to_string(pid) + ")"), std::string::npos)
      << said;
  EXPECT_TRUE(account::sign_up(client, be, "still@example.com", "password1", "S").has_value());
}

TEST_F(LocalServer, TranscribeWithoutAModelSaysWhatToDo) {
  ASSERT_TRUE(account::sign_up(client, be, "mo@example.com", "password1", "Mo").has_value());
  ASSERT_TRUE(account::confirm_email(client, be, "mo@example.com", code_from_log("mo@example.com", "sign-up")));
  support::HttpRequest req;
  req.method = "POST";
  req.url = be.base_url + "/functions/v1/transcribe";
  req.headers = {{"apikey", kKey}, {"Authorization", "Bearer " + stored()->access_token}};
  req.parts = {{"file", speech::encode_wav(std::vector<float>(16000)), "audio.wav", "audio/wav"},
               {"language_code", "unknown", "", ""}};
  req.timeout = testsupport::scaled(10s);
  auto res = client.send(req);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 503);
  const auto body = json::parse(res->body);
  EXPECT_EQ(body["error"], "no_model");
  EXPECT_EQ(body["message"],
            "The local server has no speech model. Download one on Quillora's Models page, or put ggml-base.bin in " +
                (data.path() / "models").string() + " or " + (xdg.path() / "com.vantorel.app/models").string() + ".");
}

}  // namespace
