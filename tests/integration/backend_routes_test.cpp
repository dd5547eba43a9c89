// The back end's shared routes as the tests' fake serves them: the wire
// shapes the application relies on, and the checks the service makes.
#include <gtest/gtest.h>

#include "support/fake_backend.hpp"
#include "support/http_client.hpp"

namespace {

using nlohmann::json;
using testsupport::FakeBackend;

struct Call {
  long status = 0;
  json body;
  std::string raw;
  std::optional<std::string> location;
};

Call call(FakeBackend& fb, const std::string& method, const std::string& target, const json& body = nullptr,
          const std::string& bearer = "", std::optional<std::string> key = std::nullopt) {
  support::HttpClient client;
  support::HttpRequest req;
  req.method = method;
  req.url = fb.base_url() + target;
  req.headers.emplace_back("apikey", key.value_or(fb.publishable_key()));
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
  if (!body.is_null()) {
    req.body = body.dump();
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.timeout = std::chrono::seconds(10);
  auto res = client.send(req);
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message);
  if (!res) return {};
  Call out{res->status, json::parse(res->body, nullptr, false), res->body, res->header("location")};
  return out;
}

TEST(BackendRoutes, SignUpCodeConfirmsAndSignsIn) {
  FakeBackend fb;
  auto up = call(fb, "POST", "/auth/v1/signup",
                 {{"data", {{"full_name", "Ada"}}}, {"email", "Ada@Example.com"}, {"password", "correct horse"}});
  ASSERT_EQ(up.status, 200) << up.raw;
  EXPECT_FALSE(up.body.contains("access_token"));
  EXPECT_EQ(up.body["email"], "ada@example.com");

  auto early = call(fb, "POST", "/auth/v1/token?grant_type=password",
                    {{"email", "ada@example.com"}, {"password", "correct horse"}});
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body["error_code"], "email_not_confirmed");

  auto code = fb.last_code("ada@example.com");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 6u);
  auto wrong = call(fb, "POST", "/auth/v1/verify",
                    {{"email", "ada@example.com"}, {"token", *code == "000000" ? "111111" : "000000"}, {"type", "signup"}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body["error_code"], "otp_expired");

  auto ok = call(fb, "POST", "/auth/v1/verify", {{"email", "ada@example.com"}, {"token", *code}, {"type", "signup"}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_TRUE(ok.body["access_token"].is_string());
  EXPECT_TRUE(ok.body["refresh_token"].is_string());
  EXPECT_EQ(ok.body["expires_in"], 3600);
  EXPECT_EQ(ok.body["user"]["user_metadata"]["full_name"], "Ada");

  // The code is spent.
  auto again = call(fb, "POST", "/auth/v1/verify", {{"email", "ada@example.com"}, {"token", *code}, {"type", "signup"}});
  EXPECT_EQ(again.status, 403);
}

TEST(BackendRoutes, ACodeIsVoidAfterFiveWrongTries) {
  FakeBackend fb;
  for (int wrong_tries : {4, 5}) {
    const std::string email = "eve" + std::to_string(wrong_tries) + "@example.com";
    call(fb, "POST", "/auth/v1/signup", {{"email", email}, {"password", "password1"}});
    const auto code = *fb.last_code(email);
    const std::string wrong = code == "000000" ? "111111" : "000000";
    for (int i = 0; i < wrong_tries; ++i)
      EXPECT_EQ(call(fb, "POST", "/auth/v1/verify", {{"email", email}, {"token", wrong}, {"type", "signup"}}).status, 403);
    auto right = call(fb, "POST", "/auth/v1/verify", {{"email", email}, {"token", code}, {"type", "signup"}});
    EXPECT_EQ(right.status, wrong_tries < 5 ? 200 : 403) << wrong_tries;
  }
}

TEST(BackendRoutes, KeyIsCheckedOnEveryApiRoute) {
  FakeBackend fb;
  struct Row {
    const char* method;
    const char* target;
  };
  for (Row row : {Row{"POST", "/auth/v1/signup"}, Row{"POST", "/auth/v1/token?grant_type=password"},
                  Row{"POST", "/auth/v1/verify"}, Row{"POST", "/auth/v1/resend"}, Row{"POST", "/auth/v1/recover"},
                  Row{"PUT", "/auth/v1/user"}, Row{"POST", "/auth/v1/logout"},
                  Row{"GET", "/rest/v1/profiles?id=eq.x&select=full_name,avatar_url"}}) {
    auto wrong = call(fb, row.method, row.target, json::object(), "", "sb_publishable_wrong");
    EXPECT_EQ(wrong.status, 401) << row.target;
    EXPECT_EQ(wrong.body["message"], "Invalid API key") << row.target;
  }
}

TEST(BackendRoutes, RefreshTokensRotate) {
  FakeBackend fb;
  fb.create_user("bo@example.com", "password1", "Bo");
  auto first = fb.sign_in_answer("bo@example.com");
  const std::string rt = first["refresh_token"];
  auto next = call(fb, "POST", "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", rt}});
  ASSERT_EQ(next.status, 200) << next.raw;
  EXPECT_NE(next.body["refresh_token"], rt);
  auto reused = call(fb, "POST", "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", rt}});
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.body["error_code"], "refresh_token_already_used");
  auto unknown = call(fb, "POST", "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", "nope"}});
  EXPECT_EQ(unknown.body["error_code"], "refresh_token_not_found");
}

TEST(BackendRoutes, BearerTokensAreChecked) {
  FakeBackend fb;
  auto user = fb.create_user("cy@example.com", "password1", "Cy");
  fb.set_profile(user.id, "Cy Young", "https://example.com/cy.png");
  const std::string target = "/rest/v1/profiles?id=eq." + user.id + "&select=full_name,avatar_url";

  auto good = call(fb, "GET", target, nullptr, fb.mint_access_token(user.id));
  ASSERT_EQ(good.status, 200);
  EXPECT_EQ(good.body, json::parse(R"([{"full_name":"Cy Young","avatar_url":"https://example.com/cy.png"}])"));

  auto expired = call(fb, "GET", target, nullptr, fb.mint_expired_access_token(user.id));
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body["message"], "JWT expired");

  std::string forged = fb.mint_access_token(user.id);
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  auto bad = call(fb, "GET", target, nullptr, forged);
  EXPECT_EQ(bad.status, 401);

  // Another user's row is not visible.
  auto other = fb.create_user("di@example.com", "password1", "Di");
  auto none = call(fb, "GET", target, nullptr, fb.mint_access_token(other.id));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, json::array());
}

TEST(BackendRoutes, ScriptedAnswersReplaceTheRouteAndAreCounted) {
  FakeBackend fb;
  fb.script("POST", "/auth/v1/recover", {.status = 500, .body = R"({"msg":"boom"})"});
  auto first = call(fb, "POST", "/auth/v1/recover", {{"email", "x@example.com"}});
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body["msg"], "boom");
  auto second = call(fb, "POST", "/auth/v1/recover", {{"email", "x@example.com"}});
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(fb.count("POST", "/auth/v1/recover"), 2u);
}

}  // namespace
