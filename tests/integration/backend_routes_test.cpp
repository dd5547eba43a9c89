// The back end's shared routes as the tests' fake serves them: the wire
// shapes the application relies on, and the checks the service makes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "backend/http_server.hpp"
#include "backend/routes.hpp"
#include "backend/service.hpp"
#include "support/encoding.hpp"
#include "support/fake_backend.hpp"
#include "support/http_client.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeBackend;

// Outcome of one request. status stays 0 when no answer came. body is the JSON parsed leniently,
// and it is a discarded value when the text is not JSON. raw keeps the text for failure messages,
// and location holds the redirect header if there is one.
struct Call {
  long status = 0;
  json body;
  std::string raw;
  std::optional<std::string> location;
};

// Sends one request to the fake through the HTTP client. It uses the fake's publishable key unless
// key overrides it, adds an Authorization header only for a non-empty bearer, and sends a body
// only when body is not null. A transport failure is recorded as a test failure and yields a
// default Call.
Call call(FakeBackend& fb, const std::string& method, const std::string& target, const json& body = nullptr,
          const std::string& bearer = "", std::optional<std::string> key = std::nullopt) {
  support::HttpClient client;
  support::HttpRequest req;
  req.method = method;
  req.url = fb.base_url() + target;
  req.headers.emplace_back("apikey", key.value_or(fb.publishable_key()));
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
  // Null, the default, means no body and no Content-Type; tests that need an empty body pass
  // json::object(), which is sent as {}.
  if (!body.is_null()) {
    req.body = body.dump();
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.timeout = testsupport::scaled(std::chrono::seconds(10));
  auto res = client.send(req);
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message);
  if (!res) return {};
  // With exceptions off, a body that is not JSON, such as an empty one, parses to a discarded
  // value instead of throwing.
  Call out{res->status, json::parse(res->body, nullptr, false), res->body, res->header("location")};
  return out;
}

TEST(BackendRoutes, SignUpCodeConfirmsAndSignsIn) {
  FakeBackend fb;
  auto up = call(fb, "POST", "/auth/v1/signup",
                 {{"data", {{"full_name", "Ada"}}}, {"email", "Ada@Example.com"}, {"password", "correct horse"}});
  ASSERT_EQ(up.status, 200) << up.raw;
  // Sign-up returns the user without a session until the address is confirmed.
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
  // 3600 seconds: the access token's hour, which the logout test steps just past.
  EXPECT_EQ(ok.body["expires_in"], 3600);
  EXPECT_EQ(ok.body["user"]["user_metadata"]["full_name"], "Ada");

  // The code is spent.
  auto again = call(fb, "POST", "/auth/v1/verify", {{"email", "ada@example.com"}, {"token", *code}, {"type", "signup"}});
  // A spent code gets the same 403 as a wrong one.
  EXPECT_EQ(again.status, 403);
}

// Each round uses its own address, so one round's wrong tries and code send cannot count against
// the other.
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
    // After 4 wrong tries the right code still confirms (200); after 5 the code is void and
    // refused like a wrong one (403).
    EXPECT_EQ(right.status, wrong_tries < 5 ? 200 : 403) << wrong_tries;
  }
}

// One code per address and kind a minute, in the hosted service's form,
// whether or not the address has an account.
TEST(BackendRoutes, CodesAreIssuedOncePerMinutePerAddress) {
  FakeBackend fb;
  fb.create_user("kit@example.com", "password1", "Kit");
  struct Row {
    const char* what;
    const char* target;
    json body;
  };
  const Row rows[] = {
      {"sign-up", "/auth/v1/signup", {{"email", "new@example.com"}, {"password", "password1"}}},
      {"resend", "/auth/v1/resend", {{"email", "new@example.com"}, {"type", "signup"}}},
      {"recovery", "/auth/v1/recover", {{"email", "kit@example.com"}}},
      {"recovery of an unknown address", "/auth/v1/recover", {{"email", "nobody@example.com"}}},
      {"resend to an unknown address", "/auth/v1/resend", {{"email", "nobody@example.com"}, {"type", "signup"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // This first call sends the row's first code, or for the resend row hits the limit left by the
    // sign-up row.
    auto first = call(fb, "POST", row.target, row.body);
    // The sign-up above already sent the first sign-up code to new@.
    if (std::string(row.what) != "resend") {
      EXPECT_EQ(first.status, 200) << first.raw;
    }
    auto again = call(fb, "POST", row.target, row.body);
    // A repeat inside the minute gets 429 in the hosted form: a numeric code, an error_code and a
    // msg text; unknown addresses get it too.
    EXPECT_EQ(again.status, 429) << again.raw;
    EXPECT_EQ(again.body["error_code"], "over_email_send_rate_limit");
    EXPECT_EQ(again.body["code"], 429);
    EXPECT_TRUE(again.body["msg"].is_string());
  }
  // A minute on, each may send again (sign-up and resend share their kind).
  for (const auto& row : rows) {
    // Advancing 61 s before each row puts every request past its kind's minute. Sign-up and resend
    // share a kind, so the advance before resend also clears the send made by the sign-up row just
    // before it.
    fb.advance_clock(61s);
    EXPECT_EQ(call(fb, "POST", row.target, row.body).status, 200) << row.what;
  }
}

// Fresh codes do not buy fresh guesses: ten wrong codes an hour per address.
TEST(BackendRoutes, WrongCodesAreLimitedPerAddressAcrossCodes) {
  FakeBackend fb;
  // The sign-up sends the first code, which takes the first five wrong tries.
  call(fb, "POST", "/auth/v1/signup", {{"email", "eve@example.com"}, {"password", "password1"}});
  auto verify = [&](const std::string& token) {
    return call(fb, "POST", "/auth/v1/verify", {{"email", "eve@example.com"}, {"token", token}, {"type", "signup"}});
  };
  auto wrong_for = [](const std::string& code) { return code == "000000" ? std::string("111111") : std::string("000000"); };
  // Waits out the minute's send limit, asks for a new code and returns it; each call moves the
  // clock on 61 s.
  auto fresh_code = [&] {
    fb.advance_clock(61s);
    EXPECT_EQ(call(fb, "POST", "/auth/v1/resend", {{"email", "eve@example.com"}, {"type", "signup"}}).status, 200);
    return *fb.last_code("eve@example.com");
  };
  std::string code = *fb.last_code("eve@example.com");
  // Five wrong tries void the first code and count five toward the hourly ten.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(verify(wrong_for(code)).status, 403);  // that code is now void
  code = fresh_code();
  // Four more bring the hour's count to nine, while this code is still live.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(verify(wrong_for(code)).status, 403);
  code = fresh_code();
  EXPECT_EQ(verify(wrong_for(code)).status, 403);  // the tenth wrong code this hour
  auto limited = verify(code);                     // not even the right one is checked now
  EXPECT_EQ(limited.status, 429) << limited.raw;
  // The error_code here is over_request_rate_limit, not the over_email_send_rate_limit given for
  // sending codes too often.
  EXPECT_EQ(limited.body["error_code"], "over_request_rate_limit");
  // Another address is not affected; an hour later this one is free again.
  call(fb, "POST", "/auth/v1/signup", {{"email", "ivy@example.com"}, {"password", "password1"}});
  // Ivy's count is separate: her right code confirms while Eve's address is limited.
  EXPECT_EQ(call(fb, "POST", "/auth/v1/verify",
                 {{"email", "ivy@example.com"}, {"token", *fb.last_code("ivy@example.com")}, {"type", "signup"}})
                .status,
            200);
  // 3600 s more, plus fresh_code's 61 s, puts every one of the ten wrong tries over an hour back.
  // They fell within about 122 s of the start, and 3783 − 122 > 3600, so Eve's right code is
  // accepted again.
  fb.advance_clock(3600s);
  code = fresh_code();
  EXPECT_EQ(verify(code).status, 200);
}

// The password grant checks a password hash whether or not the address has
// an account, so its time tells nothing about which addresses exist.
TEST(BackendRoutes, PasswordGrantDoesTheSameHashWorkForUnknownAddresses) {
  // Each row, whether the account is known, the password wrong, the address unknown or the account
  // unconfirmed, must cost exactly one password check by the service's counter.
  FakeBackend fb;
  fb.create_user("kit@example.com", "password1", "Kit");
  fb.create_user("una@example.com", "password1", "Una", /*confirmed=*/false);
  struct Row {
    const char* email;
    const char* password;
    const char* error_code;  // empty: signed in
  };
  const Row rows[] = {{"kit@example.com", "password1", ""},
                      {"kit@example.com", "wrong password", "invalid_credentials"},
                      {"nobody@example.com", "password1", "invalid_credentials"},
                      {"una@example.com", "password1", "email_not_confirmed"}};
  for (const auto& row : rows) {
    // before is read for each row, so only this request's checks are counted.
    const uint64_t before = fb.service().password_checks();
    auto r = call(fb, "POST", "/auth/v1/token?grant_type=password", {{"email", row.email}, {"password", row.password}});
    EXPECT_EQ(fb.service().password_checks() - before, 1u) << row.email;
    // *row.error_code reads the first character, so the empty string takes the success branch.
    if (*row.error_code) {
      EXPECT_EQ(r.body["error_code"], row.error_code) << row.email;
    } else {
      EXPECT_EQ(r.status, 200) << row.email;
    }
  }
}

// A second sign-up of an unconfirmed address changes neither its password
// nor its name: the owner's code confirms the owner's sign-up.
TEST(BackendRoutes, ASecondSignUpOfAnUnconfirmedAddressChangesNothing) {
  FakeBackend fb;
  ASSERT_EQ(call(fb, "POST", "/auth/v1/signup",
                 {{"data", {{"full_name", "Owner"}}}, {"email", "own@example.com"}, {"password", "owner pass"}})
                .status,
            200);
  // 61 s later the second sign-up is past the minute's send limit, so it gets a 200 rather than a
  // 429.
  fb.advance_clock(61s);
  ASSERT_EQ(call(fb, "POST", "/auth/v1/signup",
                 {{"data", {{"full_name", "Other"}}}, {"email", "own@example.com"}, {"password", "other pass"}})
                .status,
            200);
  // The latest code the fake holds for the address confirms the account as the first sign-up made
  // it: the name stays Owner.
  auto ok = call(fb, "POST", "/auth/v1/verify",
                 {{"email", "own@example.com"}, {"token", *fb.last_code("own@example.com")}, {"type", "signup"}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["user"]["user_metadata"]["full_name"], "Owner");
  auto sign_in = [&](const char* password) {
    return call(fb, "POST", "/auth/v1/token?grant_type=password", {{"email", "own@example.com"}, {"password", password}});
  };
  EXPECT_EQ(sign_in("owner pass").status, 200);
  // The second sign-up's password never took effect.
  EXPECT_EQ(sign_in("other pass").body["error_code"], "invalid_credentials");
}

// Neither the time of a wrong password nor repeated sign-ups tell which
// addresses have accounts, or how they were made.
TEST(BackendRoutes, AccountsAreNotToldApartByWorkOrAnswersAtSpeed) {
  FakeBackend fb;
  fb.set_google_account("gee@example.com", "Gee");
  auto authorize = call(fb, "GET",
                        "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A47821%2Fcb"
                        "&code_challenge=abc&code_challenge_method=s256");
  // The account is made through the Google flow; the fake's authorize redirect must carry a code
  // before the address is probed.
  ASSERT_TRUE(authorize.location && authorize.location->find("code=") != std::string::npos) << authorize.raw;
  const uint64_t before = fb.service().password_checks();
  auto wrong = call(fb, "POST", "/auth/v1/token?grant_type=password", {{"email", "gee@example.com"}, {"password", "guess"}});
  EXPECT_EQ(wrong.body["error_code"], "invalid_credentials");
  EXPECT_EQ(fb.service().password_checks() - before, 1u);  // the same hash work as any address

  // create_user returns the user, whose id is compared with the sign-up answer below.
  const std::string kit = fb.create_user("kit@example.com", "password1", "Kit").id;
  // A registered address is answered as a new one, with none of its account.
  auto taken = call(fb, "POST", "/auth/v1/signup", {{"email", "kit@example.com"}, {"password", "password1"}});
  EXPECT_EQ(taken.status, 200) << taken.raw;
  // value() falls back to Kit's own id when id is missing, so this passes only when an id is
  // present and differs from the real one.
  EXPECT_NE(taken.body.value("id", kit), kit);
  // The answer is unconfirmed, like that of any fresh sign-up.
  EXPECT_EQ(taken.body["email_confirmed_at"], nullptr);
  auto again = call(fb, "POST", "/auth/v1/signup", {{"email", "kit@example.com"}, {"password", "password1"}});
  // A second sign-up inside the minute gets 429 and a third 61 s later gets 200, as for an address
  // with no account.
  EXPECT_EQ(again.status, 429);
  fb.advance_clock(61s);
  EXPECT_EQ(call(fb, "POST", "/auth/v1/signup", {{"email", "kit@example.com"}, {"password", "password1"}}).status, 200);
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
    // Each route gets a wrong key, a {} body with its Content-Type (the GET included) and no
    // bearer. The 401 with Invalid API key must come whatever the route's own checks would say.
    auto wrong = call(fb, row.method, row.target, json::object(), "", "sb_publishable_wrong");
    EXPECT_EQ(wrong.status, 401) << row.target;
    EXPECT_EQ(wrong.body["message"], "Invalid API key") << row.target;
  }
}

TEST(BackendRoutes, RefreshTokensRotate) {
  FakeBackend fb;
  fb.create_user("bo@example.com", "password1", "Bo");
  // The session comes straight from the fake; only the refresh goes over HTTP.
  auto first = fb.sign_in_answer("bo@example.com");
  const std::string rt = first["refresh_token"];
  auto next = call(fb, "POST", "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", rt}});
  ASSERT_EQ(next.status, 200) << next.raw;
  EXPECT_NE(next.body["refresh_token"], rt);
  auto unknown = call(fb, "POST", "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", "nope"}});
  // An unknown token is refused with its own error_code, refresh_token_not_found.
  EXPECT_EQ(unknown.body["error_code"], "refresh_token_not_found");
}

// Two refreshes that race with the same token both get the one new pair.
TEST(BackendRoutes, ARefreshRacingInsideTheWindowGetsTheSamePair) {
  FakeBackend fb;
  fb.create_user("bo@example.com", "password1", "Bo");
  const std::string rt = fb.sign_in_answer("bo@example.com")["refresh_token"];
  const json body = {{"refresh_token", rt}};
  // std::launch::async runs each refresh on its own thread, so the two requests reach the server
  // together.
  auto a = std::async(std::launch::async, [&] { return call(fb, "POST", "/auth/v1/token?grant_type=refresh_token", body); });
  auto b = std::async(std::launch::async, [&] { return call(fb, "POST", "/auth/v1/token?grant_type=refresh_token", body); });
  const Call ra = a.get(), rb = b.get();
  ASSERT_EQ(ra.status, 200) << ra.raw;
  ASSERT_EQ(rb.status, 200) << rb.raw;
  EXPECT_EQ(ra.body["refresh_token"], rb.body["refresh_token"]);
  EXPECT_EQ(ra.body["access_token"], rb.body["access_token"]);
  // 9 s later the spent token still gets the pair, and that pair still works.
  fb.advance_clock(9s);
  // 9 s keeps the spent token inside its window, while the 11 s used in the next test falls
  // outside it; the answer repeats the pair already given.
  auto late = call(fb, "POST", "/auth/v1/token?grant_type=refresh_token", body);
  ASSERT_EQ(late.status, 200) << late.raw;
  EXPECT_EQ(late.body["refresh_token"], ra.body["refresh_token"]);
  // Refreshing the new token rotates once more, and the resulting access token must work on a
  // route that needs the session.
  auto on = call(fb, "POST", "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", ra.body["refresh_token"]}});
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_EQ(call(fb, "PUT", "/auth/v1/user", json::object(), on.body["access_token"]).status, 200);
  // Inside the window the spent token follows the chain to its newest pair.
  auto chained = call(fb, "POST", "/auth/v1/token?grant_type=refresh_token", body);
  ASSERT_EQ(chained.status, 200) << chained.raw;
  EXPECT_EQ(chained.body["refresh_token"], on.body["refresh_token"]);
}

// A spent token used after the window: whoever holds the session now, it ends.
TEST(BackendRoutes, ARefreshTokenReusedAfterTheWindowRevokesTheSession) {
  // The stolen token is one and then three rotations behind the newest, each on a fresh fake, so
  // revocation is shown for a direct successor and for a longer chain.
  for (int generations : {1, 3}) {
    SCOPED_TRACE(generations);
    FakeBackend fb;
    fb.create_user("bo@example.com", "password1", "Bo");
    const std::string stolen = fb.sign_in_answer("bo@example.com")["refresh_token"];
    std::string newest = stolen, access;
    for (int i = 0; i < generations; ++i) {
      auto next = call(fb, "POST", "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", newest}});
      ASSERT_EQ(next.status, 200) << next.raw;
      newest = next.body["refresh_token"];
      access = next.body["access_token"];
      // 11 s after each rotation, the previous token is past its window.
      fb.advance_clock(11s);
    }
    auto reused = call(fb, "POST", "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", stolen}});
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(reused.body["error_code"], "refresh_token_already_used");
    // The newest pair is void: its refresh token and its session's access.
    auto after = call(fb, "POST", "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", newest}});
    EXPECT_EQ(after.status, 400) << after.raw;
    // The last access token is refused because its session is gone (403 session_not_found), not as
    // expired (401).
    auto user = call(fb, "PUT", "/auth/v1/user", json::object(), access);
    EXPECT_EQ(user.status, 403) << user.raw;
    EXPECT_EQ(user.body["error_code"], "session_not_found");
  }
}

// Signing out after the access token's hour still ends the session.
TEST(BackendRoutes, LogoutTakesATokenWhoseOnlyFaultIsItsExpiry) {
  FakeBackend fb;
  fb.create_user("bo@example.com", "password1", "Bo");
  const auto answer = fb.sign_in_answer("bo@example.com");
  // 3601 s is one second past the expires_in of 3600.
  fb.advance_clock(3601s);
  const std::string access = answer["access_token"];
  EXPECT_EQ(call(fb, "PUT", "/auth/v1/user", json::object(), access).status, 401);  // expired for other uses
  // Sign-out takes the expired token, answers 204 and ends the session, so the session's refresh
  // token is refused below.
  auto out = call(fb, "POST", "/auth/v1/logout", json::object(), access);
  EXPECT_EQ(out.status, 204) << out.raw;
  auto refresh = call(fb, "POST", "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", answer["refresh_token"]}});
  EXPECT_EQ(refresh.status, 400) << refresh.raw;
  // A forged or malformed token is still refused.
  std::string forged = access;
  // Changing the last character alters the signature part, whatever that character was.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(call(fb, "POST", "/auth/v1/logout", json::object(), forged).status, 401);
}

TEST(BackendRoutes, BearerTokensAreChecked) {
  FakeBackend fb;
  auto user = fb.create_user("cy@example.com", "password1", "Cy");
  // A profile row with a name and an avatar; the target's select asks for just those two columns.
  fb.set_profile(user.id, "Cy Young", "https://example.com/cy.png");
  const std::string target = "/rest/v1/profiles?id=eq." + user.id + "&select=full_name,avatar_url";

  auto good = call(fb, "GET", target, nullptr, fb.mint_access_token(user.id));
  ASSERT_EQ(good.status, 200);
  // The REST route answers with a bare array of rows.
  EXPECT_EQ(good.body, json::parse(R"([{"full_name":"Cy Young","avatar_url":"https://example.com/cy.png"}])"));

  auto expired = call(fb, "GET", target, nullptr, fb.mint_expired_access_token(user.id));
  EXPECT_EQ(expired.status, 401);
  // An expired token gets the message JWT expired.
  EXPECT_EQ(expired.body["message"], "JWT expired");

  std::string forged = fb.mint_access_token(user.id);
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  auto bad = call(fb, "GET", target, nullptr, forged);
  EXPECT_EQ(bad.status, 401);

  // Another user's row is not visible.
  auto other = fb.create_user("di@example.com", "password1", "Di");
  // A valid token of another user sees no row: 200 with an empty array rather than a refusal.
  auto none = call(fb, "GET", target, nullptr, fb.mint_access_token(other.id));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, json::array());
}

// Whatever a token's bytes, the answer is a 401 in the service's error form,
// never a failure inside the server.
TEST(BackendRoutes, MalformedTokensAreRefusedInTheServiceForm) {
  FakeBackend fb;
  auto user = fb.create_user("cy@example.com", "password1", "Cy");
  const std::string good = fb.mint_access_token(user.id);
  // claims is the text between the first and last dots of a valid token, and mac the text after
  // the last dot, so most cases differ from a good token only in the header or in the number of
  // parts.
  const std::string claims = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  const std::string mac = good.substr(good.rfind('.') + 1);
  auto b64 = [](const std::string& text) { return support::base64url_encode(text); };
  // 2000 opening brackets that are never closed.
  const std::string deep_header(2000, '[');
  const std::vector<std::pair<const char*, std::string>> tokens = {
      {"alg is a number", b64(R"({"alg":1,"typ":"JWT"})") + "." + claims + "." + mac},
      {"alg is an object", b64(R"({"alg":{"x":"HS256"}})") + "." + claims + "." + mac},
      {"alg is null", b64(R"({"alg":null})") + "." + claims + "." + mac},
      {"header is an array", b64("[1,2]") + "." + claims + "." + mac},
      {"header nested deep", b64(deep_header) + "." + claims + "." + mac},
      {"header is not JSON", b64("{\"alg\":") + "." + claims + "." + mac},
      {"two parts", b64(R"({"alg":"HS256"})") + "." + claims},
      {"four parts", good + ".x"},
      {"empty parts", ".."},
      {"not base64", "%%%.%%%.%%%"},
      {"claims not JSON", b64(R"({"alg":"HS256"})") + "." + b64("\xff\xfe") + "." + mac},
  };
  const std::string profile = "/rest/v1/profiles?id=eq." + user.id;
  for (const auto& [what, token] : tokens) {
    SCOPED_TRACE(what);
    // Both auth routes must refuse in the auth error form: error_code bad_jwt and a numeric code
    // of 401.
    for (const char* target : {"PUT /auth/v1/user", "POST /auth/v1/logout"}) {
      const std::string t = target;
      // Splits each "METHOD path" string at its space.
      auto r = call(fb, t.substr(0, t.find(' ')), t.substr(t.find(' ') + 1), json::object(), token);
      EXPECT_EQ(r.status, 401) << target << " " << r.raw;
      EXPECT_EQ(r.body["error_code"], "bad_jwt") << target;
      EXPECT_EQ(r.body["code"], 401) << target;
    }
    // The REST route uses its own form: a code field holding the string PGRST301.
    auto p = call(fb, "GET", profile, nullptr, token);
    EXPECT_EQ(p.status, 401) << p.raw;
    EXPECT_EQ(p.body["code"], "PGRST301");
  }
}

// An unexpected failure in a route is a plain 500: no text of the cause
// reaches the client, in the body or in a header.
TEST(BackendRoutes, AnUnexpectedFailureIsAGeneric500) {
  FakeBackend fb;
  // A route whose handler throws, added to the fake's server.
  fb.add_route("GET", "/boom", [](const httplib::Request&, httplib::Response&) {
    throw std::runtime_error("secret detail of the failure");
  });
  support::HttpClient client;
  support::HttpRequest req;
  req.method = "GET";
  req.url = fb.base_url() + "/boom";
  req.timeout = testsupport::scaled(10s);
  auto res = client.send(req);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 500);
  const auto body = json::parse(res->body, nullptr, false);
  EXPECT_EQ(body["error_code"], "unexpected_failure");
  EXPECT_EQ(res->body.find("secret"), std::string::npos);
  // Every header value is searched for the exception text, and a header of this name must not
  // appear at all.
  for (const auto& [name, value] : res->headers) {
    EXPECT_EQ(value.find("secret"), std::string::npos) << name;
    EXPECT_NE(name, "EXCEPTION_WHAT");
  }
  // The server keeps answering after the throw.
  EXPECT_EQ(call(fb, "GET", "/health").status, 200);
}

// Auth bodies are small and shallow: a 2 MB nest of brackets is refused
// before it is read, a small deep one when it is parsed, and neither harms
// the server.
TEST(BackendRoutes, BodiesAreBoundedInSizeAndDepth) {
  FakeBackend fb;
  const std::string huge = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  support::HttpClient client;
  auto post = [&](const std::string& target, const std::string& body) {
    support::HttpRequest req;
    req.method = "POST";
    req.url = fb.base_url() + target;
    req.headers = {{"apikey", fb.publishable_key()}, {"Content-Type", "application/json"}};
    req.body = body;
    req.timeout = testsupport::scaled(10s);
    auto res = client.send(req);
    EXPECT_TRUE(res.has_value()) << target;
    // -1 marks a request that got no answer; a non-JSON reply leaves a discarded value, because
    // the parse does not throw.
    return res ? std::make_pair(res->status, json::parse(res->body, nullptr, false)) : std::make_pair(-1L, json());
  };
  for (const char* target : {"/auth/v1/signup", "/auth/v1/token?grant_type=password", "/auth/v1/verify"}) {
    // 1,000,000 brackets each way make 2 MB: 413 request_too_large on each route, refused by size
    // before it is read.
    auto [status, body] = post(target, huge);
    EXPECT_EQ(status, 413) << target;
    EXPECT_EQ(body["error_code"], "request_too_large") << target;
  }
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  // 3000 levels, once as the whole body and once under the data member; the body is small, so the
  // refusal comes from parsing as a 400 bad_json.
  for (const std::string& body : {deep, R"({"email":"a@b.co","password":"password1","data":)" + deep + "}"}) {
    auto [status, answer] = post("/auth/v1/signup", body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer["error_code"], "bad_json");
  }
  EXPECT_EQ(call(fb, "GET", "/health").status, 200);
  // Afterwards an ordinary sign-up still succeeds.
  EXPECT_EQ(post("/auth/v1/signup", R"({"email":"ok@example.com","password":"password1"})").first, 200);
}

// Clients that trickle their requests a byte at a time hold no worker for
// longer than the read limit, and the routes keep answering meanwhile.
TEST(BackendRoutes, SlowClientsBlockNothing) {
  backend::Options options;
  options.publishable_key = "sb_publishable_slow-client-test_0123456789";
  options.fast_password_hashing = true;
  options.log_mail = false;
  // A service and server are built directly, not through the fake, so the request read limit can
  // be set.
  auto svc = backend::Service::open(options);
  ASSERT_TRUE(svc.has_value());
  backend::HttpServer server;
  // The routes get shared ownership of the service.
  backend::mount_routes(server, std::shared_ptr<backend::Service>(std::move(*svc)));
  server.set_request_read_limit(2s);
  // bind_to_any_port returns the port it picked, which must be positive for the bind to have
  // worked.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks until stop(), so it runs on its own thread; the loop below waits for
  // it before any client connects.
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  // More slow clients than the workers a plain server has.
  std::vector<int> slow;
  // Twelve raw loopback connections, each to send its request a byte at a time.
  for (int i = 0; i < 12; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::atomic<int> closed_by_server{0};
  std::thread trickle([&] {
    // About 63 bytes of headers, sent one byte per round every 200 ms (five bytes a second), need
    // over twelve seconds, and the declared 100-byte body more. No request can finish inside the 2
    // s limit.
    const std::string request = "POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
    std::vector<bool> open(slow.size(), true);
    for (size_t i = 0; !done; ++i) {
      for (size_t c = 0; c < slow.size(); ++c) {
        if (!open[c]) continue;
        // Once past the headers, each byte sent is an x of the body.
        const char byte = i < request.size() ? request[i] : 'x';
        // MSG_NOSIGNAL makes a write to a closed connection fail instead of raising SIGPIPE, which
        // would end the process. A send or two may still succeed after the close, and the loop
        // keeps sending, so the close is seen later.
        if (::send(slow[c], &byte, 1, MSG_NOSIGNAL) != 1) {
          open[c] = false;
          ++closed_by_server;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(300ms);  // every slow client is connected and sending

  support::HttpClient client;
  auto status = [&](const std::string& method, const std::string& target, const std::string& body) {
    support::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + target;
    req.headers = {{"apikey", options.publishable_key}, {"Content-Type", "application/json"}};
    if (method != "GET") req.body = body;
    req.timeout = testsupport::scaled(1s);  // generous for loopback; slow clients must not hold it up
    auto res = client.send(req);
    return res ? res->status : -1L;
  };
  EXPECT_EQ(status("GET", "/health", ""), 200);
  // A password grant for an unknown address gets its normal 400 while the slow clients are still
  // connected.
  EXPECT_EQ(status("POST", "/auth/v1/token?grant_type=password", R"({"email":"a@b.co","password":"x"})"), 400);

  // Past the read limit the server has closed every trickling connection.
  for (int i = 0; i < 100 && closed_by_server < static_cast<int>(slow.size()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(closed_by_server.load(), static_cast<int>(slow.size()));
  // The trickle thread stops before the sockets it writes to are closed; stop() then lets
  // listen_after_bind return so the listener thread can be joined.
  done = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  server.stop();
  listener.join();
}

// A scripted answer takes the route's place once. The first call gets the scripted 500 and body,
// the second the real route's 200, and count sees both calls.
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
