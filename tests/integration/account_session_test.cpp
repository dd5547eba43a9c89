// The session against the fake back end: the request routine's errors, the
// file, the profile, and the refresh rules (who signs out, who waits, who wins).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account/email_commands.hpp"
#include "account_fixture.hpp"
#include "support/files.hpp"
#include "support/time_scale.hpp"

namespace {

using accounttest::AccountTest;
using nlohmann::json;
using testsupport::ScriptedAnswer;
using namespace std::chrono_literals;

TEST_F(AccountTest, RequestErrorsBecomeTheTableMessages) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    const char* message;
  };
  const std::string html = "<html><body>Sign in to the Wi-Fi</body></html>";
  const Case cases[] = {
      {"invalid credentials", {.status = 400, .body = R"({"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})"},
       "Wrong email or password."},
      {"legacy invalid grant", {.status = 400, .body = R"({"error":"invalid_grant","error_description":"Invalid login credentials"})"},
       "Wrong email or password."},
      {"weak password", {.status = 422, .body = R"({"code":422,"error_code":"weak_password","msg":"Password is known to be weak."})"},
       "Choose a stronger password. Password is known to be weak."},
      {"rate limit", {.status = 429, .body = R"({"code":429,"error_code":"over_request_rate_limit","msg":"Request rate limit reached"})"},
       "Too many attempts. Wait a minute, then try again."},
      {"mail failure", {.status = 500, .body = R"({"code":500,"msg":"Error sending confirmation email"})"},
       "Quillora couldn't send the email right now. Try again in a few minutes."},
      {"server error, empty body", {.status = 500, .body = ""}, "Something went wrong. Try again."},
      {"gateway page", {.status = 502, .body = html, .content_type = "text/html"}, "Something went wrong. Try again."},
      {"service message", {.status = 503, .body = R"({"message":"Service is paused"})"}, "Service is paused"},
      {"cut-off answer", {.status = 200, .body = R"({"access_token":"abcdefghijklmnop"})", .cut_off = true},
       "Can't reach Quillora's sign-in server. Check your internet connection."},
  };
  for (const auto& c : cases) {
    fb.script("POST", "/auth/v1/token?grant_type=password", c.answer);
    auto r = account::auth_request(client, be, account::Method::Post, "token?grant_type=password",
                                   json{{"email", "a@b.co"}, {"password", "x"}}, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.message) << c.name;
  }
  auto refused = account::auth_request(client, accounttest::unreachable_backend(), account::Method::Post, "recover",
                                       json{{"email", "a@b.co"}}, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Can't reach Quillora's sign-in server. Check your internet connection.");
  EXPECT_TRUE(refused.error().cause) << "the client's own error is kept as the cause";

  // Success statuses: an empty body is null, a page is null too.
  fb.script("POST", "/auth/v1/logout", {.status = 204});
  auto empty = account::auth_request(client, be, account::Method::Post, "logout", json::object(), "tok");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_null());
  fb.script("POST", "/auth/v1/recover", {.status = 200, .body = html, .content_type = "text/html"});
  auto page = account::auth_request(client, be, account::Method::Post, "recover", json{{"email", "a@b.co"}}, std::nullopt);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->is_null());

  // A token grant answered with a page is an unexpected answer, not a session.
  fb.script("POST", "/auth/v1/token?grant_type=password", {.status = 200, .body = html, .content_type = "text/html"});
  auto signed_in = account::sign_in(client, be, "a@b.co", "password1");
  ASSERT_FALSE(signed_in.has_value());
  EXPECT_EQ(signed_in.error().text(), "Unexpected answer from the sign-in server.");
  EXPECT_FALSE(stored());
}

TEST_F(AccountTest, RequestsCarryKeyBodyAndBearer) {
  fb.create_user("ada@example.com", "password1", "Ada");
  ASSERT_TRUE(account::sign_up(client, be, " New@Example.com ", "password1", "  Nia  ").has_value());
  auto reqs = fb.requests();
  ASSERT_FALSE(reqs.empty());
  const auto& up = reqs.back();
  EXPECT_EQ(up.target, "/auth/v1/signup");
  EXPECT_EQ(up.body, R"({"data":{"full_name":"Nia"},"email":"new@example.com","password":"password1"})");
  EXPECT_EQ(up.headers.find("apikey")->second, fb.publishable_key());
  EXPECT_EQ(up.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(up.headers.count("Authorization"), 0u);

  sign_in_as("ada@example.com");
  const std::string token = stored()->access_token;
  fb.clear_requests();
  ASSERT_TRUE(account::sign_out(client, be).has_value());
  reqs = fb.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/auth/v1/logout");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].headers.find("Authorization")->second, "Bearer " + token);
}

TEST_F(AccountTest, SignInWritesTheSessionFile) {
  fb.create_user("ada@example.com", "password1", "Ada");
  auto r = account::sign_in(client, be, "ada@example.com", "password1");
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  ASSERT_TRUE(r->user);
  EXPECT_EQ(r->user->name, "Ada");
  auto s = stored();
  ASSERT_TRUE(s);
  EXPECT_EQ(testsupport::file_mode(auth_file()), 0600u);
  const std::string text = testsupport::read_all(auth_file());
  EXPECT_EQ(text, account::session_file_text(*s));
  EXPECT_TRUE(text.starts_with("{\n  \"access_token\": \""));
  EXPECT_FALSE(text.ends_with("\n"));
  const auto now = account::now_seconds();
  EXPECT_GE(s->expires_at, now + 3590);
  EXPECT_LE(s->expires_at, now + 3600);

  // A restart reads it back.
  account::load_session(accounttest::auth_dir());
  EXPECT_EQ(stored(), s);
}

TEST_F(AccountTest, ProfileCompletesNameAndPicture) {
  auto ada = fb.create_user("ada@example.com", "password1", "Ada From Metadata");
  fb.set_profile(ada.id, "Ada Lovelace", "https://example.com/ada.png");
  auto status = sign_in_as("ada@example.com");
  ASSERT_TRUE(status.user);
  EXPECT_EQ(status.user->name, "Ada Lovelace");
  EXPECT_EQ(status.user->avatar_url, "https://example.com/ada.png");

  // Empty or null profile values leave the metadata's.
  fb.set_profile(ada.id, "", std::nullopt);
  status = sign_in_as("ada@example.com");
  EXPECT_EQ(status.user->name, "Ada From Metadata");
  EXPECT_EQ(status.user->avatar_url, "");

  // An error answer: the token answer's values, and no second request.
  fb.set_profile(ada.id, "Ada Lovelace", std::nullopt);
  fb.script("GET", "/rest/v1/profiles", {.status = 401, .body = R"({"code":"PGRST301","message":"JWT expired"})"});
  fb.clear_requests();
  status = sign_in_as("ada@example.com");
  EXPECT_EQ(status.user->name, "Ada From Metadata");
  EXPECT_EQ(fb.count("GET", "/rest/v1/profiles"), 1u);
  const auto reqs = fb.requests();
  EXPECT_EQ(reqs.back().target,
            "/rest/v1/profiles?id=eq." + ada.id + "&select=full_name,avatar_url");
}

TEST_F(AccountTest, StatusWithAFreshTokenOnlyRefreshesTheProfile) {
  auto ada = fb.create_user("ada@example.com", "password1", "Ada");
  sign_in_as("ada@example.com");
  const auto before = stored();
  fb.set_profile(ada.id, "Ada Renamed", std::nullopt);
  fb.clear_requests();
  auto status = accounttest::run_command("auth_status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["user"]["name"], "Ada Renamed");
  EXPECT_EQ(fb.count("POST", "/auth/v1/token"), 0u);
  EXPECT_EQ(fb.count("GET", "/rest/v1/profiles"), 1u);
  EXPECT_EQ(stored()->access_token, before->access_token);
  EXPECT_EQ(stored()->user.name, "Ada Renamed");
  EXPECT_NE(testsupport::read_all(auth_file()).find("Ada Renamed"), std::string::npos);
}

// The refresh rules: which answers sign the user out, and which keep the
// session for a later try.
TEST_F(AccountTest, RefreshSignsOutOnlyWhenTheServiceRejectsTheToken) {
  struct Case {
    const char* name;
    std::optional<ScriptedAnswer> answer;  // none: the real route answers
    bool signed_in_after;
  };
  const Case cases[] = {
      {"server error", ScriptedAnswer{.status = 500, .body = R"({"msg":"Internal Server Error"})"}, true},
      {"rate limit", ScriptedAnswer{.status = 429, .body = R"({"error_code":"over_request_rate_limit"})"}, true},
      {"captive portal page", ScriptedAnswer{.status = 200, .body = "<html>Log in to the Wi-Fi</html>",
                                             .content_type = "text/html"}, true},
      {"portal page with an error status", ScriptedAnswer{.status = 403, .body = "<html>Blocked</html>",
                                                          .content_type = "text/html"}, true},
      {"wrong key", ScriptedAnswer{.status = 401, .body = R"({"message":"Invalid API key"})"}, true},
      {"cut off", ScriptedAnswer{.status = 200, .body = R"({"access_token":"aaaaaaaaaaaaaaaa"})", .cut_off = true}, true},
      {"refresh token not found",
       ScriptedAnswer{.status = 400, .body = R"({"code":400,"error_code":"refresh_token_not_found","msg":"Invalid Refresh Token: Refresh Token Not Found"})"},
       false},
      {"invalid grant", ScriptedAnswer{.status = 400, .body = R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})"},
       false},
      // A refusal in the service's form with a code outside the table: no
      // later try can succeed either.
      {"refusal with another code",
       ScriptedAnswer{.status = 400, .body = R"({"code":400,"error_code":"refresh_token_revoked","msg":"Revoked"})"}, false},
      {"refusal as 403", ScriptedAnswer{.status = 403, .body = R"({"code":403,"error_code":"bad_jwt","msg":"x"})"}, false},
      {"rotated", std::nullopt, true},
  };
  fb.create_user("ada@example.com", "password1", "Ada");
  fb.set_access_token_ttl(30s);  // spent at once: inside the one-minute margin
  for (const auto& c : cases) {
    sign_in_as("ada@example.com");
    const auto before = stored();
    ASSERT_TRUE(before) << c.name;
    if (c.answer) fb.script("POST", "/auth/v1/token?grant_type=refresh_token", *c.answer);
    fb.clear_requests();
    const auto status = account::refresh_session(client, be);
    EXPECT_EQ(fb.count("POST", "/auth/v1/token?grant_type=refresh_token"), 1u) << c.name;
    EXPECT_EQ(status.user.has_value(), c.signed_in_after) << c.name;
    EXPECT_EQ(stored().has_value(), c.signed_in_after) << c.name;
    EXPECT_EQ(std::filesystem::exists(auth_file()), c.signed_in_after) << c.name;
    if (c.answer && c.signed_in_after) {
      EXPECT_EQ(stored()->refresh_token, before->refresh_token) << c.name;
      EXPECT_EQ(testsupport::read_all(auth_file()), account::session_file_text(*before)) << c.name;
    }
    if (!c.answer) {
      EXPECT_NE(stored()->refresh_token, before->refresh_token);
      EXPECT_EQ(testsupport::read_all(auth_file()), account::session_file_text(*stored()));
    }
  }
  // No answer at all keeps the session as well.
  sign_in_as("ada@example.com");
  const auto before = stored();
  const auto status = account::refresh_session(client, accounttest::unreachable_backend());
  EXPECT_TRUE(status.user);
  EXPECT_EQ(stored(), before);
}

// The service rotates the tokens at a refresh: a renewal whose file cannot
// be written is kept in memory, or the next refresh would present the spent
// token and sign the user out. The failed save is logged once.
TEST_F(AccountTest, ARenewalWhoseSessionFileCannotBeWrittenIsKept) {
  fb.create_user("ada@example.com", "password1", "Ada");
  fb.set_access_token_ttl(30s);  // every refresh renews
  sign_in_as("ada@example.com");
  const auto signed_in = stored();
  // A folder in the file's place: the write's rename fails.
  std::filesystem::remove(auth_file());
  std::filesystem::create_directories(auth_file() / "blocker");
  testing::internal::CaptureStderr();
  auto status = account::refresh_session(client, be);
  const auto renewed = stored();
  // Past the service's reuse window: a spent token now counts as stolen.
  fb.advance_clock(60s);
  auto again = account::refresh_session(client, be);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(status.user);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->refresh_token, signed_in->refresh_token);
  EXPECT_TRUE(again.user);
  ASSERT_TRUE(stored());
  EXPECT_NE(stored()->refresh_token, renewed->refresh_token);
  EXPECT_EQ(fb.count("POST", "/auth/v1/token?grant_type=refresh_token"), 2u);
  const std::string line = "could not save the session";
  const auto first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  // Once the file can be written again, it holds the session in memory.
  std::filesystem::remove_all(auth_file());
  fb.advance_clock(60s);
  EXPECT_TRUE(account::refresh_session(client, be).user);
  EXPECT_EQ(testsupport::read_all(auth_file()), account::session_file_text(*stored()));
}

TEST_F(AccountTest, ConcurrentTokenRequestsShareOneRefresh) {
  fb.create_user("ada@example.com", "password1", "Ada");
  fb.set_access_token_ttl(30s);
  sign_in_as("ada@example.com");
  fb.set_access_token_ttl(3600s);
  // Hold the refresh answer so every caller arrives while it is under way.
  fb.script("POST", "/auth/v1/token?grant_type=refresh_token", {.delay = 400ms, .pass_through = true});
  fb.clear_requests();
  auto a = std::async(std::launch::async, [&] { return account::cloud_access_token(client, be); });
  auto b = std::async(std::launch::async, [&] { return account::cloud_access_token(client, be); });
  auto c = std::async(std::launch::async, [&] { return account::refresh_session(client, be); });
  auto ta = a.get();
  auto tb = b.get();
  c.get();
  ASSERT_TRUE(ta.has_value()) << ta.error().chain();
  ASSERT_TRUE(tb.has_value()) << tb.error().chain();
  EXPECT_EQ(*ta, *tb);
  EXPECT_EQ(*ta, stored()->access_token);
  EXPECT_EQ(fb.count("POST", "/auth/v1/token?grant_type=refresh_token"), 1u);
  // The fresh token is used as it is from now on.
  fb.clear_requests();
  EXPECT_EQ(account::cloud_access_token(client, be).value_or(""), *ta);
  EXPECT_EQ(fb.requests().size(), 0u);
}

// A caller that finds the token spent while a refresh that began with it
// still fresh is under way (the hourly one, say) renews it after that one.
TEST_F(AccountTest, ACloudTokenCallerThatJoinsARefreshWithoutRenewalRenews) {
  fb.create_user("ada@example.com", "password1", "Ada");
  // Fresh for one or two more seconds (more with the test time scale), and
  // the refresh is held back for longer than that.
  fb.set_access_token_ttl(60s + std::chrono::ceil<std::chrono::seconds>(testsupport::scaled(2s)));
  sign_in_as("ada@example.com");
  fb.set_access_token_ttl(3600s);
  ASSERT_TRUE(account::valid_access_token());
  // The profile answer of the running refresh is held back.
  fb.script("GET", "/rest/v1/profiles", {.delay = testsupport::scaled(4s), .pass_through = true});
  fb.clear_requests();
  auto hourly = std::async(std::launch::async, [&] { return account::refresh_session(client, be); });
  while (fb.count("GET", "/rest/v1/profiles") == 0) std::this_thread::sleep_for(5ms);
  while (account::valid_access_token()) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(hourly.wait_for(0ms), std::future_status::timeout) << "the held refresh is still under way";
  auto token = account::cloud_access_token(client, be);
  hourly.get();
  ASSERT_TRUE(token.has_value()) << token.error().chain();
  EXPECT_EQ(*token, stored()->access_token);
  EXPECT_EQ(fb.count("POST", "/auth/v1/token?grant_type=refresh_token"), 1u);
}

// A token answer nested a million levels deep (a broken or hostile back end)
// is an unexpected answer, not a crash.
TEST_F(AccountTest, ADeeplyNestedTokenAnswerIsRefused) {
  fb.create_user("ada@example.com", "password1", "Ada");
  auto answer = fb.sign_in_answer("ada@example.com").dump();
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const std::string marker = R"("user_metadata":{)";
  const auto at = answer.find(marker);
  ASSERT_NE(at, std::string::npos);
  answer.insert(at + marker.size(), R"("deep":)" + deep + ",");
  fb.script("POST", "/auth/v1/token?grant_type=password", {.status = 200, .body = answer});
  auto r = account::sign_in(client, be, "ada@example.com", "password1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Unexpected answer from the sign-in server.");
  EXPECT_FALSE(stored());
  // Within the limit, metadata of any shape is taken.
  const std::string shallow = std::string(40, '[') + std::string(40, ']');
  answer = fb.sign_in_answer("ada@example.com").dump();
  answer.insert(answer.find(marker) + marker.size(), R"("deep":)" + shallow + ",");
  fb.script("POST", "/auth/v1/token?grant_type=password", {.status = 200, .body = answer});
  auto ok = account::sign_in(client, be, "ada@example.com", "password1");
  ASSERT_TRUE(ok.has_value()) << ok.error().chain();
  EXPECT_EQ(ok->user->name, "Ada");
}

TEST_F(AccountTest, SignOutDuringARefreshWins) {
  fb.create_user("ada@example.com", "password1", "Ada");
  fb.set_access_token_ttl(30s);
  sign_in_as("ada@example.com");
  fb.script("POST", "/auth/v1/token?grant_type=refresh_token", {.delay = 500ms, .pass_through = true});
  auto refresh = std::async(std::launch::async, [&] { return account::refresh_session(client, be); });
  while (fb.count("POST", "/auth/v1/token?grant_type=refresh_token") == 0) std::this_thread::sleep_for(5ms);
  auto out = account::sign_out(client, be);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->user);
  EXPECT_FALSE(refresh.get().user);
  EXPECT_FALSE(stored());
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

TEST_F(AccountTest, NewSignInDuringARefreshWins) {
  fb.create_user("ada@example.com", "password1", "Ada");
  fb.create_user("bo@example.com", "password1", "Bo");
  fb.set_access_token_ttl(30s);
  sign_in_as("ada@example.com");
  // A rejected refresh that comes back after Bo signed in must not sign Bo out.
  fb.script("POST", "/auth/v1/token?grant_type=refresh_token",
            {.status = 400, .body = R"({"error_code":"refresh_token_not_found","msg":"Invalid Refresh Token"})",
             .delay = 500ms});
  auto refresh = std::async(std::launch::async, [&] { return account::refresh_session(client, be); });
  while (fb.count("POST", "/auth/v1/token?grant_type=refresh_token") == 0) std::this_thread::sleep_for(5ms);
  sign_in_as("bo@example.com");
  refresh.get();
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->user.email, "bo@example.com");
  EXPECT_TRUE(std::filesystem::exists(auth_file()));
}

TEST_F(AccountTest, CloudTokenErrors) {
  auto none = account::cloud_access_token(client, be);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Sign in to use Quillora Ultra.");

  fb.create_user("ada@example.com", "password1", "Ada");
  fb.set_access_token_ttl(30s);
  sign_in_as("ada@example.com");
  fb.script("POST", "/auth/v1/token?grant_type=refresh_token", {.status = 503, .body = ""});
  auto offline = account::cloud_access_token(client, be);
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().text(),
            "Can't reach Quillora's server to renew your sign-in. Check your internet connection.");
  EXPECT_TRUE(stored());

  // A success status that carries no tokens: the server answered, so not
  // the connection text; the session stays for a later try.
  fb.script("POST", "/auth/v1/token?grant_type=refresh_token", {.status = 200, .body = R"({"ok":true})"});
  auto odd = account::cloud_access_token(client, be);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().text(), "Unexpected answer from the sign-in server.");
  EXPECT_TRUE(stored());

  fb.script("POST", "/auth/v1/token?grant_type=refresh_token",
            {.status = 400, .body = R"({"error_code":"refresh_token_already_used","msg":"Invalid Refresh Token: Already Used"})"});
  auto rejected = account::cloud_access_token(client, be);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().text(), "Sign in to use Quillora Ultra.");
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

TEST_F(AccountTest, LoadAtStart) {
  // An invalid file holds no session and stays as it was.
  const std::string broken = R"({"access_token":"a","refresh_token":"r","expires_at":1,"user":{"id":"i"}})";
  ASSERT_TRUE(support::write_file_atomic(auth_file(), broken).has_value());
  account::load_session(accounttest::auth_dir());
  EXPECT_FALSE(stored());
  EXPECT_FALSE(account::has_session());
  EXPECT_EQ(testsupport::read_all(auth_file()), broken);

  const account::Session s{"a", "r", 99, {"i", "e", "n", "p", "c"}};
  ASSERT_TRUE(support::write_file_atomic(auth_file(), account::session_file_text(s)).has_value());
  account::load_session(accounttest::auth_dir());
  EXPECT_EQ(stored(), s);
  EXPECT_TRUE(account::lock_session().session.has_value());
}

// The session file the user had is kept, also when it could not be read:
// a sign-in (which writes the file) or a sign-out (which removes it) first
// keeps it aside.
TEST_F(AccountTest, AnUnusableSessionFileIsKeptAsideBeforeItIsReplaced) {
  fb.create_user("ada@example.com", "password1", "Ada");
  const std::string broken = R"({"access_token":"a","refresh_token":"r","expires_at":"soon"})";
  for (const bool sign_in : {true, false}) {
    for (auto& e : std::filesystem::directory_iterator(accounttest::auth_dir())) std::filesystem::remove(e.path());
    testsupport::write_all(auth_file(), broken);
    account::load_session(accounttest::auth_dir());
    ASSERT_FALSE(account::has_session());
    if (sign_in) {
      sign_in_as("ada@example.com");
      EXPECT_NE(testsupport::read_all(auth_file()).find("ada@example.com"), std::string::npos);
    } else {
      ASSERT_TRUE(account::save_session(std::nullopt));
      EXPECT_FALSE(std::filesystem::exists(auth_file()));
    }
    std::vector<std::filesystem::path> aside;
    for (auto& e : std::filesystem::directory_iterator(accounttest::auth_dir()))
      if (e.path().filename().string().starts_with("auth.json.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << "sign_in " << sign_in;
    EXPECT_EQ(testsupport::read_all(aside[0]), broken);
  }
}

TEST_F(AccountTest, RefreshTaskRunsAtOnce) {
  fb.create_user("ada@example.com", "password1", "Ada");
  fb.set_access_token_ttl(30s);
  sign_in_as("ada@example.com");
  fb.set_access_token_ttl(3600s);
  fb.clear_requests();
  auto task = account::spawn_session_refresh_task();
  for (int i = 0; i < 500 && fb.count("GET", "/rest/v1/profiles") == 0; ++i) std::this_thread::sleep_for(10ms);
  task.cancel();
  EXPECT_EQ(fb.count("POST", "/auth/v1/token?grant_type=refresh_token"), 1u);
  for (int i = 0; i < 500 && !account::valid_access_token(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(account::valid_access_token());
}

}  // namespace
