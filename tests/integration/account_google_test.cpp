// Google sign-in against the fake back end: the browser is replaced by an
// HTTP client that opens the authorize URL and follows its redirects back to
// the loopback listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "account/google_sign_in.hpp"
#include "account_fixture.hpp"
#include "platform/opener.hpp"
#include "support/google_consent.hpp"
#include "support/port_turn.hpp"
#include "support/time_scale.hpp"

namespace {

using accounttest::AccountTest;
using namespace std::chrono_literals;

// A port of 127.0.0.1 held open by the test (listening, so nobody can bind it).
struct HeldPort {
  int fd = -1;
  uint16_t port = 0;
  explicit HeldPort(uint16_t want = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;  // as the product binds: closed connections do not hold the port
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(want);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
};

// A port that is free right now.
uint16_t free_port() { return HeldPort().port; }

// The browser the sign-ins of these tests open: the one a test put here, or
// the system's.
account::BrowserOpener g_browser;
support::Result<void> open_browser(const std::string& url) {
  return g_browser ? g_browser(url) : platform::open_uri(url);
}

// What the replaced browser saw.
struct Browser {
  std::promise<std::string> opened;
  std::future<std::string> url = opened.get_future();
  Browser() {
    g_browser = [this](const std::string& u) -> support::Result<void> {
      opened.set_value(u);
      return {};
    };
  }
  ~Browser() { g_browser = nullptr; }

  std::string redirect() { return *account::query_param(url_now(), "redirect_to"); }
  std::string state() { return *account::query_param(redirect(), "state"); }
  const std::string& url_now() {
    if (!seen) seen = url.get();
    return *seen;
  }
  std::optional<std::string> seen;
};

support::HttpResponse get(const std::string& url, bool follow = true) {
  support::HttpClient c;
  support::HttpRequest r;
  r.url = url;
  r.follow_redirects = follow;
  r.timeout = testsupport::scaled(10s);
  auto res = c.send(r);
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message);
  return res ? *res : support::HttpResponse{};
}

// The raw bytes a browser would get for one request written as `pieces`.
std::string raw_exchange(uint16_t port, std::vector<std::string> pieces) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "(no connection)";
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) std::this_thread::sleep_for(50ms);
    ::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

class GoogleSignIn : public AccountTest {
 protected:
  // Ports no other test process is likely to use: fresh ephemeral ones.
  std::vector<uint16_t> ports{free_port(), free_port()};

  std::future<support::Result<account::AuthStatus>> start(std::chrono::milliseconds wait = 20s) {
    return std::async(std::launch::async, [this, wait] {
      return account::sign_in_google(client, be, open_browser, ports, wait);
    });
  }
};

TEST_F(GoogleSignIn, BrowserFollowsTheRedirectBackAndTheUserIsSignedIn) {
  fb.set_google_account("Gee@Example.com", "Gee Whiz");
  Browser browser;
  auto result = start();
  const std::string url = browser.url_now();
  // The authorize URL as the back end expects it.
  const std::regex shape("^" + be.base_url +
                         R"(/auth/v1/authorize\?provider=google&redirect_to=http%3A%2F%2F127\.0\.0\.1%3A(\d+)%2Fauth%2Fcallback%3Fstate%3D[A-Za-z0-9_-]{43}&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=s256$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, shape)) << url;
  EXPECT_EQ(std::stoi(m[1]), ports[0]);

  const auto page = get(url);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, account::callback_page(true));
  auto status = result.get();
  ASSERT_TRUE(status.has_value()) << status.error().chain();
  ASSERT_TRUE(status->user);
  EXPECT_EQ(status->user->email, "gee@example.com");
  EXPECT_EQ(status->user->name, "Gee Whiz");
  EXPECT_TRUE(std::filesystem::exists(auth_file()));
  // The exchange carried the verifier whose challenge went to the browser.
  const auto reqs = fb.requests();
  auto exchange = std::find_if(reqs.begin(), reqs.end(),
                               [](const auto& r) { return r.target == "/auth/v1/token?grant_type=pkce"; });
  ASSERT_NE(exchange, reqs.end());
  const auto body = nlohmann::json::parse(exchange->body);
  EXPECT_EQ(account::pkce_challenge(body["code_verifier"].get<std::string>()),
            *account::query_param(url, "code_challenge"));
  EXPECT_EQ(body["code_verifier"].get<std::string>().size(), 43u);
  // The port is free again.
  EXPECT_GE(HeldPort(ports[0]).fd, 0);
}

TEST_F(GoogleSignIn, TheLocalConsentPageStandsInForGoogle) {
  Browser browser;
  auto result = start();
  auto page = testsupport::answer_google_consent(be.base_url, browser.url_now(),
                                                 "email=zed%40example.com&name=Zed+Z&action=allow", true);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->body, account::callback_page(true));
  auto status = result.get();
  ASSERT_TRUE(status.has_value()) << status.error().chain();
  EXPECT_EQ(status->user->name, "Zed Z");
}

TEST_F(GoogleSignIn, ErrorRedirectGivesTheServiceText) {
  Browser browser;
  auto result = start();
  auto page = testsupport::answer_google_consent(be.base_url, browser.url_now(), "action=deny", true);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->body, account::callback_page(false));
  auto status = result.get();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "Google sign-in failed: Google sign-in was cancelled.");
  EXPECT_FALSE(stored());
}

TEST_F(GoogleSignIn, CallbackOutcomes) {
  struct Case {
    const char* query;  // after state
    const char* error;  // null: signed in
    bool success_page;
  };
  const Case cases[] = {
      {"&error=access_denied&error_description=Access+denied", "Google sign-in failed: Access denied", false},
      {"&error=server_error", "Google sign-in failed: server_error", false},
      {"",
       "Sign-in didn't return a code. Check that http://127.0.0.1:*/** is an allowed redirect URL in Supabase.",
       false},
      // A code and an error: the code wins (and it is no code of the back end's).
      {"&code=not-a-real-code&error=x", "invalid flow state, no valid flow state found", true},
  };
  for (const auto& c : cases) {
    Browser browser;
    auto result = start();
    const std::string callback = browser.redirect() + c.query;
    const auto page = get(callback);
    EXPECT_EQ(page.body, account::callback_page(c.success_page)) << c.query;
    auto status = result.get();
    ASSERT_FALSE(status.has_value()) << c.query;
    EXPECT_EQ(status.error().text(), c.error);
  }
}

TEST_F(GoogleSignIn, OnlyTheCallbackWithItsStateIsAccepted) {
  fb.set_google_account("gee@example.com", "Gee");
  Browser browser;
  auto result = start();
  const std::string redirect = browser.redirect();
  const std::string base = "http://127.0.0.1:" + std::to_string(ports[0]);
  // Other paths, a callback without the state and one with another state are refused
  // with the 404 answer, and the wait goes on.
  const std::vector<std::string> refused = {"/favicon.ico", "/auth/callback?code=stolen",
                                            "/auth/callback?state=guess&code=x",
                                            "/auth/callback/?state=" + browser.state() + "&code=x"};
  for (const auto& target : refused) {
    EXPECT_EQ(raw_exchange(ports[0], {"GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"}), account::kNotFoundAnswer)
        << target;
  }
  // A request line that is no URL is closed without an answer.
  EXPECT_EQ(raw_exchange(ports[0], {"GET :99999999/auth/callback HTTP/1.1\r\n\r\n"}), "");
  EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(get(browser.url_now()).body, account::callback_page(true));
  auto status = result.get();
  ASSERT_TRUE(status.has_value()) << status.error().chain();
  EXPECT_EQ(status->user->email, "gee@example.com");
}

TEST_F(GoogleSignIn, CallbackAnswerBytes) {
  Browser browser;
  auto result = start();
  const std::string path = browser.redirect().substr(("http://127.0.0.1:" + std::to_string(ports[0])).size());
  // The request line arrives in two pieces.
  const std::string answer =
      raw_exchange(ports[0], {"GET " + path.substr(0, 9), path.substr(9) + "&code=abc HTTP/1.1\r\nHost: x\r\n\r\n"});
  const std::string page = account::callback_page(true);
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  EXPECT_EQ(answer, account::callback_answer(true));
  (void)result.get();  // the sign-in ends; its outcome is not what this test checks

  // The page: one card with the logo, the heading and the line.
  const std::string logo = testsupport::read_all(std::filesystem::path(QUILLORA_SOURCE_DIR) / "ui/src/assets/logo.png");
  std::string logo_b64;
  {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 2 < logo.size(); i += 3) {
      const unsigned v = (unsigned char)logo[i] << 16 | (unsigned char)logo[i + 1] << 8 | (unsigned char)logo[i + 2];
      logo_b64 += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == logo.size()) {
      const unsigned v = (unsigned char)logo[i] << 16;
      logo_b64 += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == logo.size()) {
      const unsigned v = (unsigned char)logo[i] << 16 | (unsigned char)logo[i + 1] << 8;
      logo_b64 += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
  }
  EXPECT_TRUE(page.starts_with("<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillora</title>"));
  EXPECT_NE(page.find("<div class=\"card\"><img class=\"mark\" alt=\"\" src=\"data:image/png;base64," + logo_b64 +
                      "\"><h1>You're signed in</h1><p>Go back to Quillora. You can close this tab.</p></div>"),
            std::string::npos);
  EXPECT_NE(account::callback_page(false).find("<h1>Sign-in didn't finish</h1><p>Go back to Quillora and try again.</p>"),
            std::string::npos);
  EXPECT_EQ(page.find('\n'), std::string::npos);
}

TEST_F(GoogleSignIn, CancelEndsTheWaitPromptly) {
  Browser browser;
  auto result = start(300s);
  browser.url_now();
  std::this_thread::sleep_for(150ms);
  account::cancel_google_sign_in();
  // Well before the five-minute wait: the loop looks at the flag every 100 ms.
  ASSERT_EQ(result.wait_for(testsupport::scaled(3s)), std::future_status::ready);
  auto status = result.get();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "Sign-in cancelled.");
  EXPECT_GE(HeldPort(ports[0]).fd, 0) << "the port is free again";
}

// A local process that trickles a byte a second holds the wait neither past
// cancel nor past five seconds per connection.
TEST_F(GoogleSignIn, ATricklingClientHoldsNeitherCancelNorTheWait) {
  auto trickler = [](uint16_t port, std::atomic<bool>& stop) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const auto start = std::chrono::steady_clock::now();
    while (!stop && std::chrono::steady_clock::now() - start < 12s && ::send(fd, "G", 1, MSG_NOSIGNAL) == 1)
      std::this_thread::sleep_for(1s);
    ::close(fd);
    return std::chrono::steady_clock::now() - start;  // until the listener let go of it
  };
  {
    // Cancel while the byte-a-second client is being read.
    Browser browser;
    auto result = start(300s);
    browser.url_now();
    std::atomic<bool> stop{false};
    auto slow = std::async(std::launch::async, [&] { return trickler(ports[0], stop); });
    std::this_thread::sleep_for(1500ms);
    account::cancel_google_sign_in();
    ASSERT_EQ(result.wait_for(testsupport::scaled(1s)), std::future_status::ready);
    EXPECT_EQ(result.get().error().text(), "Sign-in cancelled.");
    stop = true;
    slow.get();
  }
  {
    // Without cancel, the trickling connection is cut after five seconds and
    // the real callback then gets through.
    fb.set_google_account("gee@example.com", "Gee");
    Browser browser;
    auto result = start(60s);
    browser.url_now();
    std::atomic<bool> stop{false};
    auto slow = std::async(std::launch::async, [&] { return trickler(ports[0], stop); });
    const auto held = slow.get();
    EXPECT_LT(held, 8s);
    EXPECT_EQ(get(browser.url_now()).body, account::callback_page(true));
    auto status = result.get();
    ASSERT_TRUE(status.has_value()) << status.error().chain();
  }
}

TEST_F(GoogleSignIn, CancelCommandRaisesTheFlag) {
  account::SIGN_IN_CANCEL = false;
  auto r = accounttest::run_command("cancel_google_sign_in");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(account::SIGN_IN_CANCEL.load());
}

TEST_F(GoogleSignIn, TimeOut) {
  Browser browser;
  auto status = start(300ms).get();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "Sign-in timed out. Try again.");
}

TEST_F(GoogleSignIn, NextPortWhenTheFirstIsTaken) {
  HeldPort taken(ports[0]);
  ASSERT_GE(taken.fd, 0);
  auto listener = account::bind_loopback(ports);
  ASSERT_TRUE(listener.has_value());
  EXPECT_EQ(listener->port(), ports[1]);
  HeldPort other(ports[1]);  // held by `listener` now
  EXPECT_LT(other.fd, 0);
  HeldPort second(0);
  const std::vector<uint16_t> both_busy{ports[0], second.port};
  auto none = account::bind_loopback(both_busy);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Couldn't start sign-in: ports 47821\u201347825 are busy.");
}

TEST_F(GoogleSignIn, ExchangeFailureLeavesTheSessionAlone) {
  fb.set_google_account("gee@example.com", "Gee");
  fb.script("POST", "/auth/v1/token?grant_type=pkce",
            {.status = 400, .body = R"({"error_code":"bad_code_verifier","msg":"code challenge does not match previously saved code verifier"})"});
  Browser browser;
  auto result = start();
  EXPECT_EQ(get(browser.url_now()).body, account::callback_page(true));
  auto status = result.get();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "code challenge does not match previously saved code verifier");
  EXPECT_FALSE(stored());
}

TEST_F(GoogleSignIn, BrowserThatCannotOpen) {
  auto status = account::sign_in_google(
      client, be,
      [](const std::string&) -> support::Result<void> {
        return support::fail("No application is registered as handling this file");
      },
      ports, 5s);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "No application is registered as handling this file");
  EXPECT_GE(HeldPort(ports[0]).fd, 0) << "the port is free again";
}

// The product's own port table. The tests that bind it take turns on it, so
// that no two test processes fight over it.
TEST_F(GoogleSignIn, ProductPortTable) {
  testsupport::PortTurn turn(account::kLoopbackPorts[0]);
  HeldPort first(account::kLoopbackPorts[0]);
  if (first.fd < 0) GTEST_SKIP() << "47821 is in use on this machine";
  Browser browser;
  auto result = std::async(std::launch::async, [this] { return account::sign_in_google(client, be, open_browser); });
  const std::string redirect = browser.redirect();
  account::cancel_google_sign_in();
  EXPECT_EQ(result.get().error().text(), "Sign-in cancelled.");
  // The next port of the table; another program's connection may hold one
  // of them for a moment, and then the one after it serves.
  bool next_port = false;
  for (size_t i = 1; i < account::kLoopbackPorts.size(); ++i) {
    next_port |= redirect.starts_with("http://127.0.0.1:" + std::to_string(account::kLoopbackPorts[i]) +
                                      "/auth/callback?state=");
  }
  EXPECT_TRUE(next_port) << redirect;

  std::vector<std::unique_ptr<HeldPort>> rest;
  for (size_t i = 1; i < account::kLoopbackPorts.size(); ++i)
    rest.push_back(std::make_unique<HeldPort>(account::kLoopbackPorts[i]));
  auto busy = account::sign_in_google(client, be, open_browser);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().text(), "Couldn't start sign-in: ports 47821\u201347825 are busy.");
}

}  // namespace
